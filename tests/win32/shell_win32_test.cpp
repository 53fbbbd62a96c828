// The real voxtrell.exe window on Windows, driven through the stand-in WebView2 runtime
// (tests/fakes/webview2_runtime.cpp): what the shell asks of the runtime, and how it answers the
// page's requests, resource loads, navigations, drops and window operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "contract.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/win32_text.hpp"
#include "stand_in_tray.hpp"
#include "support/temp_dir.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The .invalid domain is reserved and never resolves, so content for this origin can only come
// from the shell answering the request itself.
constexpr const char* kOrigin = "https://voxtrell.invalid";

struct WindowRun {
    std::optional<int> exit_code;
    std::string err;
    std::vector<json> log;

    // Log entries that carry `key`, in order.
    std::vector<json> with(const char* key) const {
        // Copies the entries, so callers can index the result freely. It is empty when the key
        // never occurs.
        std::vector<json> out;
        for (const auto& e : log)
            if (e.contains(key)) out.push_back(e);
        return out;
    }
    // The one posted batch whose replies answer request `id`, and the reply's envelope.
    std::optional<json> reply(int id) const {
        for (const auto& e : with("posted"))
            for (const auto& r : e["posted"]["replies"])
                if (r[0] == id) return json::parse(r[1].get<std::string>());
        return std::nullopt;
    }
    // The first logged answer for exactly this address, query included, or null if it was never
    // requested.
    json response(const std::string& uri) const {
        for (const auto& e : with("request"))
            if (e["request"] == uri) return e["response"];
        return nullptr;
    }
};

// Starts voxtrell.exe with `runtime` as its WebView2 runtime and `page` as what the page does.
WindowRun run_window(const test::TempDir& dir, const fs::path& runtime, const json& page,
                     const std::map<std::string, std::string>& env = {}) {
    dir.write("page.json", page.dump());
    platform::ProcessSpec spec;
    spec.program = VOXTRELL_EXE;
    spec.capture_stderr = true;
    spec.null_stdin = true;
    spec.env_overrides = {
        {"VOXTRELL_WEBVIEW2_RUNTIME", runtime.string()},
        {"VOXTRELL_FAKE_WEBVIEW_LOG", (dir / "log.jsonl").string()},
        {"VOXTRELL_FAKE_WEBVIEW_SCRIPT", (dir / "page.json").string()},
        {"VOXTRELL_NO_MESSAGE_BOX", "1"},
        {"APPDATA", (dir / "appdata").string()},
    };
    spec.env_overrides.insert(env.begin(), env.end());
    auto child = platform::spawn(spec);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    WindowRun run;
    if (!child) return run;
    // A shell that never ends is a failure, not a hung test.
    std::atomic<bool> done = false;
    std::thread watchdog([&, stop = child->stop_handle()] {
        for (int i = 0; i < 1200 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) stop.stop();
    });
    run.err = platform::PipeReader(child->take_stderr()).read_to_end();
    run.exit_code = child->wait();
    done = true;
    watchdog.join();
    std::ifstream in(dir / "log.jsonl");
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) run.log.push_back(json::parse(line));
    return run;
}

fs::path stand_in_runtime() { return fs::path(VOXTRELL_FAKES_DIR) / "webview2"; }

// The wire form of a page request: id, one space, then the JSON body, as in `4
// {"kind":"window",...}`. The same id returns in the reply.
std::string request(int id, const json& body) { return std::to_string(id) + " " + body.dump(); }

json window_op(const char* op, json args = json::array()) {
    return {{"kind", "window"}, {"op", op}, {"args", std::move(args)}};
}

json answer_close(bool close) {
    return {{"kind", "invoke"}, {"command", "answer_close"}, {"args", {{"close", close}}}};
}

// Whether the page was told of a close from outside its window.
bool close_requested(const WindowRun& run) {
    for (const auto& e : run.with("posted"))
        for (const auto& ev : e["posted"]["events"])
            if (ev[0] == "vx-close-requested") return true;
    return false;
}

TEST(Win32Shell, ThePageIsServedAndItsRequestsAnsweredThroughTheRuntime) {
    test::TempDir dir;
    const std::string page = std::string(kOrigin) + "/index.html";
    json steps = json::array({
        {{"request", std::string(kOrigin) + "/styles.css"}},
        {{"request", std::string(kOrigin) + "/main.js?v=1"}},
        {{"request", std::string(kOrigin) + "/secret.txt"}},
        {{"post", request(1, {{"kind", "invoke"}, {"command", "list_catalogue"}, {"args", json::object()}})}},
        {{"wait_posted", "[1,"}},
        {{"post",
          request(2, {{"kind", "event"}, {"op", "emit"}, {"event", "hello"}, {"payload", {{"b", 1}, {"a", 2}}}})}},
        {{"wait_posted", "[2,"}},
        {{"post", request(3, window_op("minimize"))}, {"source", "https://elsewhere.example/"}},
        {{"wait_posted", "[3,"}},
        {{"post", request(4, window_op("setTitle", {"x"}))}},
        {{"wait_posted", "[4,"}},
        {{"navigate", "https://elsewhere.example/"}},
        {{"navigate", "file:///C:/media/a.wav"}},
        {{"post", "not a request"}},
        {{"drop", {"C:\\media\\a b.wav", "C:\\media\\Grabaci\u00f3n.mp3"}}, {"at", {100, 120}}},
        {{"wait_posted", "drag-drop"}},
        // The system's close asks the page first; its yes ends the program.
        {{"close", true}},
        {{"wait_posted", "vx-close-requested"}},
        {{"post", request(5, answer_close(true))}},
    });
    WindowRun run = run_window(dir, stand_in_runtime(), steps);
    EXPECT_EQ(run.exit_code, 0) << run.err;

    auto created = run.with("create_environment");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["create_environment"]["runtime_type"], 1);  // a runtime folder of its own
    EXPECT_TRUE(fs::path(created[0]["create_environment"]["user_data_folder"].get<std::string>())
                    .string()
                    .starts_with((dir / "appdata").string()));

    // The bridge script and the filter are in place before the page is asked for.
    auto navigate = run.with("navigate");
    ASSERT_EQ(navigate.size(), 1u);
    EXPECT_EQ(navigate[0]["navigate"], page);
    EXPECT_EQ(navigate[0]["scripts_before"], 1);
    auto scripts = run.with("script_bytes");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0]["defines_voxtrell"]);
    EXPECT_TRUE(scripts[0]["speaks_webview"]);
    auto filters = run.with("filter");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0]["filter"], std::string(kOrigin) + "/*");

    struct Served {
        std::string uri;
        int status;
        const char* type;
    };
    for (const auto& s : std::vector<Served>{{page, 200, "text/html"},
                                             {std::string(kOrigin) + "/styles.css", 200, "text/css"},
                                             {std::string(kOrigin) + "/main.js?v=1", 200, "text/javascript"},
                                             {std::string(kOrigin) + "/secret.txt", 404, "text/plain"}}) {
        SCOPED_TRACE(s.uri);
        json r = run.response(s.uri);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["status"], s.status);
        EXPECT_NE(r["headers"].get<std::string>().find(std::string("Content-Type: ") + s.type), std::string::npos);
        EXPECT_GT(r["bytes"].get<int>(), 0);
    }
    EXPECT_EQ(run.response(page)["starts"].get<std::string>().substr(0, 9), "<!doctype");

    auto catalogue = run.reply(1);
    ASSERT_TRUE(catalogue);
    EXPECT_EQ((*catalogue)["ok"], true);
    EXPECT_TRUE((*catalogue)["value"].is_array() || (*catalogue)["value"].is_object());

    // The page's own event comes back to its listeners, members in the order sent, before the reply.
    bool event_seen = false;
    for (const auto& e : run.with("posted")) {
        for (const auto& ev : e["posted"]["events"])
            if (ev[0] == "hello") {
                EXPECT_EQ(ev[1].dump(), R"({"b":1,"a":2})");
                event_seen = true;
            }
    }
    EXPECT_TRUE(event_seen);
    ASSERT_TRUE(run.reply(2));

    EXPECT_EQ(run.reply(3), json({{"ok", false}, {"error", "the shell only answers the app's own page"}}));
    EXPECT_EQ(run.reply(4),
              json({{"ok", false}, {"error", "window.setTitle not allowed: it is outside the page's permission set"}}));

    auto navigations = run.with("navigation");
    ASSERT_EQ(navigations.size(), 3u);
    EXPECT_FALSE(navigations[0]["cancelled"]);  // the app's own page
    EXPECT_TRUE(navigations[1]["cancelled"]);
    EXPECT_TRUE(navigations[2]["cancelled"]);

    bool dropped = false;
    for (const auto& e : run.with("posted"))
        for (const auto& ev : e["posted"]["events"])
            if (ev[0] == "voxtrell://drag-drop") {
                EXPECT_EQ(ev[1]["paths"], json({"C:\\media\\a b.wav", "C:\\media\\Grabaci\u00f3n.mp3"}));
                EXPECT_EQ(ev[1]["position"], json({{"x", 100}, {"y", 120}}));  // at 96 dpi, CSS pixels
                dropped = true;
            }
    EXPECT_TRUE(dropped);

    EXPECT_TRUE(close_requested(run));
    EXPECT_FALSE(run.reply(5));  // the yes ends the program before any reply

    for (const auto& e : run.with("setting")) {
        if (e["setting"] == "IsZoomControlEnabled") {
            EXPECT_FALSE(e["value"]);
        }
    }
}

TEST(Win32Shell, WindowOperationsActOnTheWindowAndClosingEndsTheProgram) {
    test::TempDir dir;
    json steps = json::array({
        {{"hit", {1, 1}}},
        {{"hit", {400, 300}}},
        {{"post", request(1, window_op("toggleMaximize"))}},
        {{"wait_posted", "[1,"}},
        {{"state", true}},
        {{"post", request(2, window_op("isMaximized"))}},
        {{"wait_posted", "[2,"}},
        {{"hit", {1, 1}}},
        {{"post", request(3, window_op("toggleMaximize"))}},
        {{"wait_posted", "[3,"}},
        {{"post", request(4, window_op("setZoom", {1.5}))}},
        {{"wait_posted", "[4,"}},
        {{"post", request(5, window_op("setZoom", {9}))}},
        {{"wait_posted", "[5,"}},
        {{"post", request(6, window_op("theme"))}},
        {{"wait_posted", "[6,"}},
        {{"post", request(7, window_op("startDragging"))}},
        {{"wait_posted", "[7,"}},
        {{"post", request(8, window_op("minimize"))}},
        {{"wait_posted", "[8,"}},
        {{"state", true}},
        // A close from outside that the page declines keeps the window.
        {{"close", true}},
        {{"wait_posted", "vx-close-requested"}},
        {{"post", request(10, answer_close(false))}},
        {{"wait_posted", "[10,"}},
        {{"state", true}},
        {{"post", request(9, window_op("close"))}},
    });
    WindowRun run = run_window(dir, stand_in_runtime(), steps);
    EXPECT_EQ(run.exit_code, 0) << run.err;

    auto hits = run.with("hit");
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0]["answer"], 13);  // HTTOPLEFT: the corner resizes
    EXPECT_EQ(hits[1]["answer"], 1);   // HTCLIENT: the page's own
    EXPECT_EQ(hits[2]["answer"], 1);   // a maximised window has no resize border

    auto states = run.with("state");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_TRUE(states[0]["state"]["maximized"]);
    EXPECT_TRUE(states[1]["state"]["minimized"]);
    EXPECT_TRUE(close_requested(run));
    EXPECT_EQ(run.reply(10), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(states[2]["state"]["visible"]);
    EXPECT_EQ(run.reply(2), json({{"ok", true}, {"value", true}}));

    auto zooms = run.with("zoom");
    ASSERT_EQ(zooms.size(), 1u);  // the level out of bounds never reaches the view
    EXPECT_EQ(zooms[0]["zoom"], 1.5);
    EXPECT_EQ(run.reply(5), json({{"ok", false}, {"error", "window.setZoom: the level must lie between 0.5 and 3"}}));
    auto theme = run.reply(6);
    ASSERT_TRUE(theme);
    EXPECT_TRUE((*theme)["value"] == "light" || (*theme)["value"] == "dark");
    // No button is held: nothing to move, and the answer still comes.
    EXPECT_EQ(run.reply(7), json({{"ok", true}, {"value", nullptr}}));
    // The page's close ends the program before any reply.
    EXPECT_FALSE(run.reply(9));
}

// A batch that ends while the window is minimised is told in a note, and a click on the note
// brings the window back.
TEST(Win32Shell, ABatchThatEndsUnseenIsToldAndItsNoteBringsTheWindowBack) {
    test::TempDir dir;
    // An engine and a model, so that the batch runs; its one file is missing, so it ends at once.
    const fs::path bin = dir / "home/whisper.cpp/build-cpu/bin/Release";
    fs::create_directories(bin);
    fs::copy_file(fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli.exe", bin / "whisper-cli.exe");
    dir.write("home/whisper.cpp/models/ggml-tiny.bin", "lmgg" + std::string(60, 'x'));
    test::StandInTray tray;
    if (FindWindowW(L"Shell_TrayWnd", nullptr) != tray.window()) GTEST_SKIP() << "this session has a notification area";
    // The person clicks the note as soon as it shows.
    tray.on_call([](const test::TrayCall& c) {
        if (c.operation == NIM_MODIFY) PostMessageW(c.icon_window, WM_APP + 2, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    });
    const json transcribe = {{"kind", "invoke"},
                             {"command", "transcribe"},
                             {"args",
                              {{"args",
                                {{"files", {(dir / "gone.wav").string()}},
                                 {"language", "en"},
                                 {"model", "ggml-tiny.bin"},
                                 {"formats", {"txt"}},
                                 {"prefer_gpu", false}}}}}};
    json steps = json::array({
        {{"post", request(1, window_op("minimize"))}},
        {{"wait_posted", "[1,"}},
        {{"state", true}},
        {{"post", request(2, transcribe)}},
        {{"wait_posted", "[2,"}},
        {{"wait_restored", true}},
        {{"post", request(3, window_op("close"))}},
    });
    WindowRun run = run_window(dir, stand_in_runtime(), steps, {{"VOXTRELL_HOME", (dir / "home").string()}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto reply = run.reply(2);
    ASSERT_TRUE(reply) << run.err;
    EXPECT_EQ((*reply)["value"][0]["status"], "failed") << reply->dump();

    std::vector<DWORD> operations;
    std::optional<test::TrayCall> note;
    for (const auto& c : tray.calls()) {
        if (c.process == GetCurrentProcessId()) continue;
        operations.push_back(c.operation);
        if (c.operation == NIM_MODIFY) note = c;
    }
    EXPECT_EQ(operations, (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION, NIM_MODIFY, NIM_DELETE}));
    ASSERT_TRUE(note);
    EXPECT_TRUE(test::carries(*note, platform::win32::widen(contract::kBatchEndedTitle)));
    EXPECT_TRUE(test::carries(*note, L"0 files transcribed, 1 failed"));
    auto states = run.with("state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0]["state"]["minimized"]);
    EXPECT_FALSE(states[1]["state"]["minimized"]) << "the click did not bring the window back";
    EXPECT_TRUE(states[1]["state"]["visible"]);
}

TEST(Win32Shell, WithoutARuntimeTheUserIsToldWhereToGetIt) {
    test::TempDir dir;
    dir.write("empty/readme.txt", "no runtime here");
    WindowRun run = run_window(dir, dir / "empty", json::array());
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("Voxtrell needs the Microsoft Edge WebView2 Runtime"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << run.err;
    EXPECT_TRUE(run.log.empty());
}

}  // namespace
}  // namespace vx
