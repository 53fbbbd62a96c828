#pragma once
// Small commands that hand work to the shell: the open and save dialogs, reveal in folder, open
// URL, and the page's answer when the window is closed from outside it.
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vx {

const std::vector<FileFilter>& media_filters();
std::expected<std::vector<std::string>, std::string> pick_files(AppHandle& app, std::optional<std::string> kind);
// The chosen folder, or nothing when the user cancelled.
std::expected<std::vector<std::string>, std::string> pick_folder(AppHandle& app);
// Where to write an export of `format`: the chosen path, or null when the user cancelled.
std::expected<ojson, std::string> choose_save_path(AppHandle& app, std::string name, std::optional<std::string> folder,
                                                   std::string format);
std::expected<void, std::string> answer_close(AppHandle& app, bool close);
std::expected<void, std::string> reveal(AppHandle& app, std::string path);
std::expected<void, std::string> open_url(AppHandle& app, std::string url);
// Only web and mail addresses are handed to the opener.
bool url_is_openable(std::string_view url);

}  // namespace vx
