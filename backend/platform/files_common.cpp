#include "platform/files.hpp"

#include <utility>

#include "platform/error_text.hpp"

// The parts of output and locked files that are the same on every system: both write and flush
// through the owned descriptor.
namespace vx::platform {

namespace {
std::expected<void, std::string> with_text(std::expected<void, int> done) {
    if (!done) return std::unexpected(error_text(done.error()));
    return {};
}
}  // namespace

std::expected<void, std::string> OutputFile::write_all(std::span<const char> data) {
    return with_text(fd_.write_all(data));
}

std::expected<void, std::string> OutputFile::sync_and_close() {
    UniqueFd fd = std::move(fd_);
    if (auto synced = with_text(fd.sync()); !synced) return synced;
    return with_text(fd.close());
}

std::expected<void, std::string> LockedFile::write_all(std::span<const char> data) {
    return with_text(fd_.write_all(data));
}

std::expected<void, std::string> LockedFile::sync() { return with_text(fd_.sync()); }

}  // namespace vx::platform
