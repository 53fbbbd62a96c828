/*
 * Writes start-up timings to stderr and echoes page messages, through signal handlers attached to
 * a GTK window and its web view. Each timing handler removes itself after its first report, so
 * later maps or loads print nothing. The handlers have to be connected before the window is shown
 * and the page loads, since an event that has already passed is not reported.
 */
#include "bench_hooks.hpp"

#include <cstdio>
#include <ctime>

namespace vx::bench {

namespace {

void mark(const char* what) {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    // Microseconds and nanoseconds both become seconds, so 2,500,000 us prints as 2.500000.
    std::fprintf(stderr, "voxtrell-bench: %s %.6f %.6f\n", what, double(g_get_monotonic_time()) / 1e6,
                 double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9);
    std::fflush(stderr);
}

}  // namespace

void print_startup_marks(GtkWidget* window, WebKitWebView* view) {
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         mark("map");
                         // The handler is found by its data alone, so another handler connected to
                         // this window with the value 1 would be removed too.
                         g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                              GINT_TO_POINTER(1));
                         // FALSE lets the event go on to other handlers.
                         return FALSE;
                     }),
                     GINT_TO_POINTER(1));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         mark("load-finished");
                         g_signal_handlers_disconnect_matched(v, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                              GINT_TO_POINTER(2));
                     }),
                     GINT_TO_POINTER(2));
}

void add_echo_channel(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::voxtrellEcho",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                         webkit_script_message_reply_return_value(reply, message);
                         return TRUE;
                     }),
                     nullptr);
    // Registered after the handler is connected, so no message arrives without one; the null world
    // name selects the page's own script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "voxtrellEcho", nullptr);
}

void add_bench_hooks(GtkWidget* window, WebKitWebView* view) {
    print_startup_marks(window, view);
    add_echo_channel(view);
}

}  // namespace vx::bench
