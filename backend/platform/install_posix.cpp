/*
 * Installs by writing a hidden temporary file in the target's own directory and renaming it over
 * the target. begin() resolves the real file and records its mode, and commit() applies that mode,
 * flushes, closes and renames, in that order. remove_stale() finds leftovers by the name pattern
 * begin() gives them, so both build it from staged_prefix().
 */
#include "platform/install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace vx::platform {

namespace fs = std::filesystem;

std::string_view update_platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no release platform key for this architecture"
#endif
}

// The package is the program itself.
bool update_package_is_installer() { return false; }

std::vector<std::string> installer_arguments() { return {}; }

namespace {
// For a target named app this gives ".app.update-", and a staged file is then called something
// like ".app.update-a1B2c3".
std::string staged_prefix(const fs::path& real) { return "." + real.filename().string() + ".update-"; }
}  // namespace

void StagedReplacement::remove_stale(const fs::path& target, std::chrono::hours age) {
    std::error_code ec;
    fs::path real = fs::canonical(target, ec);
    if (ec) return;
    const std::string prefix = staged_prefix(real);
    const auto now = std::chrono::system_clock::now();
    for (fs::directory_iterator it(real.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length must match exactly: with the 12-character prefix ".app.update-" only names of
        // 18 characters pass.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        struct stat st{};
        // lstat() does not follow links, so a symbolic link with a matching name is skipped, as
        // are other users' files.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        // Age counts from the last write, so a download still being written keeps its file young.
        if (now - std::chrono::system_clock::from_time_t(st.st_mtime) <= age) continue;
        ::unlink(it->path().c_str());
    }
}

std::expected<StagedReplacement, std::string> StagedReplacement::begin(const fs::path& target) {
    // Replace the file itself, not a symbolic link that leads to it.
    std::error_code ec;
    fs::path real = fs::canonical(target, ec);
    if (ec) return std::unexpected("The installed program " + target.string() + " cannot be found: " + ec.message());
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0)
        return std::unexpected("The installed program " + real.string() + " cannot be read: " + error_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected("The installed program " + real.string() + " is not a regular file");

    std::string tmpl = (real.parent_path() / (staged_prefix(real) + "XXXXXX")).string();
    // mkostemp() replaces the six X's in tmpl itself, which is why tmpl names the staged file
    // afterwards. The file starts with mode 0600.
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd)
        return std::unexpected("Cannot write to the installation directory " + real.parent_path().string() + ": " +
                               error_text(errno));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    return StagedReplacement(std::move(real), fs::path(tmpl), std::move(fd), st.st_mode & 07777);
}

std::expected<void, std::string> StagedReplacement::commit() {
    if (!fd_ || committed_) return std::unexpected(std::string("The update file is already closed"));
    auto fail = [this](int err, std::string_view what) {
        discard();
        return std::unexpected("Cannot install the update: " + std::string(what) + ": " + error_text(err));
    };
    // Needs the open descriptor, so it comes before the close.
    if (::fchmod(fd_.get(), mode_) != 0) return fail(errno, "setting its mode");
    if (auto synced = fd_.sync(); !synced) return fail(synced.error(), "flushing it to disk");
    if (auto closed = fd_.close(); !closed) return fail(closed.error(), "closing it");
    if (::rename(staged_.c_str(), target_.c_str()) != 0) {
        // Saved first, because building the message may change errno.
        int err = errno;
        return fail(err, "replacing " + target_.string());
    }
    committed_ = true;
    // The new file is in place; flushing the directory only makes the rename durable sooner,
    // so a failure here does not undo a finished install.
    if (UniqueFd dir(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        (void)dir.sync();
    return {};
}

}  // namespace vx::platform
