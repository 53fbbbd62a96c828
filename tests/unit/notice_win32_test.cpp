// Windows' note at a batch's end: a balloon on a notification icon. The notification area here is a
// stand-in window of the class Explorer's has ("Shell_TrayWnd"), which takes what Shell_NotifyIcon
// sends it (WM_COPYDATA, the operation in dwData) and says yes, as Explorer does.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/desktop_session.hpp"

namespace vx {
namespace {

struct TrayCall {
    DWORD operation;   // NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION
    std::string data;  // as sent, to look for the note's text in
    HWND icon_window;
};

class StandInTray {
public:
    StandInTray() {
        std::promise<HWND> made;
        auto window = made.get_future();
        thread_ = std::thread([this, &made] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = &StandInTray::procedure;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"Shell_TrayWnd";
            RegisterClassExW(&wc);
            HWND w =
                CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
            made.set_value(w);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
        });
        window_ = window.get();
    }
    ~StandInTray() {
        PostMessageW(window_, WM_QUIT, 0, 0);
        thread_.join();
    }
    // The calls so far, from this process's windows alone (a test elsewhere may have a note too).
    std::vector<TrayCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    }
    HWND window() const { return window_; }
    std::vector<DWORD> operations() {
        std::vector<DWORD> out;
        for (const auto& c : calls())
            out.push_back(c.operation);
        return out;
    }

private:
    static LRESULT CALLBACK procedure(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE)
            SetWindowLongPtrW(w, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
        auto* self = reinterpret_cast<StandInTray*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        if (msg == WM_COPYDATA && self) {
            DWORD pid = 0;
            GetWindowThreadProcessId(reinterpret_cast<HWND>(wp), &pid);
            if (pid != GetCurrentProcessId()) return FALSE;
            const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back({DWORD(cds->dwData), std::string(static_cast<const char*>(cds->lpData), cds->cbData),
                                    reinterpret_cast<HWND>(wp)});
            self->arrived_.notify_all();
            return TRUE;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }

    std::thread thread_;
    HWND window_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<TrayCall> calls_;
};

bool carries(const TrayCall& c, const std::wstring& text) {
    const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return c.data.find(bytes) != std::string::npos;
}

// What the notification area sends the icon's window when the person acts on the note.
void icon_event(HWND window, UINT event) { SendMessageW(window, WM_APP + 2, 0, MAKELPARAM(event, 1)); }

TEST(Notice, ShownClickedTimedOutAndTakenBackWithTheProgram) {
    StandInTray tray;
    if (FindWindowW(L"Shell_TrayWnd", nullptr) != tray.window()) GTEST_SKIP() << "this session has a notification area";
    std::atomic<int> clicks = 0;

    // Up: the icon, its version, then the balloon with the title and the tally.
    ASSERT_TRUE(platform::notify("Voxtrell", "7 files transcribed, 1 failed", [&] { ++clicks; }));
    ASSERT_TRUE(tray.wait_for(3));
    auto calls = tray.calls();
    EXPECT_EQ(tray.operations(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION, NIM_MODIFY}));
    EXPECT_TRUE(carries(calls[2], L"7 files transcribed, 1 failed"));
    EXPECT_TRUE(carries(calls[2], L"Voxtrell"));
    const HWND icon = calls[0].icon_window;

    // A second note while the first is up takes its place on the same icon.
    ASSERT_TRUE(platform::notify("Voxtrell", "2 files transcribed", [&] { clicks += 10; }));
    ASSERT_TRUE(tray.wait_for(4));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_MODIFY));
    EXPECT_TRUE(carries(tray.calls().back(), L"2 files transcribed"));

    // A click runs the last note's action, once, and takes the icon away.
    icon_event(icon, NIN_BALLOONUSERCLICK);
    ASSERT_TRUE(tray.wait_for(5));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_DELETE));
    EXPECT_EQ(clicks, 10);
    icon_event(icon, NIN_BALLOONUSERCLICK);
    EXPECT_EQ(clicks, 10);

    // A note that goes away by itself takes its icon with it, and no action runs.
    ASSERT_TRUE(platform::notify("Voxtrell", "1 file transcribed", [&] { ++clicks; }));
    ASSERT_TRUE(tray.wait_for(8));
    icon_event(icon, NIN_BALLOONTIMEOUT);
    ASSERT_TRUE(tray.wait_for(9));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_DELETE));
    EXPECT_EQ(clicks, 10);
    platform::settle_notices(std::chrono::seconds(30));  // nothing up: back at once

    // One still up when the program ends is given its moment, then taken back.
    ASSERT_TRUE(platform::notify("Voxtrell", "1 file transcribed", {}));
    ASSERT_TRUE(tray.wait_for(12));
    platform::settle_notices(std::chrono::milliseconds(200));
    ASSERT_TRUE(tray.wait_for(13));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_DELETE));
}

TEST(Notice, WithoutANotificationAreaNothingIsShown) {
    // Wine without a display has none, as a service session has none.
    if (FindWindowW(L"Shell_TrayWnd", nullptr)) GTEST_SKIP() << "this session has a notification area";
    EXPECT_FALSE(platform::notify("Voxtrell", "1 file transcribed", {}));
    platform::settle_notices(std::chrono::seconds(30));  // back at once
}

}  // namespace
}  // namespace vx
