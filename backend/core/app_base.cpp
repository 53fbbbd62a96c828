/*
 * Fills in what the application options leave open: an explicit option wins, and otherwise the
 * path comes from the system or the value from the base handle. The updater, the restart and the
 * clean-up of staged files share one target path, so the file an update replaces is also the one
 * started again. A path that cannot be found comes back as nullopt or as an error text, and the
 * clean-up and the restart then skip the step that needs it.
 */
#include "app_base.hpp"

#include "platform/install.hpp"
#include "platform/paths.hpp"
#include "transcription/conversion.hpp"
#include "updates.hpp"

namespace vx {

namespace {
// Taken at start-up: once an update has been renamed over the running file, the kernel reports
// the old one as deleted, and the restart must start the new file at the same path.
const std::optional<fs::path> g_started_executable = platform::executable_path();

// A relative `exe` option is resolved against the working directory at the time of the call; if
// that fails, it is used as given.
std::optional<fs::path> update_target(const AppOptions& options) {
    if (options.exe) {
        std::error_code ec;
        fs::path p = fs::absolute(*options.exe, ec);
        return ec ? *options.exe : p;
    }
    return g_started_executable;
}
}  // namespace

void BasicApp::remove_leftovers() const {
    platform::remove_abandoned_temp_dirs(kBatchTempPrefix);
    if (auto target = update_target(options_)) platform::StagedReplacement::remove_stale(*target, std::chrono::hours(24));
}

fs::path resource_dir_for(const fs::path& exe_dir) {
    // Only the names of the last directories count: /usr/local/bin gives /usr/local/lib/voxtrell,
    // while /opt/bin stays as it is because its parent is neither "usr" nor "usr/local".
    if (exe_dir.filename() != "bin") return exe_dir;
    const fs::path prefix = exe_dir.parent_path();
    const bool usr = prefix.filename() == "usr" ||
                     (prefix.filename() == "local" && prefix.parent_path().filename() == "usr");
    return usr ? prefix / "lib" / "voxtrell" : exe_dir;
}

std::optional<fs::path> BasicApp::resource_dir() const {
    if (options_.resource_dir) return options_.resource_dir;
    if (auto exe = platform::executable_path()) return resource_dir_for(exe->parent_path());
    return std::nullopt;
}

std::optional<fs::path> BasicApp::data_dir() const {
    if (options_.data_dir) return options_.data_dir;
    // The identifier is joined only to the system's root; a directory set in the options is used
    // exactly as given.
    if (auto root = platform::user_data_root()) return *root / options_.config.identifier;
    return std::nullopt;
}

std::optional<fs::path> BasicApp::config_dir() const {
    if (options_.config_dir) return options_.config_dir;
    if (auto root = platform::user_config_root()) return *root / options_.config.identifier;
    return std::nullopt;
}

std::string BasicApp::model_base_url() const {
    return options_.model_base_url.value_or(AppHandle::model_base_url());
}

const Catalogue& BasicApp::catalogue() const {
    return options_.catalogue ? *options_.catalogue : AppHandle::catalogue();
}

std::chrono::milliseconds BasicApp::probe_limit() const {
    return options_.probe_limit.value_or(AppHandle::probe_limit());
}

std::expected<std::unique_ptr<Updater>, std::string> BasicApp::updater() {
    auto target = update_target(options_);
    if (!target) return std::unexpected(std::string("The location of the running program cannot be determined"));
    return make_updater({options_.config.updater, options_.config.version, *target, options_.allow_http_updates,
                         options_.stall_limit,
                         options_.update_package_is_installer.value_or(platform::update_package_is_installer())});
}

void BasicApp::run_installer(const fs::path& installer) { platform::run_installer(installer); }

void BasicApp::restart() {
    // Without a known executable there is nothing to start; the caller still must not reply.
    if (auto target = update_target(options_)) platform::restart_into(*target);
}

}  // namespace vx
