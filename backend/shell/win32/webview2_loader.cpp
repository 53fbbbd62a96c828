/*
 * Locates the WebView2 client DLL and starts an environment through the function it exports.
 * find_webview_runtime takes the folder from the environment variable or walks the registry keys,
 * and accepts a candidate only if its DLL exists on disk. Its WebViewRuntime then goes to
 * create_webview_environment, which loads that DLL, wraps the version in an Options object and
 * passes both the options and the caller's handler to the runtime.
 */
#include "shell/win32/webview2_loader.hpp"

#include <array>
#include <filesystem>
#include <new>

#include "platform/win32_text.hpp"
#include "shell/win32/com.hpp"

namespace vx::shell {

namespace {

namespace fs = std::filesystem;
using platform::win32::narrow;

constexpr const wchar_t* kClient = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring registry_text(HKEY hive, const std::wstring& key, const wchar_t* name) {
    DWORD bytes = 0;
    // The first call only asks for the size in bytes, terminator included. Three characters report
    // at least 8 bytes, which makes a buffer of 4 wchar_t.
    if (RegGetValueW(hive, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes < 2)
        return {};
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    // A value that grew since the size query no longer fits and fails here, so it reads as missing
    // and not as cut off.
    if (RegGetValueW(hive, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) return {};
    // Drops the terminator counted in the size; otherwise comparisons and paths built from the
    // string would carry a trailing null.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

fs::path client_dll(const fs::path& folder) { return folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll"; }

bool is_file(const fs::path& p) {
    // The error_code overload turns an unreadable or malformed path into false instead of an
    // exception.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The environment's options: all defaults, and the runtime found as the version to expect, which
// the runtime checks.
class Options final : public ComObject<webview2::ICoreWebView2EnvironmentOptions, webview2::kIidEnvironmentOptions> {
public:
    explicit Options(std::wstring version) : version_(std::move(version)) {}
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return copy(L"", v); }
    // The setters refuse, so the options stay as the constructor fixed them.
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return copy(L"", v); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
        return copy(version_.c_str(), v);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
        *v = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

private:
    static HRESULT copy(const wchar_t* text, LPWSTR* out) {
        // The extra character is the terminator: a text of 3 characters takes (3 + 1) * 2 = 8
        // bytes.
        std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
        *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (!*out) return E_OUTOFMEMORY;
        memcpy(*out, text, bytes);
        return S_OK;
    }
    std::wstring version_;
};

}  // namespace

std::expected<WebViewRuntime, std::string> find_webview_runtime() {
    if (const wchar_t* folder = _wgetenv(L"VOXTRELL_WEBVIEW2_RUNTIME")) {
        fs::path dll = client_dll(folder);
        if (!is_file(dll)) return std::unexpected("no WebView2 runtime in " + narrow(folder));
        return WebViewRuntime{dll.wstring(), {}, 1};
    }
    // Per machine (a 32-bit key on 64-bit Windows), then per user.
    const std::array<std::pair<HKEY, std::wstring>, 3> keys = {{
        {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + kClient},
        {HKEY_CURRENT_USER, std::wstring(L"Software\\") + kClient},
        {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + kClient},
    }};
    // The first entry whose DLL exists wins; a stale key only moves the search on to the next.
    for (const auto& [hive, key] : keys) {
        std::wstring version = registry_text(hive, key, L"pv");
        std::wstring location = registry_text(hive, key, L"location");
        // "0.0.0.0" is what an uninstalled runtime leaves behind.
        if (version.empty() || version == L"0.0.0.0" || location.empty()) continue;
        fs::path dll = client_dll(fs::path(location) / version);
        if (is_file(dll)) return WebViewRuntime{dll.wstring(), version, 0};
    }
    return std::unexpected(std::string("no WebView2 runtime is installed"));
}

HRESULT create_webview_environment(const WebViewRuntime& runtime, const std::wstring& user_data_folder,
                                   webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // Loaded for the life of the process: the environment's objects live in it.
    HMODULE module = LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    auto create = reinterpret_cast<webview2::CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(module, webview2::kCreateEnvironmentExport)));
    if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    auto* options = new (std::nothrow) Options(runtime.version);
    if (!options) return E_OUTOFMEMORY;
    // Success means only that creation has started; the environment itself arrives through `done`.
    HRESULT hr = create(true, runtime.runtime_type, user_data_folder.c_str(), options, done);
    // Gives up this function's reference; a runtime that still needs the options holds its own.
    options->Release();
    return hr;
}

}  // namespace vx::shell
