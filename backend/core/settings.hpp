#pragma once
// The page's remembered choices: one JSON object in the per-user configuration directory.
#include <expected>
#include <optional>
#include <string>

#include "commands.hpp"

namespace vx {

// <configuration directory>/settings.json
std::optional<fs::path> settings_path(const AppHandle& app);

// The stored object, or {} when there is none. A file that cannot be read or is not a JSON
// object is moved aside to settings.json.bad (replacing an older one), never deleted.
std::expected<ojson, std::string> load_settings(AppHandle& app);
// Members of `settings` replace the stored ones of the same name; every other stored member is
// kept, so parts of the page that know only their own members cannot drop the others.
std::expected<void, std::string> save_settings(AppHandle& app, json settings);

}  // namespace vx
