#pragma once
#include <string>
#include <string_view>

#include "app.hpp"

namespace vx::shell {

// "*.mp3" -> "*.[mM][pP]3": GTK's glob patterns are case-sensitive.
std::string case_insensitive_glob(std::string_view extension);

// The system's open dialog (portal-aware). Has no parent window; must be called on the UI thread.
class NativeFileDialog final : public FileDialog {
public:
    std::vector<std::string> pick_files(const std::vector<FileFilter>& filters) override;
    std::vector<std::string> pick_folder() override;
    std::expected<std::optional<std::string>, std::string> choose_save_path(
        const std::string& name, const std::optional<std::string>& folder,
        const std::vector<FileFilter>& filters) override;
};

}  // namespace vx::shell
