#pragma once
// Files dragged onto the window become the page notifications "voxtrell://drag-enter", "-over",
// "-leave" and "-drop"; the web view never sees such a drag, so it never navigates to a file.
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace vx::shell {

class Bridge;

// Paths of the file: URIs of a text/uri-list; other URIs and comment lines are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Takes over drags that come from outside the program; drags inside the page stay WebKit's.
void handle_file_drops(GtkWidget* web_view, Bridge& bridge);

}  // namespace vx::shell
