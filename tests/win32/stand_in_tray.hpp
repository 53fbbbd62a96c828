#pragma once
// A stand-in for Windows' notification area: a window of the class Explorer's has
// ("Shell_TrayWnd"), which takes what Shell_NotifyIcon sends it (WM_COPYDATA, the operation in
// dwData) and says yes, as Explorer does. Wine without a display has none of its own.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {

struct TrayCall {
    DWORD operation;   // NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION
    std::string data;  // as sent, to look for the note's text in
    HWND icon_window;
    DWORD process;  // whose icon window sent it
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
    // The calls so far, from any process.
    std::vector<TrayCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    }
    HWND window() const { return window_; }
    // Runs on the tray's thread for each call, after it is recorded; set before any call comes.
    void on_call(std::function<void(const TrayCall&)> f) { on_call_ = std::move(f); }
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
            const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back({DWORD(cds->dwData), std::string(static_cast<const char*>(cds->lpData), cds->cbData),
                                    reinterpret_cast<HWND>(wp), pid});
            self->arrived_.notify_all();
            if (self->on_call_) self->on_call_(self->calls_.back());
            return TRUE;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }

    std::thread thread_;
    HWND window_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<TrayCall> calls_;
    std::function<void(const TrayCall&)> on_call_;
};

// Whether the call carries `text` (the note's title or body), in the UTF-16 the shell sends.
inline bool carries(const TrayCall& c, const std::wstring& text) {
    const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return c.data.find(bytes) != std::string::npos;
}

// What the notification area sends the icon's window when the person acts on the note.
inline void icon_event(HWND window, UINT event) { SendMessageW(window, WM_APP + 2, 0, MAKELPARAM(event, 1)); }

}  // namespace vx::test
