/*
 * Decides which operations the page may request, with one constant table as the source of each
 * answer. A request is looked up by area and operation, and a missing row is refused just like a
 * row marked false. The table can also be read whole, and a caller that meets a refusal can build
 * its message here. Nothing changes at run time, so there is no state to guard.
 */
#include "shell/permissions.hpp"

#include <array>

namespace vx::shell {

namespace {

// The size must follow the rows: a surplus row fails to compile, while one too few leaves an entry
// with empty names that is not granted.
constexpr std::array<Permission, 45> kTable = {{
    {"event", "listen", true},
    {"event", "unlisten", true},
    {"event", "emit", true},
    {"event", "emitTo", true},
    // window: state queries
    {"window", "title", true},
    {"window", "innerSize", true},
    {"window", "outerSize", true},
    {"window", "innerPosition", true},
    {"window", "outerPosition", true},
    {"window", "scaleFactor", true},
    {"window", "theme", true},
    {"window", "isMaximized", true},
    {"window", "isMinimized", true},
    {"window", "isFullscreen", true},
    {"window", "isFocused", true},
    {"window", "isVisible", true},
    {"window", "isDecorated", true},
    {"window", "isResizable", true},
    {"window", "isMaximizable", true},
    {"window", "isMinimizable", true},
    {"window", "isClosable", true},
    {"window", "isEnabled", true},
    {"window", "isAlwaysOnTop", true},
    // window: controls
    {"window", "minimize", true},
    {"window", "maximize", true},
    {"window", "unmaximize", true},
    {"window", "toggleMaximize", true},
    {"window", "close", true},
    {"window", "startDragging", true},
    // page zoom, for Ctrl + plus / minus / 0
    {"window", "setZoom", true},
    // window: everything that changes the window beyond the frame buttons
    {"window", "setTitle", false},
    {"window", "setSize", false},
    {"window", "setMinSize", false},
    {"window", "setMaxSize", false},
    {"window", "setPosition", false},
    {"window", "center", false},
    {"window", "setFullscreen", false},
    {"window", "setAlwaysOnTop", false},
    {"window", "setDecorations", false},
    {"window", "setResizable", false},
    {"window", "setFocus", false},
    {"window", "setIcon", false},
    {"window", "hide", false},
    {"window", "show", false},
    {"window", "unminimize", false},
}};

}  // namespace

std::span<const Permission> permission_table() { return kTable; }

// Both names must match exactly, case included: "window" with "close" is granted, "window" with
// "hide" is found but refused, and "window" with "Close" reaches the final false.
bool is_granted(std::string_view area, std::string_view op) {
    for (const auto& p : kTable)
        if (p.area == area && p.op == op) return p.granted;
    return false;
}

std::string refusal_text(std::string_view area, std::string_view op) {
    return std::string(area) + "." + std::string(op) + " not allowed: it is outside the page's permission set";
}

}  // namespace vx::shell
