#include "platform/files.hpp"

#include "platform/error_text.hpp"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <system_error>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::platform {

namespace {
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
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(error_text(errno));
    return OutputFile(std::move(fd));
}

std::expected<void, std::string> probe_writable(const std::filesystem::path& dir) {
    std::string name = (dir / ".voxtrell-probe-XXXXXX").string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(error_text(errno));
    fd.reset();
    ::unlink(name.c_str());
    return {};
}

std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<StagedFile, std::string> StagedFile::write(const std::filesystem::path& target, std::string_view data,
                                                         NewFileAccess access) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    // The target's own entry: a link there lends nothing, and is replaced like any other name.
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return std::unexpected(error_text(EISDIR));
    const bool keeps = exists && S_ISREG(st.st_mode);
    // The umask applies to a new file, as it would to one another program made.
    const mode_t mode = keeps ? (st.st_mode & 07777) : access == NewFileAccess::shared ? 0666 : 0600;
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08llx", static_cast<unsigned long long>(random() & 0xffffffffu));
        // Named for its target where that fits, so that one a crash leaves says whose it was.
        std::string name = "." + target.filename().string();
        if (name.size() + std::strlen(suffix) > NAME_MAX) name.resize(NAME_MAX - std::strlen(suffix));
        temp = dir / (name + suffix);
        // Exclusive and without following: a name someone placed here is never ours to write.
        fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST) return std::unexpected(error_text(errno));
    }
    if (!fd) return std::unexpected(error_text(EEXIST));
    if (keeps) (void)::fchmod(fd.get(), mode);
    return fill(std::move(temp), target, std::move(fd), data);
}

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, std::string> StagedFile::commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(error_text(errno));
    temp_.clear();
    // The rename itself is durable only once the directory is.
    const std::filesystem::path dir = target_.has_parent_path() ? target_.parent_path() : ".";
    if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) (void)dir_fd.sync();
    return {};
}

std::expected<LockedFile, LockedFile::OpenError> LockedFile::open(const std::filesystem::path& p) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd opened(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!opened) return std::unexpected(OpenError{false, error_text(errno)});
        const int fd = opened.get();
        LockedFile f(std::move(opened));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::unexpected(OpenError{true, error_text(errno)});
            return std::unexpected(OpenError{false, error_text(errno)});
        }
        // The holder before us may have renamed or removed the file between our open and our lock;
        // then the lock guards a file that no longer has this name, and the name is opened again.
        struct stat held{}, named{};
        if (::fstat(fd, &held) != 0) return std::unexpected(OpenError{false, error_text(errno)});
        if (::stat(p.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return f;
    }
    return std::unexpected(OpenError{true, error_text(EWOULDBLOCK)});
}

std::expected<std::uint64_t, std::string> LockedFile::size() const {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(error_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> LockedFile::truncate() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) < 0) return std::unexpected(error_text(errno));
    return {};
}

std::expected<void, std::string> LockedFile::seek_end() {
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) return std::unexpected(error_text(errno));
    return {};
}

std::expected<std::size_t, std::string> LockedFile::read_at(std::uint64_t offset, std::span<char> into) const {
    std::size_t got = 0;
    while (got < into.size()) {
        ssize_t n = ::pread(fd_.get(), into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& p, std::uint64_t limit) {
    using Kind = ReadRefusal::Kind;
    auto refused = [](Kind kind, std::string text) { return std::unexpected(ReadRefusal{kind, std::move(text)}); };
    auto failed = [&](int err) { return refused(err == ENOENT ? Kind::missing : Kind::failed, error_text(err)); };
    // Looked at before opening: opening some devices already does something.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return refused(Kind::not_regular, "not a regular file");
    // Non-blocking, in case a pipe took the file's place since.
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return failed(errno);
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return refused(Kind::not_regular, "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) return refused(Kind::too_large, "larger than the limit");
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (out.size() + static_cast<std::size_t>(n) > limit) return refused(Kind::too_large, "larger than the limit");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<void, std::string> remove_file(const std::filesystem::path& p) {
    if (::unlink(p.c_str()) != 0) return std::unexpected(error_text(errno));
    return {};
}

std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(error_text(errno));
    return {};
}

}  // namespace vx::platform
