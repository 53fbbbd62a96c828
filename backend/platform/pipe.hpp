#pragma once
// The read end of a child's output pipe, closed when dropped.
#include <cstddef>
#include <optional>
#include <span>

namespace vx::platform {

class PipeReader {
public:
    explicit PipeReader(int fd) : fd_(fd) {}
    PipeReader(PipeReader&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    PipeReader& operator=(PipeReader&&) = delete;
    PipeReader(const PipeReader&) = delete;
    ~PipeReader();

    // Bytes read into `buf` (0 at the end of the stream); nullopt on a read error.
    // Interrupted reads are retried.
    std::optional<std::size_t> read_some(std::span<char> buf);

private:
    int fd_ = -1;
};

}  // namespace vx::platform
