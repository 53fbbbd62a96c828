/*
 * Carries out the descriptor operations with plain POSIX calls and hands errno back as a value,
 * except in close_fd, which drops it.
 */
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <unistd.h>

namespace vx::platform {

void close_fd(int fd) noexcept { ::close(fd); }

std::expected<void, int> UniqueFd::close() noexcept {
    // Ownership is given up first, so a failed close is not repeated on a number that may be
    // reused.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> UniqueFd::sync() const noexcept {
    if (::fsync(v_) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> UniqueFd::write_all(std::span<const char> data) const noexcept {
    if (v_ < 0) return std::unexpected(EBADF);
    while (!data.empty()) {
        ssize_t n = ::write(v_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        // Retrying without progress could loop forever.
        if (n == 0) return std::unexpected(EIO);
        // If 4 of 10 bytes were taken, the next pass offers the remaining 6.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, int> UniqueFd::read_some(std::span<char> buf) const noexcept {
    if (v_ < 0) return std::unexpected(EBADF);
    for (;;) {
        ssize_t n = ::read(v_, buf.data(), buf.size());
        // An empty `buf` can also give 0, without the stream having ended.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace vx::platform
