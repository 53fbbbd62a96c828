#include "settings.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.hpp"

namespace vx {

namespace {

// The stored object; a file that is there but unusable is moved aside first.
ojson read_or_set_aside(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return ojson::object();
    std::string text;
    bool read = false;
    try {
        std::ifstream in(file, std::ios::binary);
        if (in) text.assign(std::istreambuf_iterator<char>(in), {});
        read = in && !in.bad();
    } catch (const std::exception&) {
        // The stream library throws for some read errors (a directory in the file's place).
    }
    if (read) {
        ojson j = ojson::parse(text, nullptr, false);
        if (j.is_object()) return j;
    }
    // Kept for the user to look at or mend; the next save starts afresh.
    (void)platform::rename_replace(file, fs::path(file) += ".bad");
    return ojson::object();
}

}  // namespace

std::optional<fs::path> settings_path(const AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

std::expected<ojson, std::string> load_settings(AppHandle& app) {
    auto file = settings_path(app);
    if (!file) return ojson::object();
    return read_or_set_aside(*file);
}

std::expected<void, std::string> save_settings(AppHandle& app, json settings) {
    if (!settings.is_object()) return std::unexpected(std::string("Settings must be a JSON object"));
    auto file = settings_path(app);
    if (!file) return std::unexpected(std::string("Cannot save settings: no configuration directory"));
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected("Cannot save settings: " + ec.message());
    ojson stored = read_or_set_aside(*file);
    for (auto& [key, value] : settings.items()) stored[key] = ojson::parse(value.dump());
    auto written = platform::replace_file_durably(*file, stored.dump(2) + "\n");
    if (!written) return std::unexpected("Cannot save settings: " + written.error());
    return {};
}

}  // namespace vx
