/*
 * Converts text between UTF-8 and UTF-16, turns Win32 error codes into readable text and makes
 * random names. The conversions share one pattern: a first call measures the output, a string of
 * that size is allocated, and a second call fills it. System messages arrive as UTF-16 and leave
 * through narrow().
 */
#include "platform/win32_text.hpp"

#include <random>

#include <windows.h>

namespace vx::platform::win32 {

std::wstring widen(std::string_view utf8) {
    // The API fails on a zero length, so empty input returns before it.
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool narrow_strict(std::wstring_view utf16, std::string& out) {
    out.clear();
    if (utf16.empty()) return true;
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()),
                                        nullptr, 0, nullptr, nullptr);
    // The flag makes the measuring call return 0 on a lone surrogate; out then stays empty from
    // the clear above.
    if (n <= 0) return false;
    out.assign(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
    return true;
}

std::string error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    // The system allocates this buffer and stores its address in buf, hence the cast; LocalFree
    // releases it after the copy.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    // Takes the final full stop too: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty()) return "system error " + std::to_string(code);
    return narrow(text);
}

std::string last_error_text() { return error_text(::GetLastError()); }

std::wstring random_name(int length) {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^ ::GetTickCount64() ^ ::GetCurrentProcessId()};
    static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring s;
    // 36 is 26 letters plus 10 digits, which leaves out the array's terminating null.
    for (int i = 0; i < length; ++i) s.push_back(kChars[rng() % 36]);
    return s;
}

}  // namespace vx::platform::win32
