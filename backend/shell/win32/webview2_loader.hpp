#pragma once
// Finds the installed WebView2 runtime the way its documentation describes (the Evergreen
// runtime's EdgeUpdate client key: version "pv" and "location") and starts an environment
// through the runtime's own entry point; no loader from the SDK is involved.
#include <expected>
#include <string>

#include "shell/win32/webview2.hpp"

namespace vx::shell {

inline constexpr const char* kRuntimeMissing = "Voxtrell needs the Microsoft Edge WebView2 Runtime";
inline constexpr const char* kRuntimeAddress = "https://developer.microsoft.com/microsoft-edge/webview2/";

struct WebViewRuntime {
    std::wstring dll;      // ...\EBWebView\x64\EmbeddedBrowserWebView.dll
    std::wstring version;  // "pv", empty for a runtime named by VOXTRELL_WEBVIEW2_RUNTIME
    int runtime_type = 0;  // 0 installed (Evergreen), 1 a folder of its own
};

// VOXTRELL_WEBVIEW2_RUNTIME, when set, names the runtime folder (the one that holds EBWebView) and
// nothing else is searched.
std::expected<WebViewRuntime, std::string> find_webview_runtime();

// Loads the runtime and asks it for an environment; `done` hears the outcome on this thread's
// message loop.
HRESULT create_webview_environment(const WebViewRuntime& runtime, const std::wstring& user_data_folder,
                                   webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

}  // namespace vx::shell
