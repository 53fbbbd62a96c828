#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "contract.hpp"
#include "support/recording_app.hpp"

namespace vx {
namespace {

struct Point {
    int x = 0;
    int y = 0;
};
// The JSON library finds this by argument-dependent lookup, so it has to stay in the namespace of
// Point. at() throws on a missing key: {"x":2} fills x and then fails on y, and the text of that
// exception becomes the error for argument p.
void from_json(const json& j, Point& p) {
    j.at("x").get_to(p.x);
    j.at("y").get_to(p.y);
}

std::expected<std::string, std::string> echo(AppHandle&, std::string text) { return text; }
std::expected<int, std::string> sum(AppHandle&, Point p) { return p.x + p.y; }
std::expected<std::string, std::string> repeat(AppHandle&, std::string text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}
std::expected<std::string, std::string> greet(AppHandle&, std::string name, std::optional<std::string> title) {
    return title ? *title + " " + name : name;
}
// Registered twice below, async with a prefix and sync without one, to show that an exception
// becomes an error reply on either path.
std::expected<void, std::string> boom(AppHandle&) { throw std::runtime_error("exploded"); }
std::expected<void, std::string> fails(AppHandle&) { return std::unexpected(std::string("plain failure")); }
// Emits 4 * n events, each carrying the thread number and that thread's own counter, so a listener
// can check order per thread. Joining before the return is what puts every event ahead of the
// reply, and it also keeps the captured reference to app valid.
std::expected<std::string, std::string> chatty(AppHandle& app, int n) {
    // Events from several threads, all before the reply.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&app, n, t] {
            for (int i = 0; i < n; ++i) app.emit("tick", ojson::array({t, i}));
        });
    for (auto& th : threads) th.join();
    return "done";
}

// Held shut until a test opens it: the task is still running when its application goes away.
std::atomic<bool> g_gate_open = false;
std::expected<std::string, std::string> gated(AppHandle& app) {
    while (!g_gate_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached while the application is being destroyed, so the application has to accept events
    // until its tasks have ended.
    app.emit("after-gate", nullptr);
    return "through";
}

const std::vector<Command>& table() {
    // Built on the first call and kept until the program ends, so a task that outlives the
    // dispatch() call can still refer to its entry.
    static const std::vector<Command> t = {
        command("echo", Kind::sync, {"text"}, &echo),
        command("sum", Kind::async, {"p"}, &sum),
        command("repeat", Kind::sync, {"text", "times"}, &repeat),
        command("greet", Kind::sync, {"name", "title"}, &greet),
        command("boom", Kind::async, {}, &boom, "thing task failed: "),
        command("boom_sync", Kind::sync, {}, &boom),
        command("fails", Kind::async, {}, &fails),
        command("chatty", Kind::async, {"n"}, &chatty),
        command("gated", Kind::async, {}, &gated),
    };
    return t;
}

// A list rather than a single slot, so that a second reply is seen instead of overwriting the
// first. The mutex guards replies, which a task thread may write while the test thread waits.
struct Outcome {
    std::vector<Result> replies;
    std::mutex m;
    std::condition_variable cv;
};

// Dispatches one command and returns every reply that arrived. It waits up to 10 seconds for the
// first one; if none comes, the list is empty and the caller's size check fails instead of the
// test hanging.
std::vector<Result> call_table(test::RecordingApp& app, std::string_view name, const json& args) {
    auto out = std::make_shared<Outcome>();
    // The callback owns a share of the Outcome, so a reply that comes after this function has
    // returned still writes to live memory.
    dispatch(table(), app, name, args, [out](Result r) {
        std::lock_guard l(out->m);
        out->replies.push_back(std::move(r));
        out->cv.notify_all();
    });
    std::unique_lock l(out->m);
    // The predicate is checked before sleeping, so a sync command that has already replied, and
    // whose notification came before the wait, does not cost the full timeout.
    out->cv.wait_for(l, std::chrono::seconds(10), [&] { return !out->replies.empty(); });
    // Released before the pause, otherwise a second reply would block on the mutex and go
    // unnoticed.
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second reply would show up here
    std::lock_guard l2(out->m);
    return out->replies;
}

// One row of the dispatch table test. With result set the call has to succeed with that value and
// error is not looked at; with std::nullopt it has to fail with error.
struct Case {
    const char* name;
    const char* command;
    json args;
    std::optional<ojson> result;
    std::string error;  // exact text, or a prefix when it ends in '*'
};

class DispatchTable : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchTable, RepliesExactlyOnce) {
    const Case& c = GetParam();
    test::RecordingApp app;
    auto replies = call_table(app, c.command, c.args);
    // Fatal on purpose: with no reply, replies[0] below would read past the end of an empty
    // vector.
    ASSERT_EQ(replies.size(), 1u);
    const Result& r = replies[0];
    if (c.result) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, *c.result);
    } else {
        ASSERT_FALSE(r.has_value());
        if (c.error.ends_with('*'))
            EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
        else
            EXPECT_EQ(r.error(), c.error);
    }
}

// When several arguments are bad, the first in the command's declared order is reported: repeat
// takes text and then times, so {"times":"x"} complains about the missing text, and only with a
// good text does the error move on to times. A missing optional and an explicit null both give an
// empty optional, but a value of the wrong type is still an error. Arguments that are not an
// object behave like an object without the key. Row names become test names, so they have to be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, DispatchTable,
    ::testing::Values(
        Case{"unknown_name", "nope", json::object(), std::nullopt, "Command nope not found"},
        Case{"name_is_case_sensitive", "Echo", {{"text", "a"}}, std::nullopt, "Command Echo not found"},
        Case{"sync_result", "echo", {{"text", "hi"}}, ojson("hi"), ""},
        Case{"extra_member_ignored", "echo", {{"text", "hi"}, {"x", 1}}, ojson("hi"), ""},
        Case{"missing_key", "echo", json::object(), std::nullopt,
             "invalid args `text` for command `echo`: command echo missing required key text"},
        Case{"args_not_an_object", "echo", json::array(), std::nullopt,
             "invalid args `text` for command `echo`: command echo missing required key text"},
        Case{"wrong_type", "echo", {{"text", 5}}, std::nullopt,
             "invalid args `text` for command `echo`: [json.exception.type_error.302] type must be string, but is number"},
        Case{"arguments_in_their_order", "repeat", {{"times", 3}, {"text", "ab"}}, ojson("ababab"), ""},
        Case{"first_of_two_bad_reported", "repeat", {{"times", "x"}}, std::nullopt,
             "invalid args `text` for command `repeat`: command repeat missing required key text"},
        Case{"second_bad_after_a_good_first", "repeat", {{"text", "ab"}, {"times", "x"}}, std::nullopt,
             "invalid args `times` for command `repeat`: [json.exception.type_error.302] type must be number, but is string"},
        Case{"optional_left_out", "greet", {{"name", "Ada"}}, ojson("Ada"), ""},
        Case{"optional_null", "greet", {{"name", "Ada"}, {"title", nullptr}}, ojson("Ada"), ""},
        Case{"optional_given", "greet", {{"name", "Ada"}, {"title", "Dr."}}, ojson("Dr. Ada"), ""},
        Case{"optional_mistyped", "greet", {{"name", "Ada"}, {"title", 3}}, std::nullopt,
             "invalid args `title` for command `greet`: [json.exception.type_error.302] type must be string, but is number"},
        Case{"async_record", "sum", {{"p", {{"x", 2}, {"y", 3}}}}, ojson(5), ""},
        Case{"member_missing_inside_record", "sum", {{"p", {{"x", 2}}}}, std::nullopt,
             "invalid args `p` for command `sum`: [json.exception.out_of_range.403] key 'y' not found"},
        Case{"async_body_error", "fails", json::object(), std::nullopt, "plain failure"},
        Case{"async_task_throws", "boom", json::object(), std::nullopt, "thing task failed: exploded"},
        Case{"sync_body_throws", "boom_sync", json::object(), std::nullopt, "exploded"}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// With n = 500 the four threads of chatty emit 2000 events. Their interleaving is free; what is
// fixed is the order within each thread and that all of them are recorded before the reply.
TEST(Dispatcher, EventsFromSeveralThreadsKeepPerThreadOrderAndPrecedeTheReply) {
    test::RecordingApp app;
    std::atomic<std::size_t> events_at_reply{0};
    auto out = std::make_shared<Outcome>();
    dispatch(table(), app, "chatty", {{"n", 500}}, [&, out](Result r) {
        // Counted inside the callback, at the moment of the reply. Counting after the wait would
        // also accept events that arrived late.
        events_at_reply = app.events().size();
        std::lock_guard l(out->m);
        out->replies.push_back(std::move(r));
        out->cv.notify_all();
    });
    std::unique_lock l(out->m);
    ASSERT_TRUE(out->cv.wait_for(l, std::chrono::seconds(10), [&] { return !out->replies.empty(); }));
    EXPECT_EQ(events_at_reply.load(), 2000u);
    // next[t] is the counter expected in the next event of thread t. Events (0,0), (2,0), (0,1)
    // pass in that order, while (0,1) before (0,0) fails at once.
    std::vector<int> next(4, 0);
    for (const auto& e : app.events()) {
        int t = e.payload[0], i = e.payload[1];
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
}

TEST(Dispatcher, AnApplicationGoingAwayWaitsForItsTasksAndTheirReplies) {
    // The flag and the thread are declared outside the block so that they outlive the application:
    // the reply writes the flag during its destruction, and the thread is joined after it.
    std::atomic<bool> replied = false;
    std::thread opener;
    {
        test::RecordingApp app;
        // gated spins until the gate opens, about 50 ms after the opener starts. The block ends
        // well before that, so the destructor of app has to wait for the task. If it returned
        // early, replied would still be false at the check below.
        dispatch(table(), app, "gated", json::object(), [&](Result r) { replied = r.has_value(); });
        // Opened only while the application is already being destroyed.
        opener = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            g_gate_open = true;
        });
    }
    EXPECT_TRUE(replied);
    // The check above is non-fatal, so this join is reached even when it fails; destroying a
    // thread that is still joinable would end the whole program.
    opener.join();
}

// Four outer tasks each start one inner task, which makes 8 increments. An inner task can be added
// while join_all() is already waiting, so joining just the threads known at the start would return
// with fewer. The lambdas refer to locals of the test, which is why everything has to end before
// it does.
TEST(TaskGroup, JoinAllWaitsForTasksStartedByTasks) {
    platform::TaskGroup group;
    std::atomic<int> done = 0;
    for (int i = 0; i < 4; ++i)
        group.run([&] {
            group.run([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++done;
            });
            ++done;
        });
    group.join_all();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(group.size(), 0u);
}

// Each round waits until its task has counted itself, so the earlier threads are finished or about
// to finish when the next run() comes. A thread may have counted but not quite ended, so the limit
// leaves slack: fewer than 50 of 200 may still be held.
TEST(TaskGroup, EndedTasksAreJoinedWhenTheNextOneStarts) {
    platform::TaskGroup group;
    std::atomic<int> done = 0;
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) {
        group.run([&] { ++done; });
        while (done.load() <= i) std::this_thread::yield();
    }
    // Without reaping the group would hold every thread it ever started.
    EXPECT_LT(group.size(), std::size_t(kTasks / 4));
    group.join_all();
}

TEST(Dispatcher, TheProgramTableHoldsExactlyTheListedCommands) {
    std::vector<std::string> names;
    for (const auto& c : command_table()) names.emplace_back(c.name);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"add_model", "answer_close", "cancel_download", "cancel_file", "cancel_transcribe", "check_update", "choose_save_path", "delete_model", "detect_env", "discard_interrupted", "discard_recovery", "download_model", "enqueue", "expand_inputs", "export_transcript", "install_update", "interrupted_batch", "list_catalogue", "list_history", "load_settings", "open_transcript", "open_url", "pause_transcribe", "pick_files", "pick_folder", "remove_history", "resume_interrupted", "resume_transcribe", "reveal", "save_recovery", "save_settings", "save_transcript", "stop_watching", "transcribe", "watch_folder", "watch_status"}));
}

TEST(Dispatcher, TheProgramTableHoldsTheSharedCommandNamesInOrder) {
    std::vector<std::string_view> names;
    for (const auto& c : command_table())
        names.push_back(c.name);
    EXPECT_EQ(names, std::vector<std::string_view>(contract::kCommands.begin(), contract::kCommands.end()));
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so
// the callers check for that first and report a missing file rather than a wrong one.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The headings of one "## " section of docs/bridge.md: "### `name`" gives name.
std::vector<std::string> headings(const std::string& doc, std::string_view section) {
    std::vector<std::string> out;
    std::istringstream in(doc);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // A "## " line switches the section on or off, so reading stops counting at the next
        // section. "### " lines do not match here because their third character is '#', not a
        // space. For "### `echo`", 10 characters long, substr(5, 4) gives echo.
        if (line.starts_with("## ")) inside = line == "## " + std::string(section);
        else if (inside && line.starts_with("### `") && line.ends_with("`"))
            out.push_back(line.substr(5, line.size() - 6));
    }
    return out;
}

// The reference cannot drift from the program: a command or event added, renamed or dropped
// changes the list the page calls and hears.
TEST(Contract, TheBridgeReferenceNamesEveryCommandAndEvent) {
    const std::string doc = read_text(std::filesystem::path(VOXTRELL_SOURCE_DIR) / "docs/bridge.md");
    ASSERT_FALSE(doc.empty());
    std::vector<std::string> commands;
    for (const auto& c : command_table())
        commands.emplace_back(c.name);
    EXPECT_EQ(headings(doc, "Commands"), commands);
    std::vector<std::string> events;
    // Event headings in the reference have double quotes inside the backticks, and headings()
    // leaves them in, so the expected names are quoted as well.
    for (auto e : contract::kEvents)
        events.push_back("\"" + std::string(e) + "\"");
    EXPECT_EQ(headings(doc, "Events"), events);
}

// The page's copy is generated from the header: names, numbers, fractions, and lists as arrays.
TEST(Contract, ThePagesCopyExportsTheHeadersValues) {
    const std::string js = read_text(VOXTRELL_CONTRACT_JS);
    ASSERT_FALSE(js.empty()) << VOXTRELL_CONTRACT_JS;
    auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
    std::string commands, events;
    for (auto c : contract::kCommands)
        commands += (commands.empty() ? "" : ", ") + quoted(c);
    for (auto e : contract::kEvents)
        events += (events.empty() ? "" : ", ") + quoted(e);
    const std::vector<std::string> lines = {
        "export const kEventProgress = " + quoted(contract::kEventProgress) + ";",
        "export const kCommandTranscribe = " + quoted(contract::kCommandTranscribe) + ";",
        "export const kStatusCancelled = " + quoted(contract::kStatusCancelled) + ";",
        "export const kMaxThreads = " + std::to_string(contract::kMaxThreads) + ";",
        "export const kEngineShare = 0.89;",
        "export const kPercentEngineEnd = 99;",
        "export const kDefaultModel = " + quoted(contract::kDefaultModel) + ";",
        // Texts past ASCII ("Models…") and with a semicolon come through whole.
        "export const kVadMissing = " + quoted(contract::kVadMissing) + ";",
        "export const kModelDoesNotTranslate = " + quoted(contract::kModelDoesNotTranslate) + ";",
        "export const kMaxLineChars = " + std::to_string(contract::kMaxLineChars) + ";",
        "export const kCommands = Object.freeze([" + commands + "]);",
        "export const kEvents = Object.freeze([" + events + "]);",
    };
    for (const auto& line : lines)
        EXPECT_NE(js.find("\n" + line + "\n"), std::string::npos) << line;
    // Includes, comments and the C++-only checks stay out.
    EXPECT_EQ(js.find("#include"), std::string::npos);
    EXPECT_EQ(js.find("static_assert"), std::string::npos);
    EXPECT_EQ(js.find("namespace"), std::string::npos);
}

}  // namespace
}  // namespace vx
