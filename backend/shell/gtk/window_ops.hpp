#pragma once
// The page's window operations carried out on the GTK window and its web view.
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window_ops.hpp"

namespace vx::shell {

class GtkWindowHost final : public WindowHost {
public:
    GtkWindowHost(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

    bool is_maximized() override;
    void minimize() override;
    void toggle_maximize() override;
    void close() override;
    void start_dragging() override;
    void set_zoom(double level) override;
    std::string theme() override;

private:
    GtkWindow* window_;
    WebKitWebView* view_;
};

}  // namespace vx::shell
