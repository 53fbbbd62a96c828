#pragma once
// The one owner of a file descriptor, with the read and write loops every user needs.
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

namespace vx::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one held (errors ignored) and holds `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now; the errno of a failed close (a delayed write error may show here).
    std::expected<void, int> close() noexcept;

    // Flushes what was written to the device; errno on failure.
    std::expected<void, int> sync() const noexcept;
    // Writes all of `data`, retrying interrupted and partial writes; errno on failure.
    std::expected<void, int> write_all(std::span<const char> data) const noexcept;
    // Bytes read into `buf`, 0 at the end of the stream; interrupted reads are retried; errno on failure.
    std::expected<std::size_t, int> read_some(std::span<char> buf) const noexcept;

private:
    int fd_ = -1;
};

}  // namespace vx::platform
