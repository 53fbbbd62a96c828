#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::platform {

namespace {
std::string os_error(int err) { return std::generic_category().message(err); }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

std::optional<std::vector<ListedEntry>> list_directory(const std::filesystem::path& dir,
                                                       const std::function<bool(std::string_view)>& wanted) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return std::nullopt;
    const int dfd = ::dirfd(d.get());
    std::vector<ListedEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return std::nullopt;
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || !wanted(name)) continue;
        struct stat st{};
        // The size the listing holds for the entry itself: a link is not followed.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    return out;
}

std::expected<OutputFile, std::string> OutputFile::create(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    return OutputFile(fd);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> OutputFile::write_all(std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> OutputFile::sync_and_close() {
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace vx::platform
