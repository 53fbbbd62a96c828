#include "platform/install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

namespace {
std::string sys_error(int err) { return std::strerror(err); }
}  // namespace

std::expected<StagedReplacement, std::string> StagedReplacement::begin(const fs::path& target) {
    // Replace the file itself, not a symbolic link that leads to it.
    std::error_code ec;
    fs::path real = fs::canonical(target, ec);
    if (ec) return std::unexpected("The installed program " + target.string() + " cannot be found: " + ec.message());
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0)
        return std::unexpected("The installed program " + real.string() + " cannot be read: " + sys_error(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected("The installed program " + real.string() + " is not a regular file");

    std::string tmpl = (real.parent_path() / ("." + real.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("Cannot write to the installation directory " + real.parent_path().string() + ": " +
                               sys_error(errno));
    return StagedReplacement(std::move(real), fs::path(tmpl), fd, st.st_mode & 07777);
}

StagedReplacement::StagedReplacement(StagedReplacement&& o) noexcept
    : target_(std::move(o.target_)),
      staged_(std::move(o.staged_)),
      fd_(std::exchange(o.fd_, -1)),
      mode_(o.mode_),
      committed_(std::exchange(o.committed_, true)) {}

StagedReplacement::~StagedReplacement() { discard(); }

void StagedReplacement::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!committed_ && !staged_.empty()) ::unlink(staged_.c_str());
    committed_ = true;
}

std::expected<void, std::string> StagedReplacement::write(std::span<const char> data) {
    if (fd_ < 0) return std::unexpected(std::string("The update file is already closed"));
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("Cannot write the update: " + sys_error(n < 0 ? errno : EIO));
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> StagedReplacement::commit() {
    if (fd_ < 0 || committed_) return std::unexpected(std::string("The update file is already closed"));
    auto fail = [this](int err, std::string_view what) {
        discard();
        return std::unexpected("Cannot install the update: " + std::string(what) + ": " + sys_error(err));
    };
    if (::fchmod(fd_, mode_) != 0) return fail(errno, "setting its mode");
    if (!fsync_file(fd_)) return fail(errno, "flushing it to disk");
    if (::close(std::exchange(fd_, -1)) != 0) return fail(errno, "closing it");
    if (::rename(staged_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        return fail(err, "replacing " + target_.string());
    }
    committed_ = true;
    // The new file is in place; flushing the directory only makes the rename durable sooner,
    // so a failure here does not undo a finished install.
    int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync_file(dir);
        ::close(dir);
    }
    return {};
}

void restart_into(const fs::path& program) {
    kill_all_children();
    std::fflush(nullptr);
    ProcessSpec spec;
    spec.program = program;
    spec.detached = true;
    if (auto started = spawn(spec); !started) {
        std::fprintf(stderr, "could not start %s: %s\n", program.c_str(), started.error().c_str());
        std::_Exit(1);
    }
    std::_Exit(0);
}

}  // namespace vx::platform
