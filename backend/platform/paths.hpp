#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vx::platform {

// The running executable's path; nullopt when the system cannot say.
std::optional<std::filesystem::path> executable_path();
// The per-user data root ($XDG_DATA_HOME, else ~/.local/share); nullopt when neither resolves.
std::optional<std::filesystem::path> user_data_root();
// The per-user configuration root ($XDG_CONFIG_HOME, else ~/.config); nullopt when neither resolves.
std::optional<std::filesystem::path> user_config_root();
// The user's home directory.
std::optional<std::filesystem::path> home_dir();
// $TMPDIR or /tmp.
std::filesystem::path temp_dir();
// An environment variable; nullopt when unset.
std::optional<std::string> get_env(const char* name);
// A private directory (mode 0700) under temp_dir(), removed with everything in it on destruction.
// While it exists its process holds a lock inside it, so that a later start can tell a directory
// left by a killed process from one still in use.
class PrivateTempDir {
public:
    // `prefix` names the directory; the rest is six random letters or digits.
    static std::optional<PrivateTempDir> create(const std::string& prefix);
    PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::move(o.path_)), owner_(o.owner_) {
        o.path_.clear();
        o.owner_ = -1;
    }
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    ~PrivateTempDir();
    const std::filesystem::path& path() const { return path_; }
private:
    PrivateTempDir(std::filesystem::path p, std::intptr_t owner) : path_(std::move(p)), owner_(owner) {}
    std::filesystem::path path_;
    std::intptr_t owner_;  // the platform's handle of the held lock
};
// Removes this user's directories made by PrivateTempDir::create(prefix) whose process is gone
// (a kill or crash skips the destructor). Errors are ignored: this is tidying, nothing depends on it.
void remove_abandoned_temp_dirs(const std::string& prefix);

}  // namespace vx::platform
