/*
 * Carries the shared bridge's texts through a WebKitGTK view. A script message enters at
 * on_message(), goes to handle() with a reply object that keeps the way back open, and its answer
 * waits in the core's queue. The first post into an idle queue schedules a main loop callback,
 * which flushes the batch into deliver(). There events are sent as one script, followed by the
 * replies.
 */
#include "shell/gtk/bridge.hpp"

#include <utility>

#include "shell/gtk/gobject.hpp"
#include "shell/gtk/page_scheme.hpp"

namespace vx::shell {

namespace {

// The signal detail in attach() spells out the same name; the two must change together.
constexpr const char* kChannel = "voxtrell";

// The reply object WebKit keeps open until it is answered, and the context its text is made in.
struct GtkReply final : BridgeCore::Reply {
    GtkReply(ScriptReplyRef r, GObjectRef<JSCContext> c) : reply(std::move(r)), context(std::move(c)) {}
    ScriptReplyRef reply;
    GObjectRef<JSCContext> context;
};

}  // namespace

Bridge::~Bridge() {
    // Order matters: first no new request can come in, then the closed queue schedules nothing
    // more, and last the source that still holds this pointer is removed.
    on_message_.reset();
    close_queue();
    if (flush_source_) g_source_remove(flush_source_);
}

void Bridge::attach(WebKitWebView* view, GtkWindow* window, bool automation) {
    view_ = view;
    host_.emplace(window, view);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    std::string source = page_script(automation);
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    // Connected before the channel is registered, so that a message cannot arrive while nobody
    // listens.
    on_message_.emplace(content, "script-message-with-reply-received::voxtrell", G_CALLBACK(&Bridge::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    std::string text = jsc_value_is_string(message) ? take_string(jsc_value_to_string(message)) : std::string();
    bridge->handle(text, std::make_unique<GtkReply>(ScriptReplyRef::share(reply),
                                                    GObjectRef<JSCContext>::share(jsc_value_get_context(message))));
    // TRUE tells WebKit that the reply will be given, here later from deliver(); the shared
    // references keep it and its context alive until then.
    return TRUE;
}

// Requests are taken only from the app's own page, never from a page it was made to show.
bool Bridge::from_own_page() {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).starts_with("voxtrell://app/");
}

void Bridge::schedule_delivery() {
    flush_source_ = g_idle_add_full(
        kFlushPriority,
        [](gpointer self) -> gboolean {
            auto* bridge = static_cast<Bridge*>(self);
            // Cleared before flush(), not after: once flush() has reset scheduled_, another
            // thread's post may store a new source's id here, which a late clear would lose.
            bridge->flush_source_ = 0;
            bridge->flush();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Bridge::deliver(const std::string& events, std::vector<Outgoing>& replies) {
    // The script and the replies reach the page over one connection in the order sent.
    if (!events.empty() && view_) {
        std::string script = "window.__voxtrellDeliver && window.__voxtrellDeliver(" + events + ");";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    for (auto& item : replies) {
        // The cast holds because on_message() hands the core a GtkReply with each request.
        auto& reply = static_cast<GtkReply&>(*item.reply);
        auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string(reply.context.get(), item.text.c_str()));
        webkit_script_message_reply_return_value(reply.reply.get(), value.get());
    }
}

}  // namespace vx::shell
