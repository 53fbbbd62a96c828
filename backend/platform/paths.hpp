#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::platform {

// The running executable's path; nullopt when the system cannot say.
std::optional<std::filesystem::path> executable_path();
// The per-user data root ($XDG_DATA_HOME, else ~/.local/share; on Windows %APPDATA%, else the
// roaming AppData known folder); nullopt when it cannot be resolved.
std::optional<std::filesystem::path> user_data_root();
// The per-user configuration root ($XDG_CONFIG_HOME, else ~/.config; on Windows the data root);
// nullopt when neither resolves.
std::optional<std::filesystem::path> user_config_root();
// The user's home directory.
std::optional<std::filesystem::path> home_dir();
// $TMPDIR or /tmp; the user's temporary folder on Windows.
std::filesystem::path temp_dir();
// An environment variable as UTF-8; nullopt when unset (on Windows also when it is not valid UTF-16).
std::optional<std::string> get_env(const char* name);
// Sets (or, with nullopt, removes) a variable of this process; children started later see it.
void set_env(const char* name, const std::optional<std::string>& value);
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

// Paths to and from UTF-8 text. The narrow conversions of std::filesystem::path are not UTF-8 on
// every system (on Windows they take the ANSI code page), so text crossing to paths goes here.
// Bytes that are not UTF-8 become U+FFFD where the system's paths are UTF-16; elsewhere they pass.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& p);

// The application home when VOXTRELL_HOME names none: ~/Voxtrell (C:\Voxtrell on Windows).
std::filesystem::path default_app_home();
// A program's file name on this system: "whisper-cli", or "whisper-cli.exe" on Windows.
std::filesystem::path program_file_name(std::string_view name);
// Where a CMake build tree puts its programs below the build directory: bin, or bin\Release
// for the multi-configuration builds of Windows.
std::filesystem::path build_tree_bin_dir();

// Where the CUDA toolkits live and how a program is pointed at the runtime library.
struct CudaRuntimeLayout {
    std::filesystem::path toolkits_root;  // holds one directory per installed toolkit
    std::string toolkit_prefix;           // only directories whose names start so are toolkits
    // Below a toolkit, where its runtime library may be, in the order to look.
    std::vector<std::filesystem::path> runtime_subdirs;
    std::string runtime_library;           // the runtime library's file name
    std::string search_variable;           // the environment variable the loader searches
    char list_separator;                   // between that variable's entries
};
const CudaRuntimeLayout& cuda_runtime_layout();

}  // namespace vx::platform
