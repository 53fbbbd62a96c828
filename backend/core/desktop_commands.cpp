/*
 * Implements the commands that need the desktop: file and folder dialogs, revealing a path,
 * opening a URL and answering a close request. Each checks what the page sent, then passes the
 * work to the dialog, the opener or the application handle. The dialog may be absent, and the
 * commands that need it then return an error.
 */
#include "desktop_commands.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/paths.hpp"

namespace vx {

// Extensions are written without a dot and the catch-all pattern sits in a list of its own; the
// static table keeps the returned reference valid.
const std::vector<FileFilter>& media_filters() {
    static const std::vector<FileFilter> filters = {
        {"Audio / Video",
         {"mp3", "m4a", "wav", "ogg", "opus", "flac", "aac", "wma", "mp4", "mov", "mkv", "webm", "avi"},
         {}},
        {"All files", {}, {"*"}},
    };
    return filters;
}

std::expected<std::vector<std::string>, std::string> pick_files(AppHandle& app, std::optional<std::string> kind) {
    static const std::vector<FileFilter> model_filters = {{"Model files", {"bin"}, {}}, {"All files", {}, {"*"}}};
    // Checked before the dialog is looked up, so an unknown kind gives the same error with or
    // without a window.
    if (kind && *kind != "media" && *kind != "model") return std::unexpected("Unknown kind of file: " + *kind);
    FileDialog* dialog = app.file_dialog();
    if (!dialog) return std::unexpected(std::string("pick_files needs the application window; no file dialog here"));
    // An absent kind never equals "model", so it gets the media filters, just as "media" does.
    return dialog->pick_files(kind == "model" ? model_filters : media_filters());
}

std::expected<std::vector<std::string>, std::string> pick_folder(AppHandle& app) {
    FileDialog* dialog = app.file_dialog();
    if (!dialog) return std::unexpected(std::string("pick_folder needs the application window; no file dialog here"));
    return dialog->pick_folder();
}

std::expected<ojson, std::string> choose_save_path(AppHandle& app, std::string name, std::optional<std::string> folder,
                                                   std::string format) {
    // The same names as the export dialog's list of formats.
    static const std::vector<std::pair<std::string_view, std::string_view>> kinds = {
        {"docx", "Word document"}, {"html", "Web page"},  {"txt", "Text"},   {"srt", "Subtitles"},
        {"vtt", "Web VTT"},        {"json", "Full JSON"}, {"lrc", "Lyrics"}, {"csv", "Table"}};
    // The match is exact and case-sensitive: "srt" is found, "SRT" is refused.
    const auto kind =
        std::ranges::find(kinds, std::string_view(format), &std::pair<std::string_view, std::string_view>::first);
    if (kind == kinds.end()) return std::unexpected("Unknown transcript format: " + format);
    FileDialog* dialog = app.file_dialog();
    if (!dialog)
        return std::unexpected(std::string("choose_save_path needs the application window; no file dialog here"));
    // Only a name is suggested: a folder in it would let the page steer the dialog elsewhere.
    const std::string plain = platform::path_to_utf8(platform::path_from_utf8(name).filename());
    // The folder is only a hint: a relative, missing or unreadable one leaves the start unset
    // instead of failing the command. The error code overload keeps is_directory from throwing.
    std::optional<std::string> start;
    if (folder && !folder->empty()) {
        std::error_code ec;
        const fs::path f = platform::path_from_utf8(*folder);
        if (f.is_absolute() && fs::is_directory(f, ec)) start = folder;
    }
    const std::vector<FileFilter> filters = {
        {std::string(kind->second), {std::string(kind->first)}, {}},
        {"All files", {}, {"*"}},
    };
    auto chosen = dialog->choose_save_path(plain, start, filters);
    if (!chosen) return std::unexpected(chosen.error());
    // A failed dialog has already returned above; here an empty optional means the user cancelled
    // and becomes null, otherwise the path is replied.
    return *chosen ? ojson(**chosen) : ojson(nullptr);
}

// The table takes plain functions with the application handle first, so the member function needs
// this wrapper.
std::expected<void, std::string> answer_close(AppHandle& app, bool close) { return app.answer_close(close); }

std::expected<void, std::string> reveal(AppHandle& app, std::string path) {
    app.opener().reveal(path);
    return {};
}

bool url_is_openable(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    // Taking the character as unsigned matters: std::tolower is undefined for negative values,
    // which non-ASCII bytes can be where char is signed.
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// A refused address is dropped silently: the page gets the same empty success as for an opened
// one.
std::expected<void, std::string> open_url(AppHandle& app, std::string url) {
    // Anything else (file:, custom handlers, ...) could run or open local things on the page's word.
    if (url_is_openable(url)) app.opener().open_url(url);
    return {};
}

}  // namespace vx
