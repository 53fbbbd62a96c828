#pragma once
// The system's open dialog (IFileOpenDialog), owned by the main window; UI thread only.
#include <windows.h>

#include "app.hpp"

namespace vx::shell {

class Win32FileDialog final : public FileDialog {
public:
    std::vector<std::string> pick_files(const std::vector<FileFilter>& filters) override;
    std::vector<std::string> pick_folder() override;
    void set_owner(HWND owner) { owner_ = owner; }

private:
    HWND owner_ = nullptr;
};

}  // namespace vx::shell
