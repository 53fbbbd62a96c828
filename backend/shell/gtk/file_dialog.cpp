/*
 * Shows GTK's native file choosers and turns the answers into local path strings. Each method
 * builds a chooser, runs it until the user answers, and reads the selection while the chooser
 * still exists. The open and save dialogs share one routine that translates the application's
 * filters into GTK patterns. Cancelling is an ordinary result, not an error.
 */
#include "shell/gtk/file_dialog.hpp"

#include <cctype>

#include <gtk/gtk.h>

#include "shell/gtk/gobject.hpp"

namespace vx::shell {

// Each letter becomes a two-character set and other characters stay as they are, so "7z" gives
// "*.7[zZ]". The extension is expected without its dot, since "*." is put in front.
std::string case_insensitive_glob(std::string_view extension) {
    std::string glob = "*.";
    // Unsigned, because the character functions are undefined for negative values, which bytes
    // above 127 can be as plain char.
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            glob += '[';
            glob += char(std::tolower(c));
            glob += char(std::toupper(c));
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // In brackets a glob character stands for itself: "a*" gives "*.[aA][*]", which
            // matches a literal star.
            glob += '[';
            glob += char(c);
            glob += ']';
        } else {
            glob += char(c);
        }
    }
    return glob;
}

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser takes it
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions are made case-insensitive; the patterns of the next line go to GTK as written
        // and keep their case.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_glob(ext).c_str());
        for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

}  // namespace

std::vector<std::string> NativeFileDialog::pick_files(const std::vector<FileFilter>& filters) {
    auto dialog = GObjectRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    add_filters(chooser, filters);
    std::vector<std::string> paths;
    // This runs a nested main loop, so other UI thread callbacks, bridge deliveries included, can
    // run before it returns. A cancelled dialog gives an empty list.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return paths;
    GObjectSListPtr files(gtk_file_chooser_get_files(chooser));
    // A chosen file without a local path is skipped, so the result can be shorter than the
    // selection, or empty.
    for (GSList* f = files.get(); f; f = f->next)
        if (GCharPtr path{g_file_get_path(G_FILE(f->data))}) paths.emplace_back(path.get());
    return paths;
}

// The list holds one path at most; it is empty after a cancel and also when the folder has no
// local path.
std::vector<std::string> NativeFileDialog::pick_folder() {
    auto dialog = GObjectRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    std::vector<std::string> paths;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return paths;
    auto folder = GObjectRef<GFile>::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog.get())));
    if (folder)
        if (GCharPtr path{g_file_get_path(folder.get())}) paths.emplace_back(path.get());
    return paths;
}

// There are three outcomes: a path, nullopt when the user cancels, and an error text when the
// chosen place has no local path.
std::expected<std::optional<std::string>, std::string> NativeFileDialog::choose_save_path(
    const std::string& name, const std::optional<std::string>& folder, const std::vector<FileFilter>& filters) {
    auto dialog = GObjectRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    // GTK itself asks before an existing file is chosen; a refusal there keeps the dialog open.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, filters);
    if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    auto file = GObjectRef<GFile>::adopt(gtk_file_chooser_get_file(chooser));
    if (file)
        if (GCharPtr path{g_file_get_path(file.get())}) return std::optional<std::string>(path.get());
    // A place without a local path (a portal's remote location) cannot be written by the core.
    return std::unexpected(std::string("The chosen place is not a local file"));
}

}  // namespace vx::shell
