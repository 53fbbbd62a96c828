#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "contract.hpp"
#include "platform/desktop_session.hpp"
#include "transcription/batch.hpp"
#include "shell/gtk/desktop_theme.hpp"
#include "shell/gtk/file_drop.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/gui_app.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/window_ops.hpp"

extern "C" GResource* voxtrell_icons_get_resource(void);

namespace vx::shell {

namespace {

constexpr const char* kTitle = "Voxtrell — Local Transcription";
constexpr int kWidth = 1000;
constexpr int kHeight = 740;
constexpr int kMinWidth = 820;
constexpr int kMinHeight = 600;

std::vector<GObjectRef<GdkPixbuf>> window_icons() {
    std::vector<GObjectRef<GdkPixbuf>> icons;
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
        std::string path = std::string("/com/voxtrell/desktop/icons/") + name;
        auto stream = GObjectRef<GInputStream>::adopt(
            g_resource_open_stream(voxtrell_icons_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
        if (!stream) continue;
        if (auto pixbuf = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr)))
            icons.push_back(std::move(pixbuf));
    }
    return icons;
}

// The page stays where it is: links and drops never navigate it away from its own origin.
gboolean keep_page_in_place(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri.starts_with("voxtrell://app/") || uri == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page zooms only by its own keys (Ctrl + plus / minus / 0, through window.setZoom): Ctrl+wheel
// is taken before the view sees it, and WebKitGTK itself binds no zoom keys.
gboolean refuse_zoom(GtkWidget*, GdkEventScroll* e, gpointer) { return (e->state & GDK_CONTROL_MASK) != 0; }

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

// Hands the view to a WebDriver session; both handlers hang on the view, so they go with it.
void offer_view_to_automation(WebKitWebContext* context, WebKitWebView* view) {
    g_signal_connect_object(context, "automation-started",
                            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer v) {
                                g_signal_connect_object(session, "create-web-view", G_CALLBACK(&automation_view),
                                                        G_OBJECT(v), GConnectFlags(0));
                            }),
                            view, GConnectFlags(0));
}

void set_window_icons(GtkWindow* window) {
    auto icons = window_icons();
    if (icons.empty()) return;
    platform::GListPtr list;
    for (auto& icon : icons) list.reset(g_list_append(list.release(), icon.get()));
    gtk_window_set_icon_list(window, list.get());  // takes its own references
}

class MainWindow final {
public:
    MainWindow(GuiApp& app, bool automation, WindowHook hook);
    ~MainWindow() {
        if (close_timer_) g_source_remove(close_timer_);
    }

private:
    void create_view(bool automation);
    void create_window();
    void connect_window(WindowHook hook);
    void show_page();
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    void answer_close(bool close);
    void tell_batch_ended(const std::string& text);

    GuiApp& app_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int last_width_ = -1;
    int last_height_ = -1;
    guint close_timer_ = 0;                  // while the page has not answered a close from outside
    std::vector<SignalConnection> signals_;  // handlers that reach this object; last, so they go first
};

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto& m = *static_cast<MainWindow*>(self);
    int w = 0, h = 0;
    gtk_window_get_size(m.window_, &w, &h);
    if (w != m.last_width_ || h != m.last_height_) {
        m.last_width_ = w;
        m.last_height_ = h;
        m.app_.bridge().post_event("voxtrell://resize", {{"width", w}, {"height", h}});
    }
    return FALSE;
}

// A close from the window manager may lose unsaved corrections: the page is asked first, and has
// kCloseAnswerMs to answer (answer_close) before the window closes all the same.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto& m = *static_cast<MainWindow*>(self);
    if (m.close_timer_) return TRUE;  // already asked; its answer or the time limit decides
    m.app_.bridge().post_event(contract::kEventCloseRequested, nullptr);
    m.close_timer_ = g_timeout_add(
        guint(contract::kCloseAnswerMs), [](gpointer) -> gboolean { end_process(); }, nullptr);
    return TRUE;
}

void MainWindow::answer_close(bool close) {
    if (close) end_process();
    // The page asks the person now, who may take as long as they like.
    if (close_timer_) g_source_remove(close_timer_);
    close_timer_ = 0;
}

MainWindow::MainWindow(GuiApp& app, bool automation, WindowHook hook) : app_(app) {
    create_view(automation);
    create_window();
    // The script and the channel are in place before the page starts loading.
    app_.bridge().attach(view_, window_, automation);
    connect_window(hook);
    show_page();
}

void MainWindow::create_view(bool automation) {
    // Ephemeral: the program keeps no state of its own between starts.
    auto context = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    register_page_scheme(context.get());
    if (automation) webkit_web_context_set_automation_allowed(context.get(), TRUE);
    // One page, loaded once from memory: the caches for browsing back and forth only hold memory.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The page draws a form and a few short transitions: software drawing shows it the same, and
    // saves the GL context and compositing buffers (about two thirds of the web process's own memory).
    auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                         content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                         gboolean(automation), nullptr));
    if (automation) offer_view_to_automation(context.get(), view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&keep_page_in_place), nullptr);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(&refuse_zoom), nullptr);
    handle_file_drops(GTK_WIDGET(view_), app_.bridge());
}

void MainWindow::create_window() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, kTitle);
    gtk_window_set_default_size(window_, kWidth, kHeight);
    GdkGeometry limits{};
    limits.min_width = kMinWidth;
    limits.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    set_window_icons(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

// Someone who is looking sees the results; someone who is not hears of the end, and a click on the
// note brings the window forward.
void MainWindow::tell_batch_ended(const std::string& text) {
    if (gtk_window_is_active(window_)) return;
    platform::notify(std::string(contract::kBatchEndedTitle), text,
                     [this] { gtk_window_present_with_time(window_, GDK_CURRENT_TIME); });
}

void MainWindow::connect_window(WindowHook hook) {
    signals_.emplace_back(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
    app_.on_close_answer([this](bool close) { answer_close(close); });
    // The window lives as long as the process (it is static), so the idle may reach it.
    app_.on_batch_ended([this](const BatchTally& tally) {
        struct Ended {
            MainWindow* window;
            std::string text;
        };
        g_idle_add(
            +[](gpointer p) -> gboolean {
                std::unique_ptr<Ended> ended(static_cast<Ended*>(p));
                ended->window->tell_batch_ended(ended->text);
                return G_SOURCE_REMOVE;
            },
            new Ended{this, tally_text(tally)});
    });
    signals_.emplace_back(window_, "configure-event", G_CALLBACK(&MainWindow::on_configure), this);
    if (hook) hook(GTK_WIDGET(window_), view_);
}

void MainWindow::show_page() {
    webkit_web_view_load_uri(view_, kPageUrl);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

}  // namespace

void run_main_window(GuiApp& app, bool automation, WindowHook hook) {
    // No arguments reach GTK: the program reads none. The name matches the desktop entry's window class.
    g_set_prgname("voxtrell");
    gtk_init(nullptr, nullptr);
    follow_desktop_colour_scheme();
    static MainWindow window(app, automation, hook);
    gtk_main();
    end_process();
}

}  // namespace vx::shell
