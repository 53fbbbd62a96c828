#pragma once
// The page bridge on WebView2: bridge.js with a transport over chrome.webview. A request goes up as
// the string "<id> <request>"; one web message comes down per delivery, {events, replies}, the
// events first, each reply as [id, envelope].
#include <string>

#include <windows.h>

#include "shell/bridge_core.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/webview2.hpp"

namespace vx::shell {

inline constexpr std::string_view kPageOrigin = "https://voxtrell.invalid";
inline constexpr const wchar_t* kPageUrl = L"https://voxtrell.invalid/index.html";
// The window message that runs a scheduled delivery on the UI thread.
inline constexpr UINT kDeliverMessage = WM_APP + 1;

class Bridge final : public BridgeCore {
public:
    explicit Bridge(AppHandle& app) : BridgeCore(app) {}
    ~Bridge() override { close_queue(); }

    // The page script with its transport, for AddScriptToExecuteOnDocumentCreated.
    static std::wstring script(bool automation);

    void attach(HWND window, WindowHost& host) {
        window_ = window;
        host_ = &host;
        PostMessageW(window, kDeliverMessage, 0, 0);  // whatever was queued before there was a window
    }
    void set_view(webview2::ICoreWebView2* view) { view_ = ComPtr<webview2::ICoreWebView2>::share(view); }
    // UI thread: one web message of the page.
    void receive(webview2::ICoreWebView2WebMessageReceivedEventArgs* args);
    // UI thread, on kDeliverMessage.
    void run_delivery() { flush(); }

private:
    bool from_own_page() override { return message_from_own_page_; }
    WindowHost* window_host() override { return host_; }
    void schedule_delivery() override;
    void deliver(const std::string& events, std::vector<Outgoing>& replies) override;

    HWND window_ = nullptr;
    WindowHost* host_ = nullptr;
    ComPtr<webview2::ICoreWebView2> view_;
    bool message_from_own_page_ = false;  // the source of the message being handled
};

}  // namespace vx::shell
