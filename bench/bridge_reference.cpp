// Reference for the window start-up benchmark: the same embedded page in a bare WebKitGTK window,
// without the bridge (no page object, no message channel, no drop handling, no permission checks).
// Started by WebKitWebDriver with --automation, like the application.
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_scheme.hpp"

namespace {
WebKitWebView* g_view = nullptr;
}

int main(int argc, char** argv) {
    bool automation = argc == 2 && std::strcmp(argv[1], "--automation") == 0;
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    vx::shell::register_page_scheme(context);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }),
                                              nullptr);
                         }),
                         nullptr);
    }
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "is-controlled-by-automation", gboolean(automation), nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 740);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(g_view, vx::shell::kPageUrl);
    gtk_widget_show_all(window);
    gtk_main();
}
