#pragma once
// What the page in the main window may do to its window: one table, and being listed is being
// allowed. The page object carries exactly these operations; anything else is refused. Each
// toolkit's shell carries them out on its own window.
#include <span>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace vx::shell {

// The main window as the page's operations see it; called on the UI thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual bool is_maximized() = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    // Ends the program (end_process); does not return.
    virtual void close() = 0;
    // Moves the window with the pointer while the button that started it is held.
    virtual void start_dragging() = 0;
    // A level already checked to lie between the table's limits.
    virtual void set_zoom(double level) = 0;
    // "dark" or "light": the scheme the shell applied from the system's setting.
    virtual std::string theme() = 0;
};

struct WindowOp {
    std::string_view name;
    Result (*handler)(WindowHost& window, const json& args);
};

std::span<const WindowOp> window_ops();
// nullptr when the page may not ask for `name`.
const WindowOp* find_window_op(std::string_view name);
std::string refusal_text(std::string_view area, std::string_view op);

// Ends the program at once with status 0, also under running tasks; their children go with it.
[[noreturn]] void end_process();

}  // namespace vx::shell
