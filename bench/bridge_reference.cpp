// Reference for the window benchmarks: the same embedded page in a bare WebKitGTK window of the
// same size, without the bridge (no page object, no message channel, no drop handling, no
// permission checks), so that the page's own script stops at its first bridge call and the page
// stays as its markup and style draw it. Prints the same start-up marks as the application.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_hooks.hpp"
#include "shell/gtk/page_scheme.hpp"

int main() {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    vx::shell::register_page_scheme(context);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 740);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
    vx::bench::print_startup_marks(window, view);
    webkit_web_view_load_uri(view, vx::shell::kPageUrl);
    gtk_widget_show_all(window);
    gtk_main();
}
