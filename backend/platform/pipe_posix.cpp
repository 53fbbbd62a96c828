/*
 * Closes and reads a pipe's descriptor; a result of 0 means end of stream, nullopt a failure.
 */
#include "platform/pipe.hpp"

#include <cerrno>
#include <unistd.h>

namespace vx::platform {

PipeReader::~PipeReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> PipeReader::read_some(std::span<char> buf) {
    if (fd_ < 0) return std::nullopt;
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal before any data arrived just repeats the read.
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace vx::platform
