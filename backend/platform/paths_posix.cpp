/*
 * Finds the process's standard places from environment variables, with a system lookup or fixed
 * path behind them, and makes temporary directories that are deleted with their owner. The data
 * and config roots both fall back on home_dir(), so they are nullopt only when it is too.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace vx::platform {

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = get_env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    // An empty HOME counts as unset; then the password database entry of the real user id decides.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_root() {
    // The XDG spec says a relative value is invalid and must be ignored.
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

std::optional<PrivateTempDir> PrivateTempDir::create(const std::string& prefix) {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string;
    // afterwards tmpl holds the name of the created directory.
    std::string tmpl = (temp_dir() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;  // mkdtemp creates it with mode 0700
    return PrivateTempDir(std::filesystem::path(tmpl));
}

PrivateTempDir::~PrivateTempDir() {
    // A moved-from object has an empty path and must delete nothing, as the directory now belongs
    // to the new owner.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vx::platform
