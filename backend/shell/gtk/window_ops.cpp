#include "shell/gtk/window_ops.hpp"

#include <array>
#include <cmath>

#include <unistd.h>

#include "platform/process.hpp"

namespace vx::shell {

namespace {

Result is_maximized(const WindowTarget& t, const json&) { return ojson(bool(gtk_window_is_maximized(t.window))); }

Result minimize(const WindowTarget& t, const json&) {
    gtk_window_iconify(t.window);
    return ojson(nullptr);
}

Result toggle_maximize(const WindowTarget& t, const json&) {
    if (gtk_window_is_maximized(t.window)) gtk_window_unmaximize(t.window);
    else gtk_window_maximize(t.window);
    return ojson(nullptr);
}

Result close(const WindowTarget&, const json&) { end_process(); }

Result start_dragging(const WindowTarget& t, const json&) {
    GtkWindow* window = t.window;
    // The request arrives after the page saw the mouse-down; move only while the button is still held.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window)));
    GdkModifierType mask = GdkModifierType(0);
    int x = 0, y = 0;
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if (mask & GDK_BUTTON1_MASK) gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return ojson(nullptr);
}

// The scheme the shell applied from the desktop's setting, as the page's colours follow it.
Result theme(const WindowTarget&, const json&) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return ojson(dark ? "dark" : "light");
}

constexpr double kMinZoom = 0.5;
constexpr double kMaxZoom = 3.0;

Result set_zoom(const WindowTarget& t, const json& args) {
    // The whole view is scaled, so that the page lays itself out for the smaller viewport.
    const json& level = args.is_array() && !args.empty() ? args[0] : args;
    if (!level.is_number()) return std::unexpected(std::string("window.setZoom needs a number"));
    double z = level.get<double>();
    if (!std::isfinite(z) || z < kMinZoom || z > kMaxZoom)
        return std::unexpected(std::string("window.setZoom: the level must lie between 0.5 and 3"));
    webkit_web_view_set_zoom_level(t.view, z);
    return ojson(z);
}

// The page's frame buttons, drag regions and zoom keys need no more, and the theme query tells
// which colour scheme the desktop gave.
constexpr std::array<WindowOp, 7> kOps = {{
    {"isMaximized", &is_maximized},
    {"minimize", &minimize},
    {"toggleMaximize", &toggle_maximize},
    {"close", &close},
    {"startDragging", &start_dragging},
    {"setZoom", &set_zoom},
    {"theme", &theme},
}};

}  // namespace

std::span<const WindowOp> window_ops() { return kOps; }

const WindowOp* find_window_op(std::string_view name) {
    for (const auto& op : kOps)
        if (op.name == name) return &op;
    return nullptr;
}

std::string refusal_text(std::string_view area, std::string_view op) {
    return std::string(area) + "." + std::string(op) + " not allowed: it is outside the page's permission set";
}

void end_process() {
    platform::kill_all_children();
    _exit(0);
}

}  // namespace vx::shell
