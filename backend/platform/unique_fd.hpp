#pragma once
// The one owner of a file descriptor, with the read and write loops every user needs.
#include <cstddef>
#include <expected>
#include <span>

#include "platform/handle.hpp"

namespace vx::platform {

// Closes a descriptor, errors ignored (what a dropped UniqueFd does).
void close_fd(int fd) noexcept;

class UniqueFd : public UniqueValue<int, close_fd, -1> {
public:
    using UniqueValue::UniqueValue;
    // Closes now; the errno of a failed close (a delayed write error may show here).
    std::expected<void, int> close() noexcept;

    // Flushes what was written to the device; errno on failure.
    std::expected<void, int> sync() const noexcept;
    // Writes all of `data`, retrying interrupted and partial writes; errno on failure.
    std::expected<void, int> write_all(std::span<const char> data) const noexcept;
    // Bytes read into `buf`, 0 at the end of the stream; interrupted reads are retried; errno on failure.
    std::expected<std::size_t, int> read_some(std::span<char> buf) const noexcept;
};

}  // namespace vx::platform
