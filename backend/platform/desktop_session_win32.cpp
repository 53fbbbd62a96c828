#include "platform/desktop_session.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/win32_text.hpp"

namespace vx::platform {

namespace {

// The thread's execution state: the system stays awake while the thread that set it keeps it.
class ThreadAwake final : public AwakeHold {
public:
    ~ThreadAwake() override { ::SetThreadExecutionState(ES_CONTINUOUS); }
};

constexpr UINT kShowNotice = WM_APP + 1;  // lParam: a NoticeText the window takes
constexpr UINT kIconEvent = WM_APP + 2;   // the notification icon's callback
constexpr UINT kIconId = 1;
constexpr int kIconResource = 1;  // the program's icon, where the executable has one

// As much of `from` as fits, always terminated.
template <std::size_t N>
void copy_into(wchar_t (&to)[N], std::wstring_view from) {
    const std::size_t n = std::min(from.size(), N - 1);
    std::wmemcpy(to, from.data(), n);
    to[n] = L'\0';
}

// The one icon of the notes' window, as the shell names it.
NOTIFYICONDATAW icon_of(HWND window) {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof(icon);
    icon.hWnd = window;
    icon.uID = kIconId;
    return icon;
}

struct NoticeText {
    std::wstring title, body;
    std::function<void()> on_click;
    std::promise<bool> shown;
};

// Windows' notification: a balloon on a notification icon, which Windows 10 and later show as a
// toast. The icon needs a window whose messages are pumped for as long as the note is up, which
// the caller's thread may not offer (the command line has no loop): the notes have a thread of
// their own, with a message-only window. One note at a time; a new one takes the last one's place.
class Notices {
public:
    static Notices& get() {
        static auto* notices = new Notices;  // never destroyed: its thread outlives static destruction
        return *notices;
    }

    bool show(const std::string& title, const std::string& body, std::function<void()> on_click) {
        if (!start()) return false;
        HWND window;
        {
            std::lock_guard lock(mutex_);
            window = window_;
        }
        auto text = std::make_unique<NoticeText>();
        text->title = win32::widen(title);
        text->body = win32::widen(body);
        text->on_click = std::move(on_click);
        auto shown = text->shown.get_future();
        if (!::PostMessageW(window, kShowNotice, 0, reinterpret_cast<LPARAM>(text.get()))) return false;
        text.release();
        // The shell answers at once; a shell that does not is no reason to hold the caller.
        return shown.wait_for(std::chrono::seconds(3)) == std::future_status::ready && shown.get();
    }

    void settle(std::chrono::milliseconds linger) {
        HWND window;
        {
            std::unique_lock lock(mutex_);
            if (!window_) return;
            changed_.wait_for(lock, linger, [&] { return !on_screen_; });
            if (!on_screen_) return;
            window = window_;
        }
        take_down(window);
    }

private:
    bool start() {
        std::call_once(started_, [&] {
            std::promise<HWND> made;
            auto window = made.get_future();
            std::thread([this, &made] { run(made); }).detach();
            HWND made_window = window.get();
            std::lock_guard lock(mutex_);
            window_ = made_window;
        });
        std::lock_guard lock(mutex_);
        return window_ != nullptr;
    }

    void run(std::promise<HWND>& made) {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &Notices::procedure;
        wc.hInstance = instance;
        wc.lpszClassName = L"VoxtrellNotice";
        ::RegisterClassExW(&wc);
        HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"Voxtrell", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        instance, nullptr);
        made.set_value(window);
        if (!window) return;
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0)
            ::DispatchMessageW(&msg);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == kShowNotice) {
            std::unique_ptr<NoticeText> text(reinterpret_cast<NoticeText*>(lp));
            text->shown.set_value(get().put_up(window, *text));
            return 0;
        }
        if (msg == kIconEvent) {
            get().icon_event(window, LOWORD(lp));
            return 0;
        }
        return ::DefWindowProcW(window, msg, wp, lp);
    }

    // On the notes' thread. No lock is held while the shell is asked: it may send the icon's
    // window a message while it answers, which this thread then handles inside the call.
    bool put_up(HWND window, NoticeText& text) {
        bool up;
        {
            std::lock_guard lock(mutex_);
            up = on_screen_;
        }
        NOTIFYICONDATAW icon = icon_of(window);
        if (!up) {
            HINSTANCE instance = ::GetModuleHandleW(nullptr);
            icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
            icon.uCallbackMessage = kIconEvent;
            icon.hIcon =
                static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
            if (!icon.hIcon) icon.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
            copy_into(icon.szTip, L"Voxtrell");
            if (!::Shell_NotifyIconW(NIM_ADD, &icon)) return false;
            icon.uVersion = NOTIFYICON_VERSION_4;
            ::Shell_NotifyIconW(NIM_SETVERSION, &icon);
        }
        icon.uFlags = NIF_INFO;
        copy_into(icon.szInfoTitle, text.title);
        copy_into(icon.szInfo, text.body);
        icon.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
        if (!::Shell_NotifyIconW(NIM_MODIFY, &icon)) {
            take_down(window);
            return false;
        }
        std::lock_guard lock(mutex_);
        on_screen_ = true;
        on_click_ = std::move(text.on_click);
        return true;
    }

    // On the notes' thread: the person clicked the note (or its icon), or it went away by itself.
    void icon_event(HWND window, UINT event) {
        std::function<void()> click;
        {
            std::lock_guard lock(mutex_);
            if (!on_screen_) return;
            if (event == NIN_BALLOONUSERCLICK || event == NIN_SELECT || event == NIN_KEYSELECT) click = on_click_;
            else if (event != NIN_BALLOONTIMEOUT && event != NIN_BALLOONHIDE) return;
        }
        take_down(window);
        if (click) click();
    }

    // The icon goes, and with it the note; from any thread.
    void take_down(HWND window) {
        {
            std::lock_guard lock(mutex_);
            on_screen_ = false;
            on_click_ = nullptr;
            changed_.notify_all();
        }
        NOTIFYICONDATAW icon = icon_of(window);
        ::Shell_NotifyIconW(NIM_DELETE, &icon);
    }

    std::once_flag started_;
    HWND window_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool on_screen_ = false;
    std::function<void()> on_click_;
};

}  // namespace

std::unique_ptr<AwakeHold> keep_awake(const std::string&) {
    if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) return nullptr;
    return std::make_unique<ThreadAwake>();
}

bool notify(const std::string& title, const std::string& body, std::function<void()> on_click) {
    return Notices::get().show(title, body, std::move(on_click));
}

void settle_notices(std::chrono::milliseconds linger) { Notices::get().settle(linger); }

}  // namespace vx::platform
