// Test helper: a small window that offers the file URIs given as arguments as a text/uri-list
// drag, so that a drop can be made on the real window by moving the pointer with xdotool.
// Usage: drag_source X Y URI...
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

namespace {

std::string g_uri_list;

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                           reinterpret_cast<const guchar*>(g_uri_list.data()), gint(g_uri_list.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    gtk_init(nullptr, nullptr);
    for (int i = 3; i < argc; ++i) g_uri_list += std::string(argv[i]) + "\r\n";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkWidget* box = gtk_event_box_new();
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
}
