#pragma once
// What the page in the main window may do to its window: one table, and being listed is being
// allowed. The page object carries exactly these operations; anything else is refused.
#include <span>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands.hpp"

namespace vx::shell {

// What an operation acts on: the main window and the view that shows the page.
struct WindowTarget {
    GtkWindow* window;
    WebKitWebView* view;
};

struct WindowOp {
    std::string_view name;
    // Runs on the UI thread.
    Result (*handler)(const WindowTarget& target, const json& args);
};

std::span<const WindowOp> window_ops();
// nullptr when the page may not ask for `name`.
const WindowOp* find_window_op(std::string_view name);
std::string refusal_text(std::string_view area, std::string_view op);

// Ends the program at once with status 0, also under running tasks; their children go with it.
[[noreturn]] void end_process();

}  // namespace vx::shell
