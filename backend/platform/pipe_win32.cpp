/*
 * Reads a pipe through the Windows handle behind its C runtime descriptor, reporting 0 at the end
 * and nullopt on failure.
 */
#include "platform/pipe.hpp"

#include <io.h>

#include <windows.h>

namespace vx::platform {

PipeReader::~PipeReader() {
    if (fd_ >= 0) ::_close(fd_);
}

std::optional<std::size_t> PipeReader::read_some(std::span<char> buf) {
    if (fd_ < 0) return std::nullopt;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD n = 0;
    // ReadFile takes a 32-bit count, so a larger buffer is filled only in part.
    const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
    if (::ReadFile(h, buf.data(), want, &n, nullptr)) return static_cast<std::size_t>(n);
    // The writer closing its end is how a pipe ends here.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return std::nullopt;
}

}  // namespace vx::platform
