#pragma once
// The system's open and save dialogs (IFileOpenDialog, IFileSaveDialog), owned by the main
// window; UI thread only.
#include <windows.h>

#include "app.hpp"

namespace vx::shell {

class Win32FileDialog final : public FileDialog {
public:
    std::vector<std::string> pick_files(const std::vector<FileFilter>& filters) override;
    std::vector<std::string> pick_folder() override;
    std::expected<std::optional<std::string>, std::string> choose_save_path(
        const std::string& name, const std::optional<std::string>& folder,
        const std::vector<FileFilter>& filters) override;
    void set_owner(HWND owner) { owner_ = owner; }

private:
    HWND owner_ = nullptr;
};

}  // namespace vx::shell
