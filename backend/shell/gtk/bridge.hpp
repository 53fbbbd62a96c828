#pragma once
// The page bridge: the global object `window.voxtrell` injected at document start, the message
// channel that carries the page's requests, and the ordered road of replies and events back.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "commands.hpp"
#include "shell/gtk/gobject.hpp"

namespace vx::shell {

// Source of the user script; the page object's window operations are those of the window-ops table.
// With `automation`, the page learns that it may expose its test hooks.
std::string page_script(bool automation);

class Bridge {
public:
    explicit Bridge(AppHandle& app) : app_(app) {}
    // On the UI thread, once no task can post any more: drops the pending delivery and the channel.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Installs the script and the message channel in the view's content manager; the page's window
    // operations act on `window`.
    void attach(WebKitWebView* view, GtkWindow* window, bool automation);
    // Any thread, never blocks. Delivered to the page's listeners in the order posted, and before
    // any reply posted after it settles.
    void post_event(std::string_view name, ojson payload);

private:
    // After input, layout and redraw: under a flood the window stays live and batches grow.
    static constexpr int kFlushPriority = GDK_PRIORITY_REDRAW + 10;

    // Made on any thread; the handles are set only for replies, which are made and released on the UI thread.
    struct Outgoing {
        Outgoing(std::string t, ScriptReplyRef r = {}, GObjectRef<JSCContext> c = {})
            : text(std::move(t)), reply(std::move(r)), context(std::move(c)) {}
        Outgoing(Outgoing&&) = default;
        Outgoing& operator=(Outgoing&&) = default;
        Outgoing(const Outgoing&) = delete;
        Outgoing& operator=(const Outgoing&) = delete;

        std::string text;  // an event as the page's `[name, payload]`, or the reply envelope
        ScriptReplyRef reply;
        GObjectRef<JSCContext> context;
    };

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    void handle(const std::string& text, ScriptReplyRef reply, GObjectRef<JSCContext> context);
    Result handle_event_request(std::string_view op, const ojson& request);
    void post(Outgoing item);
    void flush();
    void reply_later(ScriptReplyRef reply, GObjectRef<JSCContext> context, const Result& result);

    AppHandle& app_;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    std::mutex mutex_;
    std::deque<Outgoing> queue_;
    guint flush_source_ = 0;  // the scheduled delivery, 0 when none
    std::optional<SignalConnection> on_message_;
};

}  // namespace vx::shell
