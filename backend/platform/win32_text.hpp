#pragma once
// UTF-8 <-> UTF-16 for the Windows platform files, and the system's text for an error code.
#include <string>
#include <string_view>

namespace vx::platform::win32 {

// Invalid input becomes U+FFFD rather than failing.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// Fails (nullopt-like: false) on a lone surrogate, which no UTF-8 can carry.
bool narrow_strict(std::wstring_view utf16, std::string& out);
// FormatMessage's text for a Win32 error code, without the trailing line break.
std::string error_text(unsigned long code);
// error_text(GetLastError()).
std::string last_error_text();
// `length` random lower-case letters and digits, for names that must not collide.
std::wstring random_name(int length);

}  // namespace vx::platform::win32
