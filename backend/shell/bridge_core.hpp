#pragma once
// The part of the page bridge every toolkit shares: a request from the page is checked (own page,
// permission set), routed to the dispatcher, the event area or the window operations, and its
// reply joins one ordered queue with the events; the toolkit carries texts in and out.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "shell/window_ops.hpp"

namespace vx::shell {

// Source of the page script: bridge.js called with the window operations of the table and the
// options. `channel` is a script expression for the transport (an object whose postMessage(text)
// returns a Promise of the reply text); empty means WebKit's script message handler.
std::string page_script(bool automation, std::string_view channel = {});

class BridgeCore {
public:
    // How a reply finds its request again; made and released on the UI thread only.
    class Reply {
    public:
        virtual ~Reply() = default;
    };
    struct Outgoing {
        std::string text;              // an event as the page's `[name, payload]`, or the reply envelope
        std::unique_ptr<Reply> reply;  // set for replies
    };

    explicit BridgeCore(AppHandle& app) : app_(app) {}
    virtual ~BridgeCore() = default;
    BridgeCore(const BridgeCore&) = delete;
    BridgeCore& operator=(const BridgeCore&) = delete;

    // UI thread: one request text of the page and the way back to it.
    void handle(const std::string& text, std::unique_ptr<Reply> reply);
    // Any thread, never blocks. Delivered to the page's listeners in the order posted, and before
    // any reply posted after it settles.
    void post_event(std::string_view name, ojson payload);

protected:
    // UI thread, when the toolkit runs the delivery that schedule_delivery() asked for.
    void flush();
    // UI thread, once no task can post any more: drops what is queued; nothing is scheduled after.
    void close_queue();

    // Whether the view shows the app's own page: requests from any other are refused.
    virtual bool from_own_page() = 0;
    virtual WindowHost* window_host() = 0;
    // Any thread, under the queue's lock, once per batch: arrange for flush() on the UI thread.
    virtual void schedule_delivery() = 0;
    // UI thread: `events` is a JSON array of `[name, payload]` (empty when there are none); they
    // must reach the page's listeners before the replies settle.
    virtual void deliver(const std::string& events, std::vector<Outgoing>& replies) = 0;

private:
    Result handle_event_request(std::string_view op, const ojson& request);
    void reply_later(std::unique_ptr<Reply> reply, const Result& result);
    void post(Outgoing item);

    AppHandle& app_;
    std::mutex mutex_;
    std::vector<Outgoing> queue_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace vx::shell
