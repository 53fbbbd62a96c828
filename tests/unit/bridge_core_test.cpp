// The bridge's shared routing as every toolkit's shell uses it: requests checked and routed, and
// what goes back to the page batched with events ahead of replies.
#include <gtest/gtest.h>

#include "shell/bridge_core.hpp"
#include "support/recording_app.hpp"

namespace vx::shell {
namespace {

// Stands in for a toolkit's window. Minimize, close and dragging leave their name in calls, in the
// order made; toggling and zooming change a field instead and add no entry.
struct RecordingWindow final : WindowHost {
    bool is_maximized() override { return maximized; }
    void minimize() override { calls.push_back("minimize"); }
    void toggle_maximize() override { maximized = !maximized; }
    void close() override { calls.push_back("close"); }
    void start_dragging() override { calls.push_back("startDragging"); }
    void set_zoom(double level) override { zoom = level; }
    std::string theme() override { return "dark"; }
    std::vector<std::string> calls;
    bool maximized = false;
    double zoom = 1;
};

// Carries a number through the bridge, so that deliver() can tell which request an answer belongs
// to.
struct NumberedReply final : BridgeCore::Reply {
    explicit NumberedReply(int n) : id(n) {}
    int id;
};

// Delivers on demand, as a toolkit's main loop would, and keeps what reached the page.
class TestBridge final : public BridgeCore {
public:
    explicit TestBridge(AppHandle& app) : BridgeCore(app) {}
    // Closed while this is still a TestBridge: once the base destructor runs, virtual calls such
    // as schedule_delivery() no longer reach the overrides below.
    ~TestBridge() override { close_queue(); }
    void run_delivery() { flush(); }

    bool own_page = true;
    RecordingWindow window;
    int scheduled = 0;
    std::vector<std::string> events;                   // one JSON array per delivery
    std::vector<std::pair<int, std::string>> replies;  // request number, envelope
    std::vector<std::string> order;                    // "events" or "reply" per item reached

private:
    bool from_own_page() override { return own_page; }
    WindowHost* window_host() override { return &window; }
    // Only counts. Nothing is delivered until the test calls run_delivery(), which lets it queue
    // several items first.
    void schedule_delivery() override { ++scheduled; }
    void deliver(const std::string& batch, std::vector<Outgoing>& items) override {
        // The batch is empty when replies go out with no event waiting; such a delivery must leave
        // no entry in events.
        if (!batch.empty()) {
            events.push_back(batch);
            order.push_back("events");
        }
        for (auto& item : items) {
            // The cast is unchecked, so every reply passed to handle() here has to be a
            // NumberedReply.
            replies.emplace_back(static_cast<NumberedReply&>(*item.reply).id, item.text);
            order.push_back("reply");
        }
    }
};

TEST(BridgeCore, RequestsAreCheckedAndRouted) {
    // One request and its outcome: own_page is what from_own_page() answers, envelope what the
    // reply must parse to, and window_calls what the window must have recorded.
    struct Case {
        const char* name;
        const char* request;
        bool own_page;
        ojson envelope;
        std::vector<std::string> window_calls;
    };
    // WindowOperationActs and OtherPageIsRefused send the same request and differ only in
    // own_page. With false the reply is an error and window_calls is empty, so the refusal has to
    // come before the window is touched.
    const Case cases[] = {
        {"CommandReachesTheDispatcher",
         R"({"kind":"invoke","command":"pick_files","args":{}})",
         true,
         {{"ok", true}, {"value", {"/media/a.wav"}}},
         {}},
        {"UnknownCommandIsAnError",
         R"({"kind":"invoke","command":"set_title","args":{}})",
         true,
         {{"ok", false}, {"error", "Command set_title not found"}},
         {}},
        {"WindowOperationActs",
         R"({"kind":"window","op":"minimize","args":[]})",
         true,
         {{"ok", true}, {"value", nullptr}},
         {"minimize"}},
        {"ZoomOutsideItsLimitsIsRefused",
         R"({"kind":"window","op":"setZoom","args":[9]})",
         true,
         {{"ok", false}, {"error", "window.setZoom: the level must lie between 0.5 and 3"}},
         {}},
        {"OperationOutsideTheTable",
         R"({"kind":"window","op":"setTitle","args":["x"]})",
         true,
         {{"ok", false}, {"error", "window.setTitle not allowed: it is outside the page's permission set"}},
         {}},
        {"OtherPageIsRefused",
         R"({"kind":"window","op":"minimize","args":[]})",
         false,
         {{"ok", false}, {"error", "the shell only answers the app's own page"}},
         {}},
        {"Malformed", R"([1,2])", true, {{"ok", false}, {"error", "malformed request to the shell"}}, {}},
        {"UnknownKind", R"({"kind":"fs","op":"read"})", true, {{"ok", false}, {"error", "unknown request `fs`"}}, {}},
        {"Listening",
         R"({"kind":"event","op":"listen","event":"vx-progress"})",
         true,
         {{"ok", true}, {"value", nullptr}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingApp app;
        // The file the dialog will "choose"; it comes back as the value of the pick_files row.
        app.dialog.answer = {"/media/a.wav"};
        // A new app and bridge for each row, so no calls or replies carry over. The app is
        // declared first and therefore outlives the bridge built on it.
        TestBridge bridge(app);
        bridge.own_page = c.own_page;
        // The 7 has no meaning of its own; finding it again below shows that the reply handed in
        // here is the one that was answered.
        bridge.handle(c.request, std::make_unique<NumberedReply>(7));
        bridge.run_delivery();
        ASSERT_EQ(bridge.replies.size(), 1u);
        EXPECT_EQ(bridge.replies[0].first, 7);
        // Compared as parsed JSON, so spacing in the text does not matter.
        EXPECT_EQ(ojson::parse(bridge.replies[0].second), c.envelope);
        EXPECT_EQ(bridge.window.calls, c.window_calls);
    }
}

// Two events are posted around a request that emits a third. The emitted one has to keep its place
// between 5 and 6 percent, and the last one, though posted after the request, still travels in the
// same batch ahead of the reply.
TEST(BridgeCore, EventsQueuedBeforeAReplyReachThePageFirstInOneBatch) {
    test::RecordingApp app;
    TestBridge bridge(app);
    bridge.post_event("vx-progress", ojson{{"percent", 5}});
    bridge.handle(R"({"kind":"event","op":"emit","event":"note","payload":{"b":1,"a":2}})",
                  std::make_unique<NumberedReply>(1));
    bridge.post_event("vx-progress", ojson{{"percent", 6}});
    EXPECT_EQ(bridge.scheduled, 1);  // one delivery for the whole batch
    bridge.run_delivery();
    ASSERT_EQ(bridge.events.size(), 1u);
    // The page's own emit comes back with its members in the order sent.
    EXPECT_EQ(bridge.events[0],
              R"([["vx-progress",{"percent":5}],["note",{"b":1,"a":2}],["vx-progress",{"percent":6}]])");
    EXPECT_EQ(bridge.order, (std::vector<std::string>{"events", "reply"}));
    bridge.run_delivery();  // nothing new: nothing delivered
    EXPECT_EQ(bridge.order.size(), 2u);
    // The first delivery must leave the bridge ready to schedule again. This event finds an empty
    // queue and asks for a new delivery, taking the count from 1 to 2; otherwise events after the
    // first batch would stay queued.
    bridge.post_event("later", nullptr);
    EXPECT_EQ(bridge.scheduled, 2);
}

}  // namespace
}  // namespace vx::shell
