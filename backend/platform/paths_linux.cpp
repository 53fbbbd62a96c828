#include "platform/paths.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace vx::platform {

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = get_env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_root() {
    // The XDG base directory rules say a relative value is invalid and must be ignored.
    if (auto x = get_env("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/')
        return std::filesystem::path(*x);
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_config_root() {
    if (auto x = get_env("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/')
        return std::filesystem::path(*x);
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::filesystem::path temp_dir() {
    if (auto t = get_env("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

namespace {

// The lock file's name inside a private directory. It is locked under another name first and
// then renamed, so whoever finds this name finds it already locked while its owner lives.
constexpr const char* kOwnerFile = ".owner";
constexpr const char* kOwnerFileUnlocked = ".owner-new";
// A directory from before owners were recorded is taken as abandoned only after this long.
constexpr auto kUnownedAge = std::chrono::hours(24);

bool is_temp_dir_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool abandoned(const std::filesystem::path& dir, const struct stat& st) {
    UniqueFd fd(::open((dir / kOwnerFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno != ENOENT) return false;
        return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) > kUnownedAge;
    }
    // The owner's lock goes with its last descriptor, that is, when the process ends.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::optional<PrivateTempDir> PrivateTempDir::create(const std::string& prefix) {
    std::string tmpl = (temp_dir() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;  // mkdtemp creates it with mode 0700
    std::filesystem::path dir(tmpl);
    const auto unlocked = dir / kOwnerFileUnlocked;
    UniqueFd fd(::open(unlocked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::rename(unlocked.c_str(), (dir / kOwnerFile).c_str()) != 0) {
        fd.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return std::nullopt;
    }
    return PrivateTempDir(std::move(dir), fd.release());
}

PrivateTempDir::~PrivateTempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    if (owner_ >= 0) ::close(static_cast<int>(owner_));
}

void remove_abandoned_temp_dirs(const std::string& prefix) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(temp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto& dir = it->path();
        if (!is_temp_dir_name(dir.filename().string(), prefix)) continue;
        struct stat st {};
        // Only real directories of this user: never a link, never someone else's.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (!abandoned(dir, st)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace vx::platform

namespace vx::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string path_to_utf8(const std::filesystem::path& p) { return p.string(); }

std::filesystem::path default_app_home() {
    if (auto h = home_dir()) return *h / "Voxtrell";
    return "/Voxtrell";  // like a drive-root default: only an administrator can create it
}

std::filesystem::path program_file_name(std::string_view name) { return std::filesystem::path(name); }

std::filesystem::path build_tree_bin_dir() { return "bin"; }

const CudaRuntimeLayout& cuda_runtime_layout() {
    static const CudaRuntimeLayout layout{"/usr/local", "cuda", {"lib64"}, "libcudart.so.13", "LD_LIBRARY_PATH", ':'};
    return layout;
}

}  // namespace vx::platform
