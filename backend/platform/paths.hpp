#pragma once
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
class PrivateTempDir {
public:
    static std::optional<PrivateTempDir> create(const std::string& prefix);
    PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    ~PrivateTempDir();
    const std::filesystem::path& path() const { return path_; }
private:
    explicit PrivateTempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace vx::platform
