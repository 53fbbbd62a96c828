/*
 * Supplies BasicApp's defaults: a directory or model address set in the options wins over the
 * platform's or AppHandle's answer, and a directory that neither source knows comes back as
 * nullopt.
 */
#include "app_base.hpp"

#include "platform/paths.hpp"

namespace vx {

std::optional<fs::path> BasicApp::resource_dir() const {
    if (options_.resource_dir) return options_.resource_dir;
    if (auto exe = platform::executable_path()) return exe->parent_path();
    return std::nullopt;
}

std::optional<fs::path> BasicApp::data_dir() const {
    if (options_.data_dir) return options_.data_dir;
    if (auto root = platform::user_data_root()) return *root / options_.config.identifier;
    return std::nullopt;
}

std::string BasicApp::model_base_url() const {
    // The qualified call bypasses virtual dispatch, and it runs even when the option is set.
    return options_.model_base_url.value_or(AppHandle::model_base_url());
}

std::expected<std::unique_ptr<Updater>, std::string> BasicApp::updater() {
    return std::unexpected(std::string("updates are not available in this build"));
}

void BasicApp::restart() {}

}  // namespace vx
