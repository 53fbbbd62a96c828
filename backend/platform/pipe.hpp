#pragma once
// The read end of a child's output pipe, closed when dropped.
#include <array>
#include <string>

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

}  // namespace vx::platform
