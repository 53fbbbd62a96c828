#include "platform/unique_fd.hpp"

#include <cerrno>
#include <io.h>

#include <windows.h>

namespace vx::platform {

// C runtime descriptors over Windows handles: files through the runtime, pipes through ReadFile,
// where a writer that closed its end (ERROR_BROKEN_PIPE) is the end of the stream.

namespace {
// The errno a POSIX system gives for the same failure, where the C runtime's own mapping differs
// (a write to a pipe nobody reads is EINVAL there) or where there is none (ReadFile).
int errno_of(unsigned long error, int otherwise) {
    switch (error) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_ACCESS_DENIED:  // a handle not opened for this direction
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return otherwise;
    }
}
}  // namespace

void close_fd(int fd) noexcept { ::_close(fd); }

std::expected<void, int> UniqueFd::close() noexcept {
    int fd = release();
    if (fd >= 0 && ::_close(fd) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> UniqueFd::sync() const noexcept {
    // Not handed to the runtime, whose checks may end the program over a bad descriptor.
    if (v_ < 0) return std::unexpected(EBADF);
    if (::_commit(v_) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> UniqueFd::write_all(std::span<const char> data) const noexcept {
    if (v_ < 0) return std::unexpected(EBADF);
    while (!data.empty()) {
        const unsigned piece = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
        int n = ::_write(v_, data.data(), piece);
        if (n < 0) return std::unexpected(errno_of(_doserrno, errno));
        if (n == 0) return std::unexpected(EIO);
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, int> UniqueFd::read_some(std::span<char> buf) const noexcept {
    if (v_ < 0) return std::unexpected(EBADF);
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(v_));
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
    DWORD n = 0;
    const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
    if (::ReadFile(h, buf.data(), want, &n, nullptr)) return static_cast<std::size_t>(n);
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(errno_of(err, EIO));
}

}  // namespace vx::platform
