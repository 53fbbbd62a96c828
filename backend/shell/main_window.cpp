/*
 * Builds the application's one undecorated GTK window around a WebKit view and runs the GTK main
 * loop on the calling thread. The constructor works in a fixed order: web context and view, then
 * window, then bridge and signal handlers, and only then the page load and the showing of the
 * window. From there control comes back through GTK signals: size changes go to the page through
 * the bridge, navigation away from the page's origin is refused, and a close request ends the
 * process.
 */
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/desktop_theme.hpp"
#include "shell/file_drop.hpp"
#include "shell/gobject.hpp"
#include "shell/gui_app.hpp"
#include "shell/page_scheme.hpp"
#include "shell/window_ops.hpp"

extern "C" GResource* voxtrell_icons_get_resource(void);

namespace vx::shell {

namespace {

constexpr const char* kTitle = "Voxtrell — Local Transcription";
constexpr int kWidth = 1000;
constexpr int kHeight = 740;
// The lower limits go to GTK as geometry hints, so the default size above has to stay at or over
// them: 1000 by 740 against 820 by 600.
constexpr int kMinWidth = 820;
constexpr int kMinHeight = 600;

// Loads the icons from the resources linked into the executable. The caller owns both the list and
// one reference to each pixbuf. An icon that is absent or can't be decoded is left out, so the
// result may be shorter, or null when none loads.
GList* window_icons() {
    GList* icons = nullptr;
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
        std::string path = std::string("/com/voxtrell/desktop/icons/") + name;
        GPtr<GInputStream> stream(
            g_resource_open_stream(voxtrell_icons_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
        if (!stream) continue;
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr))
            icons = g_list_append(icons, pixbuf);
    }
    return icons;
}

class MainWindow final {
public:
    MainWindow(GuiApp& app, bool automation);

private:
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer view);

    GuiApp& app_;
    // Plain pointers: GTK itself keeps the toplevel window, and the window as container keeps the
    // view.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // No real size equals -1, so the first configure event is always posted to the page.
    int last_width_ = -1;
    int last_height_ = -1;
    std::vector<SignalConnection> signals_;  // handlers that reach this object; last, so they go first
};

// GTK sends this event for moves as well as resizes, so the size is compared with the last one
// posted. Dragging a 1000 by 740 window across the screen posts nothing; widening it to 1001 posts
// once.
gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto& m = *static_cast<MainWindow*>(self);
    int w = 0, h = 0;
    gtk_window_get_size(m.window_, &w, &h);
    if (w != m.last_width_ || h != m.last_height_) {
        m.last_width_ = w;
        m.last_height_ = h;
        m.app_.bridge().post_event("voxtrell://resize", {{"width", w}, {"height", h}});
    }
    // FALSE lets GTK go on with its own handling of the event.
    return FALSE;
}

WebKitWebView* MainWindow::on_automation_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

MainWindow::MainWindow(GuiApp& app, bool automation) : app_(app) {
    // Ephemeral: the program keeps no state of its own between starts.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    register_page_scheme(context);
    if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
    GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The context, the content manager and the automation flag can only be given at construction;
    // no setter could supply them later.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content.get(), "is-controlled-by-automation", gboolean(automation), nullptr));
    if (automation) {
        // Both handlers hang on the view: they go with it.
        g_signal_connect_object(context, "automation-started",
                                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                                    // The session exists only once automation has started, so its
                                    // handler is connected from inside the first one. The view is
                                    // handed on as the data of both.
                                    g_signal_connect_object(session, "create-web-view",
                                                            G_CALLBACK(&MainWindow::on_automation_view),
                                                            G_OBJECT(view), GConnectFlags(0));
                                }),
                                view_, GConnectFlags(0));
    }
    g_object_unref(context);  // the view holds it

    // The page stays where it is: links and drops never navigate it away from its own origin.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         // A response decision is of another type, which the cast below would not
                         // accept; FALSE leaves it to WebKit's default.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         if (uri.starts_with("voxtrell://app/") || uri == "about:blank") return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    // The page zooms only by its own keys (Ctrl + plus / minus / 0, through window.setZoom): Ctrl+wheel
    // is taken before the view sees it, and WebKitGTK itself binds no zoom keys.
    g_signal_connect(view_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer) -> gboolean {
                         // TRUE ends the emission before the view's own scroll handler runs; a
                         // wheel turn without Ctrl gives FALSE and scrolls as usual.
                         return (e->state & GDK_CONTROL_MASK) != 0;
                     }),
                     nullptr);
    handle_file_drops(GTK_WIDGET(view_), app_.bridge());

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, kTitle);
    gtk_window_set_default_size(window_, kWidth, kHeight);
    GdkGeometry limits{};
    limits.min_width = kMinWidth;
    limits.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    if (GList* icons = window_icons()) {
        gtk_window_set_icon_list(window_, icons);
        // The window has taken its own references, so the list and the references from
        // window_icons() are released here.
        g_list_free_full(icons, g_object_unref);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Comes after both widgets exist and before the load below, so the page does not start without
    // its bridge.
    app_.bridge().attach(view_, window_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         end_process();
                     }),
                     nullptr);
    signals_.emplace_back(window_, "configure-event", G_CALLBACK(&MainWindow::on_configure), this);

    webkit_web_view_load_uri(view_, kPageUrl);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

}  // namespace

void run_main_window(GuiApp& app, bool automation) {
    // No arguments reach GTK: the program reads none. The name matches the desktop entry's window class.
    g_set_prgname("voxtrell");
    gtk_init(nullptr, nullptr);
    follow_desktop_colour_scheme();
    // Built after gtk_init, since the constructor creates widgets, and static because the
    // configure handler keeps a pointer to it.
    static MainWindow window(app, automation);
    gtk_main();
    end_process();
}

}  // namespace vx::shell
