#include "desktop_commands.hpp"

#include <algorithm>
#include <cctype>

namespace vx {

const std::vector<FileFilter>& media_filters() {
    static const std::vector<FileFilter> filters = {
        {"Audio / Video",
         {"mp3", "m4a", "wav", "ogg", "opus", "flac", "aac", "wma", "mp4", "mov", "mkv", "webm", "avi"},
         {}},
        {"All files", {}, {"*"}},
    };
    return filters;
}

std::expected<std::vector<std::string>, std::string> pick_files(AppHandle& app) {
    FileDialog* dialog = app.file_dialog();
    if (!dialog) return std::unexpected(std::string("pick_files needs the application window; no file dialog here"));
    return dialog->pick_files(media_filters());
}

std::expected<std::vector<std::string>, std::string> pick_folder(AppHandle& app) {
    FileDialog* dialog = app.file_dialog();
    if (!dialog) return std::unexpected(std::string("pick_folder needs the application window; no file dialog here"));
    return dialog->pick_folder();
}

std::expected<void, std::string> reveal(AppHandle& app, std::string path) {
    app.opener().reveal(path);
    return {};
}

bool url_is_openable(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::expected<void, std::string> open_url(AppHandle& app, std::string url) {
    // Anything else (file:, custom handlers, ...) could run or open local things on the page's word.
    if (url_is_openable(url)) app.opener().open_url(url);
    return {};
}

}  // namespace vx
