#include "shell/gtk/bridge.hpp"

#include <utility>

#include "json_util.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/window_ops.hpp"

namespace vx::shell {

namespace {

constexpr const char* kChannel = "voxtrell";

std::string dump(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string envelope(const Result& result) {
    ojson answer;
    answer["ok"] = result.has_value();
    if (result) answer["value"] = *result;
    else answer["error"] = result.error();
    return dump(answer);
}

std::string string_member(const ojson& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Requests are taken only from the app's own page, never from a page it was made to show.
bool from_own_page(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && std::string_view(uri).starts_with("voxtrell://app/");
}

}  // namespace

Bridge::~Bridge() {
    on_message_.reset();
    std::lock_guard lock(mutex_);
    if (flush_source_) g_source_remove(flush_source_);
}

void Bridge::attach(WebKitWebView* view, GtkWindow* window, bool automation) {
    view_ = view;
    window_ = window;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    std::string source = page_script(automation);
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    on_message_.emplace(content, "script-message-with-reply-received::voxtrell", G_CALLBACK(&Bridge::on_message),
                        this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    std::string text = jsc_value_is_string(message) ? take_string(jsc_value_to_string(message)) : std::string();
    bridge->handle(text, ScriptReplyRef::share(reply), GObjectRef<JSCContext>::share(jsc_value_get_context(message)));
    return TRUE;
}

void Bridge::handle(const std::string& text, ScriptReplyRef reply, GObjectRef<JSCContext> context) {
    if (!from_own_page(view_)) {
        reply_later(std::move(reply), std::move(context), std::unexpected(std::string("the shell only answers the app's own page")));
        return;
    }
    // Ordered, so that an emitted payload comes back to the page with its members as sent.
    auto parsed = parse_bounded<ojson>(text);
    ojson& request = parsed.value;
    if (!request.is_object()) {
        reply_later(std::move(reply), std::move(context), std::unexpected(std::string("malformed request to the shell")));
        return;
    }
    std::string kind = string_member(request, "kind");
    if (const auto& deep = parsed.too_deep) {
        const bool in_args = kind == "invoke" && !deep->empty() && (*deep)[0] == "args";
        reply_later(reply, context,
                    std::unexpected(in_args ? nesting_error(string_member(request, "command"),
                                                            std::vector<std::string>(deep->begin() + 1, deep->end()))
                                            : std::string("malformed request to the shell: nested too deeply")));
        return;
    }
    if (kind == "invoke") {
        json args = request.contains("args") ? json(request["args"]) : json::object();
        // The reply may come from a task thread; it joins the queue behind that task's events.
        // The handles leave the callback when it runs, so none is released on the task's thread.
        dispatch(app_, string_member(request, "command"), args,
                 [this, reply = std::move(reply), context = std::move(context)](Result result) mutable {
                     reply_later(std::move(reply), std::move(context), result);
                 });
        return;
    }
    std::string op = string_member(request, "op");
    if (kind == "event") {
        reply_later(std::move(reply), std::move(context), handle_event_request(op, request));
        return;
    }
    if (kind != "window") {
        reply_later(std::move(reply), std::move(context), std::unexpected("unknown request `" + kind + "`"));
        return;
    }
    const WindowOp* window_op = find_window_op(op);
    if (!window_op) {
        reply_later(std::move(reply), std::move(context), std::unexpected(refusal_text(kind, op)));
        return;
    }
    json args = request.contains("args") ? json(request["args"]) : json::array();
    reply_later(std::move(reply), std::move(context), window_op->handler(WindowTarget{window_, view_}, args));
}

Result Bridge::handle_event_request(std::string_view op, const ojson& request) {
    // Listeners live in the page; the shell only vouches that listening is allowed.
    if (op == "listen" || op == "unlisten") return ojson(nullptr);
    if (op != "emit" && op != "emitTo") return std::unexpected(refusal_text("event", op));
    std::string event = string_member(request, "event");
    if (event.empty()) return std::unexpected(std::string(op) + " needs an event name");
    if (op == "emitTo" && string_member(request, "target") != "main") return ojson(nullptr);
    ojson payload = request.contains("payload") ? request["payload"] : ojson(nullptr);
    post_event(event, std::move(payload));
    return ojson(nullptr);
}

void Bridge::reply_later(ScriptReplyRef reply, GObjectRef<JSCContext> context, const Result& result) {
    post(Outgoing(envelope(result), std::move(reply), std::move(context)));
}

void Bridge::post_event(std::string_view name, ojson payload) {
    // Serialised here, on the emitter's thread, so that the UI thread only joins texts.
    post(Outgoing("[" + dump(ojson(std::string(name))) + "," + dump(payload) + "]"));
}

void Bridge::post(Outgoing item) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    if (flush_source_) return;
    flush_source_ = g_idle_add_full(
        kFlushPriority,
        [](gpointer self) -> gboolean {
            static_cast<Bridge*>(self)->flush();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Bridge::flush() {
    std::deque<Outgoing> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(queue_);
        flush_source_ = 0;
    }
    // Every event queued so far goes in one script, sent before any reply: the script and the
    // replies reach the page over one connection in the order sent, so the listeners have run
    // before a reply settles its promise.
    std::string script = "window.__voxtrellDeliver && window.__voxtrellDeliver([";
    std::size_t events = 0;
    for (const auto& item : items) {
        if (item.reply) continue;
        if (events++) script += ",";
        script += item.text;
    }
    script += "]);";
    if (events && view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    for (auto& item : items) {
        if (!item.reply) continue;
        auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string(item.context.get(), item.text.c_str()));
        webkit_script_message_reply_return_value(item.reply.get(), value.get());
    }
}

}  // namespace vx::shell
