#include "platform/install.hpp"

#include <utility>

#include "platform/error_text.hpp"

// The parts of a staged replacement that are the same on every system.
namespace vx::platform {

StagedReplacement::StagedReplacement(StagedReplacement&& o) noexcept
    : target_(std::move(o.target_)),
      staged_(std::move(o.staged_)),
      fd_(std::move(o.fd_)),
      mode_(o.mode_),
      committed_(std::exchange(o.committed_, true)) {}

StagedReplacement::~StagedReplacement() { discard(); }

void StagedReplacement::discard() {
    fd_.reset();
    if (!committed_ && !staged_.empty()) {
        std::error_code ignored;  // a file that cannot be removed stays under its temporary name only
        std::filesystem::remove(staged_, ignored);
    }
    committed_ = true;
}

std::expected<void, std::string> StagedReplacement::write(std::span<const char> data) {
    if (!fd_) return std::unexpected(std::string("The update file is already closed"));
    if (auto written = fd_.write_all(data); !written)
        return std::unexpected("Cannot write the update: " + error_text(written.error()));
    return {};
}

}  // namespace vx::platform
