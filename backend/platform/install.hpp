#pragma once
// Putting a new release of the program in place of the installed one, and starting it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace vx::platform {

// The key under which a release manifest lists this build's package.
std::string_view update_platform_key();
// Whether this system's release package is an installer, started once verified, which puts the
// new program in place and starts it (Windows: VoxtrellSetup-<version>.exe), rather than the
// program itself, put in place of the installed file.
bool update_package_is_installer();
// What run_installer() passes the installer.
std::vector<std::string> installer_arguments();

// A new copy of an installed file, staged beside it (same file system, so the final rename is
// atomic) and put in its place only by commit(). Until then the installed file is untouched;
// the staged file is removed on every path that does not commit.
class StagedReplacement {
public:
    // Fails with a readable text when the target is missing or its directory is not writable.
    static std::expected<StagedReplacement, std::string> begin(const std::filesystem::path& target);
    StagedReplacement(StagedReplacement&& o) noexcept;
    StagedReplacement& operator=(StagedReplacement&&) = delete;
    ~StagedReplacement();

    std::expected<void, std::string> write(std::span<const char> data);
    // Gives the staged file the target's mode, flushes it to disk, renames it over the target
    // and flushes the directory.
    std::expected<void, std::string> commit();
    // For a package that is an installer: flushes and closes the staged file and keeps it under
    // its staged name, for run_installer(); the target is untouched. remove_stale() takes it away
    // once it is old.
    std::expected<std::filesystem::path, std::string> keep();
    // Removes staged copies of `target` that a killed process left, once older than `age`: a
    // younger one may be another running copy's update in progress. Errors are ignored.
    static void remove_stale(const std::filesystem::path& target, std::chrono::hours age);

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& staged_path() const { return staged_; }

private:
    StagedReplacement(std::filesystem::path target, std::filesystem::path staged, UniqueFd fd, mode_t mode)
        : target_(std::move(target)), staged_(std::move(staged)), fd_(std::move(fd)), mode_(mode) {}
    void discard();

    std::filesystem::path target_;
    std::filesystem::path staged_;
    UniqueFd fd_;
    mode_t mode_ = 0;
    bool committed_ = false;
};

// Starts `program` (no arguments) as a new, independent process and ends this one with status 0.
// Children of this process are ended first. When the program cannot be started, says so on
// standard error and ends with status 1.
[[noreturn]] void restart_into(const std::filesystem::path& program);

// Starts a verified installer the same way, with the arguments that make it install without
// asking and start the program when done, and ends this process with status 0.
[[noreturn]] void run_installer(const std::filesystem::path& installer);

}  // namespace vx::platform
