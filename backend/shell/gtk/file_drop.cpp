/*
 * Follows file drags from other programs over the web view and reports them to the page as enter,
 * over, leave and drop events. The first motion of a drag requests its URI list, and the arrival
 * of that data announces the entry; later motions report the position. A drop requests the list
 * again, and its arrival then reports the drop and finishes the drag. One state object per view
 * links these handlers, and drags without a URI list or from inside the program are left to
 * WebKit.
 */
#include "shell/gtk/file_drop.hpp"

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gobject.hpp"

namespace vx::shell {

namespace {

constexpr const char* kUriList = "text/uri-list";

// Owned by the web view (object data); its handlers go at the view's dispose, before it.
struct DropState {
    explicit DropState(Bridge& b) : bridge(&b) {}
    DropState(const DropState&) = delete;
    DropState& operator=(const DropState&) = delete;
    // The pending leave reaches this state: it goes with it.
    ~DropState() {
        if (pending_leave) g_source_remove(pending_leave);
    }

    // Not owned: the bridge must outlive the drag handlers and a pending leave, which post through
    // this pointer.
    Bridge* bridge;
    GdkDragContext* drag = nullptr;  // the drag being followed; not owned
    // Tells on_data() which request it is answering: the one for the entry or the one for the
    // drop.
    bool dropping = false;
    guint pending_leave = 0;
    // The last position from a motion or drop, kept because the data and leave handlers do not
    // take one from their own arguments.
    int x = 0;
    int y = 0;
};

ojson position(const DropState& s) { return {{"x", s.x}, {"y", s.y}}; }

GdkAtom uri_list_target(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context)) return GDK_NONE;  // dragged inside the program itself
    GdkAtom wanted = gdk_atom_intern_static_string(kUriList);
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == wanted) return wanted;
    return GDK_NONE;
}

// Called for each motion or drop that is followed, since either one shows that an earlier leave
// did not end the drag.
void cancel_pending_leave(DropState& s) {
    if (s.pending_leave) g_source_remove(s.pending_leave);
    s.pending_leave = 0;
}

// The target to ask a drag from outside for; GDK_NONE leaves the drag to WebKit.
GdkAtom follow(DropState& s, GdkDragContext* context, gint x, gint y) {
    GdkAtom target = uri_list_target(context);
    if (target == GDK_NONE) return target;
    cancel_pending_leave(s);
    s.x = x;
    s.y = y;
    return target;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    GdkAtom target = follow(s, context, x, y);
    // FALSE lets the signal go on to WebKit's own handler; TRUE below claims the drag and ends the
    // emission.
    if (target == GDK_NONE) return FALSE;
    // A reported leave clears the pointer, so a drag that comes back with the same context counts
    // as new and is announced again.
    if (s.drag != context) {
        // A new drag: its paths come with "drag-data-received", which then announces the entry.
        s.drag = context;
        s.dropping = false;
        gtk_drag_get_data(widget, context, target, time);
    } else {
        s.bridge->post_event("voxtrell://drag-over", {{"position", position(s)}});
    }
    // GTK expects a handler that claims the motion to set the status, also while the paths are
    // still on their way.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    // A drag that was left to WebKit does not match, and its leave goes on to WebKit untouched.
    if (context != s.drag) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also leaves right before a drop; only a leave that no drop follows is reported.
    cancel_pending_leave(s);
    // Deferred to idle so that a drop right behind the leave can cancel it in follow(). If none
    // comes, the callback forgets the drag and tells the page.
    s.pending_leave = g_idle_add(
        [](gpointer p) -> gboolean {
            auto& st = *static_cast<DropState*>(p);
            st.pending_leave = 0;
            if (!st.dropping) {
                st.drag = nullptr;
                st.bridge->post_event("voxtrell://drag-leave", nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        &s);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    GdkAtom target = follow(s, context, x, y);
    if (target == GDK_NONE) return FALSE;
    // Set again, because on_data() ignores data for a context that is not the one followed.
    s.drag = context;
    s.dropping = true;
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    if (context != s.drag) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* raw = gtk_selection_data_get_data(selection);
    gint length = gtk_selection_data_get_length(selection);
    // Missing or failed data becomes empty text, so the event still goes out, with an empty path
    // list.
    std::string text = raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), std::size_t(length)) : "";
    ojson paths = paths_from_uri_list(text);
    if (s.dropping) {
        s.bridge->post_event("voxtrell://drag-drop", {{"paths", paths}, {"position", position(s)}});
        // Success, and no deletion at the source: the drop is a copy, so the other program keeps
        // its files.
        gtk_drag_finish(context, TRUE, FALSE, time);
        s.drag = nullptr;
        s.dropping = false;
    } else {
        s.bridge->post_event("voxtrell://drag-enter", {{"paths", paths}, {"position", position(s)}});
    }
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    while (!uri_list.empty()) {
        auto end = uri_list.find('\n');
        std::string_view line = uri_list.substr(0, end);
        uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        // The C function needs a terminated string, which a view into the list is not.
        std::string uri(line);
        // A URI that is not a local file converts to null and is left out.
        if (GCharPtr path{g_filename_from_uri(uri.c_str(), nullptr, nullptr)}) paths.emplace_back(path.get());
    }
    return paths;
}

void handle_file_drops(GtkWidget* web_view, Bridge& bridge) {
    auto* state = new DropState(bridge);
    g_signal_connect(web_view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(web_view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(web_view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(web_view, "drag-data-received", G_CALLBACK(on_data), state);
    // From here the view owns the state, and the deleter frees it together with the view's data.
    g_object_set_data_full(G_OBJECT(web_view), "voxtrell-drop-state", state,
                           [](gpointer p) { delete static_cast<DropState*>(p); });
}

}  // namespace vx::shell
