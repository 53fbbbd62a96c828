#include "platform/opener.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/win32_text.hpp"

namespace vx::platform {

void DesktopOpener::open_url(const std::string& url) {
    // ShellExecute may wait on the handler's start-up; the caller never does.
    tasks_.run([url] {
        if (SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
            const std::wstring w = win32::widen(url);
            ::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
            ::CoUninitialize();
        }
    });
}

void DesktopOpener::reveal(const std::string& path) {
    // Explorer selects the file in a window of its folder; it is not waited for.
    ProcessSpec spec;
    spec.program = L"explorer";
    spec.args = {"/select,", path};
    spec.no_console_window = true;
    spec.detached = true;
    (void)spawn(spec);
}

}  // namespace vx::platform
