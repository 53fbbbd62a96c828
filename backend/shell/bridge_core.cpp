#include "shell/bridge_core.hpp"

#include <utility>

#include "json_util.hpp"

namespace vx::shell {

namespace {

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

}  // namespace

void BridgeCore::handle(const std::string& text, std::unique_ptr<Reply> reply) {
    if (!from_own_page()) {
        reply_later(std::move(reply), std::unexpected(std::string("the shell only answers the app's own page")));
        return;
    }
    // Ordered, so that an emitted payload comes back to the page with its members as sent.
    auto parsed = parse_bounded<ojson>(text);
    ojson& request = parsed.value;
    if (!request.is_object()) {
        reply_later(std::move(reply), std::unexpected(std::string("malformed request to the shell")));
        return;
    }
    std::string kind = string_member(request, "kind");
    if (const auto& deep = parsed.too_deep) {
        const bool in_args = kind == "invoke" && !deep->empty() && (*deep)[0] == "args";
        reply_later(std::move(reply),
                    std::unexpected(in_args ? nesting_error(string_member(request, "command"),
                                                            std::vector<std::string>(deep->begin() + 1, deep->end()))
                                            : std::string("malformed request to the shell: nested too deeply")));
        return;
    }
    if (kind == "invoke") {
        json args = request.contains("args") ? json(request["args"]) : json::object();
        // The reply may come from a task thread; it joins the queue behind that task's events.
        // The handle leaves the callback when it runs, so it is never released on the task's thread;
        // the callback is copyable, so it holds the handle through a shared slot.
        auto slot = std::make_shared<std::unique_ptr<Reply>>(std::move(reply));
        dispatch(app_, string_member(request, "command"), args,
                 [this, slot](Result result) { reply_later(std::move(*slot), result); });
        return;
    }
    std::string op = string_member(request, "op");
    if (kind == "event") {
        reply_later(std::move(reply), handle_event_request(op, request));
        return;
    }
    if (kind != "window") {
        reply_later(std::move(reply), std::unexpected("unknown request `" + kind + "`"));
        return;
    }
    const WindowOp* window_op = find_window_op(op);
    WindowHost* host = window_host();
    if (!window_op || !host) {
        reply_later(std::move(reply), std::unexpected(refusal_text(kind, op)));
        return;
    }
    json args = request.contains("args") ? json(request["args"]) : json::array();
    reply_later(std::move(reply), window_op->handler(*host, args));
}

Result BridgeCore::handle_event_request(std::string_view op, const ojson& request) {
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

void BridgeCore::reply_later(std::unique_ptr<Reply> reply, const Result& result) {
    post(Outgoing{envelope(result), std::move(reply)});
}

void BridgeCore::post_event(std::string_view name, ojson payload) {
    // Serialised here, on the emitter's thread, so that the UI thread only joins texts.
    post(Outgoing{"[" + dump(ojson(std::string(name))) + "," + dump(payload) + "]", nullptr});
}

void BridgeCore::post(Outgoing item) {
    std::lock_guard lock(mutex_);
    // After close the reply handle goes here, on the task's thread; the toolkit has let go of
    // everything it reaches by then.
    if (closed_) return;
    queue_.push_back(std::move(item));
    if (scheduled_) return;
    scheduled_ = true;
    schedule_delivery();
}

void BridgeCore::flush() {
    std::vector<Outgoing> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(queue_);
        scheduled_ = false;
    }
    // Every event queued so far goes out in one batch, ahead of the replies, so the listeners have
    // run before a reply settles its promise.
    std::string events;
    std::vector<Outgoing> replies;
    for (auto& item : items) {
        if (item.reply) {
            replies.push_back(std::move(item));
            continue;
        }
        events += events.empty() ? "[" : ",";
        events += item.text;
    }
    if (!events.empty()) events += "]";
    if (!events.empty() || !replies.empty()) deliver(events, replies);
}

void BridgeCore::close_queue() {
    std::vector<Outgoing> items;
    std::lock_guard lock(mutex_);
    closed_ = true;
    items.swap(queue_);
}

}  // namespace vx::shell
