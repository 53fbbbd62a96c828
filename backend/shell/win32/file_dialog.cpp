/*
 * Runs the system's open, folder and save dialogs and turns what the user chose into plain path
 * strings. pick_files and pick_folder differ only in the option and filters they give show(),
 * which does the whole round from creating the dialog to reading its items; choose_save_path goes
 * its own way because it must tell a cancel from a failure. Both routes build their file types
 * with set_filters and read paths through item_path. A call blocks until its dialog closes, and
 * needs COM initialised on the calling thread.
 */
#include "shell/win32/file_dialog.hpp"

#include <shobjidl.h>

#include "platform/win32_text.hpp"
#include "shell/win32/com.hpp"

namespace vx::shell {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

std::string item_path(IShellItem* item) {
    LPWSTR name = nullptr;
    // An item without a file-system path gives an empty string, which both users of this function
    // test for.
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return {};
    std::string path = narrow(name);
    CoTaskMemFree(name);
    return path;
}

// The filters as the dialog takes them; kept until the dialog has been shown.
struct FilterTable {
    std::vector<std::wstring> names, specs;
    // The entries point into the strings above, so all three vectors must stay alive and unchanged
    // together.
    std::vector<COMDLG_FILTERSPEC> table;
};

// "Audio and video (*.mp3;*.wav)" with its patterns; the system matches them without regard to case.
void set_filters(IFileDialog* dialog, const std::vector<FileFilter>& filters, FilterTable& t) {
    // Extensions mp3 and wav with the pattern * give "*.mp3;*.wav;*.*"; a filter with neither
    // extensions nor patterns gives "*.*".
    for (const auto& f : filters) {
        std::wstring spec;
        for (const auto& ext : f.extensions)
            spec += (spec.empty() ? L"*." : L";*.") + widen(ext);
        for (const auto& pattern : f.patterns)
            spec += (spec.empty() ? L"" : L";") + widen(pattern == "*" ? "*.*" : pattern);
        t.names.push_back(widen(f.name));
        t.specs.push_back(spec.empty() ? L"*.*" : spec);
    }
    // Pointers are taken only once both lists are full: a push_back that reallocates would leave
    // earlier ones dangling.
    for (std::size_t i = 0; i < t.names.size(); ++i)
        t.table.push_back({t.names[i].c_str(), t.specs[i].c_str()});
    if (!t.table.empty()) dialog->SetFileTypes(UINT(t.table.size()), t.table.data());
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
    FilterTable table;
    set_filters(dialog.get(), filters, table);
    if (FAILED(dialog->Show(owner))) return {};
    ComPtr<IShellItemArray> items;
    if (FAILED(dialog->GetResults(items.put()))) return {};
    DWORD count = 0;
    items->GetCount(&count);
    std::vector<std::string> paths;
    for (DWORD i = 0; i < count; ++i) {
        // Items without a local path are dropped, so fewer paths than selected items may come
        // back.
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

// A path means go ahead, an empty optional means the user backed out, and the error text is for a
// dialog or a place that cannot be used.
std::expected<std::optional<std::string>, std::string> Win32FileDialog::choose_save_path(
    const std::string& name, const std::optional<std::string>& folder, const std::vector<FileFilter>& filters) {
    ComPtr<IFileSaveDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                reinterpret_cast<void**>(dialog.put()))))
        return std::unexpected(std::string("The save dialog cannot be shown"));
    // FOS_FILEMUSTEXIST is left out here, unlike in show(), because the name may be that of a new
    // file.
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // The system asks before an existing file is replaced.
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_OVERWRITEPROMPT);
    FilterTable table;
    set_filters(dialog.get(), filters, table);
    // A name typed without an extension gets the first filter's.
    if (!filters.empty() && !filters.front().extensions.empty())
        dialog->SetDefaultExtension(widen(filters.front().extensions.front()).c_str());
    dialog->SetFileName(widen(name).c_str());
    // A folder that does not resolve is passed over, and the dialog picks its own starting place.
    if (folder) {
        ComPtr<IShellItem> start;
        if (SUCCEEDED(SHCreateItemFromParsingName(widen(*folder).c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(start.put()))))
            dialog->SetFolder(start.get());
    }
    const HRESULT shown = dialog->Show(owner_);
    // Cancelling is a failure code as well, so it has to be picked out before the general test.
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
    if (FAILED(shown)) return std::unexpected("The save dialog cannot be shown: " + platform::win32::error_text(shown));
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(item.put()))) return std::nullopt;
    std::string path = item_path(item.get());
    // A place without a file-system path (a phone, a library) cannot be written by the core.
    if (path.empty()) return std::unexpected(std::string("The chosen place is not a local file"));
    return path;
}

}  // namespace vx::shell
