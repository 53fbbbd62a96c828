#pragma once
// Small commands that hand work to the shell: the open dialog, reveal in folder, open URL.
#include <string>
#include <vector>

#include "commands.hpp"

namespace vx {

const std::vector<FileFilter>& media_filters();
std::expected<std::vector<std::string>, std::string> pick_files(AppHandle& app);
// The chosen folder, or nothing when the user cancelled.
std::expected<std::vector<std::string>, std::string> pick_folder(AppHandle& app);
std::expected<void, std::string> reveal(AppHandle& app, std::string path);
std::expected<void, std::string> open_url(AppHandle& app, std::string url);
// Only web and mail addresses are handed to the opener.
bool url_is_openable(std::string_view url);

}  // namespace vx
