/*
 * Asks the user for files or a folder through the system's open dialog and returns the chosen
 * paths. Both public methods go through one helper and differ only in the option flag and the
 * filters they pass. Cancelling and failing look the same to the caller: an empty list.
 */
#include "shell/win32/file_dialog.hpp"

#include <shobjidl.h>

#include "platform/win32_text.hpp"
#include "shell/win32/com.hpp"

namespace vx::shell {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// The shell allocates the name, so it is freed here once converted. An item without a file system
// path gives an empty string, which show() leaves out.
std::string item_path(IShellItem* item) {
    LPWSTR name = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return {};
    std::string path = narrow(name);
    CoTaskMemFree(name);
    return path;
}

// Shows the dialog with `options` added; an empty list when the user cancels or it cannot be shown.
std::vector<std::string> show(HWND owner, FILEOPENDIALOGOPTIONS extra, const std::vector<FileFilter>& filters) {
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.put()))))
        return {};
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | extra);
    // "Audio and video (*.mp3;*.wav)" with its patterns; the system matches them without regard to case.
    std::vector<std::wstring> names, specs;
    for (const auto& f : filters) {
        // Extensions gain "*." and patterns go in as they are, apart from "*": extensions mp3 and
        // wav with the pattern "*" give "*.mp3;*.wav;*.*".
        std::wstring spec;
        for (const auto& ext : f.extensions)
            spec += (spec.empty() ? L"*." : L";*.") + widen(ext);
        for (const auto& pattern : f.patterns)
            spec += (spec.empty() ? L"" : L";") + widen(pattern == "*" ? "*.*" : pattern);
        names.push_back(widen(f.name));
        specs.push_back(spec.empty() ? L"*.*" : spec);
    }
    // The table holds bare pointers into names and specs, so it is filled only once both vectors
    // have stopped growing, and they must live until the dialog closes.
    std::vector<COMDLG_FILTERSPEC> table;
    for (std::size_t i = 0; i < names.size(); ++i)
        table.push_back({names[i].c_str(), specs[i].c_str()});
    // The folder picker passes no filters and skips this call.
    if (!table.empty()) dialog->SetFileTypes(UINT(table.size()), table.data());
    if (FAILED(dialog->Show(owner))) return {};
    ComPtr<IShellItemArray> items;
    if (FAILED(dialog->GetResults(items.put()))) return {};
    DWORD count = 0;
    items->GetCount(&count);
    std::vector<std::string> paths;
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IShellItem> item;
        if (SUCCEEDED(items->GetItemAt(i, item.put())))
            if (auto path = item_path(item.get()); !path.empty()) paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace

std::vector<std::string> Win32FileDialog::pick_files(const std::vector<FileFilter>& filters) {
    return show(owner_, FOS_ALLOWMULTISELECT, filters);
}

std::vector<std::string> Win32FileDialog::pick_folder() { return show(owner_, FOS_PICKFOLDERS, {}); }

}  // namespace vx::shell
