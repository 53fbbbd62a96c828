#include "shell/gtk/window_ops.hpp"

namespace vx::shell {

bool GtkWindowHost::is_maximized() { return gtk_window_is_maximized(window_); }

void GtkWindowHost::minimize() { gtk_window_iconify(window_); }

void GtkWindowHost::toggle_maximize() {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

void GtkWindowHost::close() { end_process(); }

void GtkWindowHost::start_dragging() {
    // The request arrives after the page saw the mouse-down; move only while the button is still held.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window_)));
    GdkModifierType mask = GdkModifierType(0);
    int x = 0, y = 0;
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if (mask & GDK_BUTTON1_MASK) gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowHost::set_zoom(double level) { webkit_web_view_set_zoom_level(view_, level); }

// The scheme the shell applied from the desktop's setting, as the page's colours follow it.
std::string GtkWindowHost::theme() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
}

}  // namespace vx::shell
