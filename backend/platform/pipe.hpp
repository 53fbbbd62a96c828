#pragma once
// The read end of a child's output pipe, closed when dropped.
#include "platform/unique_fd.hpp"

namespace vx::platform {

class PipeReader final : public UniqueFd {
public:
    using UniqueFd::UniqueFd;
    PipeReader(UniqueFd fd) noexcept : UniqueFd(std::move(fd)) {}
};

}  // namespace vx::platform
