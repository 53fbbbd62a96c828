#pragma once
// The read end of a child's output pipe, closed when dropped.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace vx::platform {

class PipeReader final : public UniqueFd {
public:
    using UniqueFd::UniqueFd;
    PipeReader(UniqueFd fd) noexcept : UniqueFd(std::move(fd)) {}
    // All that comes until the writer closes its end (or a read fails).
    std::string read_to_end() const {
        std::string out;
        std::array<char, 8192> buf;
        for (;;) {
            auto n = read_some(buf);
            if (!n || *n == 0) break;
            out.append(buf.data(), *n);
        }
        return out;
    }
};

// Reads a pipe to its end in 8 KiB chunks, handing over each line without its line feed (and
// a carriage return before it); a last line without line feed counts. A line longer than
// kMaxLineBytes is handed over cut to that length and the rest of it dropped. Stops only at the
// end of the stream or a read error.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
void read_lines(PipeReader& pipe, const std::function<void(std::string_view)>& on_line);

}  // namespace vx::platform
