#include "platform/files.hpp"

#include <utility>

#include "platform/error_text.hpp"

// The parts of output, staged and locked files that are the same on every system: they write and
// flush through the owned descriptor.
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

std::expected<StagedFile, std::string> StagedFile::fill(std::filesystem::path temp, const std::filesystem::path& target,
                                                        UniqueFd fd, std::string_view data) {
    StagedFile staged(std::move(temp), target);  // removes the temporary on any failure below
    OutputFile out(std::move(fd));
    if (auto w = out.write_all(data); !w) return std::unexpected(w.error());
    if (auto c = out.sync_and_close(); !c) return std::unexpected(c.error());
    return staged;
}

std::expected<void, std::string> replace_file_durably(const std::filesystem::path& target, std::string_view data) {
    auto staged = StagedFile::write(target, data, NewFileAccess::owner);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

}  // namespace vx::platform
