// The real executable in a private X server, driven through WebDriver and xdotool.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <span>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "webdriver.hpp"
#include "x_session.hpp"

namespace vx::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// xdotool matches this against window titles, so the program's title has to contain it exactly.
constexpr const char* kTitle = "Voxtrell — Local Transcription";

// 1 s of 16 kHz mono 16-bit silence.
std::string wav_bytes() {
    // The low `n` bytes of `v`, least significant first, as RIFF stores numbers: le(16000, 4)
    // gives 80 3E 00 00.
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xff);
        return s;
    };
    // 16000 samples of 2 bytes. The RIFF size is 36 more, 32036: the whole file of 44 + 32000
    // bytes less its first 8.
    const std::uint32_t data = 32000;
    // After the format chunk's size of 16 come PCM (1), one channel, the sample rate, bytes per
    // second, bytes per sample frame and bits per sample.
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
           le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

// Pids of running processes whose executable is `exe`.
std::vector<int> processes_of(const fs::path& exe) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The link cannot be read for a process that has just ended or that belongs to another
        // user; such entries are skipped. For a script it names the interpreter, so only a binary
        // can be found by its own path.
        fs::path target = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && target == exe) pids.push_back(std::stoi(name));
    }
    return pids;
}

// A page expression (a Promise) and what awaiting it gives.
struct PageCase {
    const char* name;
    std::string expression;
    // The whole answer of WebDriver::await, so a case states whether the Promise resolves ("ok")
    // or rejects ("error") along with the value.
    json expected;
};

// The page's call of a one-file transcription to text.
std::string transcribe_call(const std::string& wav) {
    // The path goes into a single-quoted JavaScript string as it is, so it must hold no quote or
    // backslash.
    return "voxtrell.invoke('transcribe', {args: {files: ['" + wav +
           "'], language: 'en', model: 'ggml-tiny.bin', formats: ['txt'], prefer_gpu: false}})";
}

// What a test can vary before the program starts. `window_manager` is only a wish: where none is
// installed the session runs without, so tests that depend on one ask has_window_manager()
// afterwards.
struct Launch {
    bool window_manager = false;
    std::string engine_script = "{}";  // how the whisper-cli stand-in behaves
};

// Each test gets its own directory, X server and program, and has to call start() before it uses
// the other helpers.
class WindowTest : public ::testing::Test {
protected:
    void start(const Launch& launch = {}) {
        if (auto why = XSession::missing_tools()) GTEST_SKIP() << "window tests need " << *why;
        x_ = std::make_unique<XSession>(launch.window_manager);
        // A home with the engine stand-in and one model, so that commands find what they need.
        fs::path home = dir_ / "home";
        // Kept in a member because processes_of() finds running engines by this exact path. The
        // copy lies in the test's own directory, so engines of other tests do not match.
        engine_ = home / "whisper.cpp/build-cpu/bin/whisper-cli";
        // copy_file does not create missing directories.
        fs::create_directories(engine_.parent_path());
        fs::copy_file(fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli", engine_);
        dir_.write("home/whisper.cpp/models/ggml-tiny.bin", "lmgg" + std::string(60, 'x'));
        ::setenv("VOXTRELL_HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("VOXTRELL_FAKE_ENGINE_SCRIPT", dir_.write("engine.json", launch.engine_script).c_str(), 1);
        // The launcher records the program's exit status, which WebKitWebDriver does not report.
        status_ = dir_ / "status";
        // The shell waits for the program instead of being replaced by it, so the echo runs once
        // the program has ended and writes its status, such as "0" and a newline. "$@" passes on
        // the arguments it is started with.
        fs::path launcher = dir_.write("launch.sh", std::string("#!/bin/sh\n\"") + VOXTRELL_GUI + "\" \"$@\"\necho $? > '" +
                                                        status_.string() + "'\n");
        // The driver executes this file as its browser binary, so it needs the execute bit.
        fs::permissions(launcher, fs::perms::owner_all);
        // Comes after the setenv calls because the program gets its environment by inheritance,
        // through the driver and the launcher.
        driver_ = std::make_unique<WebDriver>(launcher, std::vector<std::string>{"--automation"});
        // The tests call window.voxtrell directly, so the document being complete is not enough.
        ASSERT_TRUE(driver_->wait_for("document.readyState === 'complete' && window.voxtrell"));
        if (x_->has_window_manager()) {
            std::string id = window();
            // A window manager sets WM_STATE to Normal once it manages the window. Moving,
            // activating or maximising before that could be lost or overridden.
            ASSERT_TRUE(wait_until([&] { return run_output({"xprop", "-id", id, "WM_STATE"}).find("Normal") != std::string::npos; }))
                << "the window manager never took the window";
        }
    }

    // The first match if there are several, without the newline; "" if no window shows before the
    // guard time is over.
    std::string window() {
        std::string id;
        wait_until([&] {
            id = run_output({"xdotool", "search", "--onlyvisible", "--name", kTitle});
            return !id.empty();
        });
        return id.substr(0, id.find('\n'));
    }

    // Reads xwininfo's "Width: 1000" and "Height: 740" lines. A missing line gives 0, so a
    // vanished window fails the comparison instead of throwing from stoi.
    std::pair<int, int> size_of(const std::string& id) {
        std::string info = run_output({"xwininfo", "-id", id});
        std::smatch w, h;
        std::regex_search(info, w, std::regex(R"(Width: (\d+))"));
        std::regex_search(info, h, std::regex(R"(Height: (\d+))"));
        return {w.empty() ? 0 : std::stoi(w[1]), h.empty() ? 0 : std::stoi(h[1])};
    }

    json call(const std::string& expression) { return driver_->await(expression); }

    // The cases run one after another in the same page, and listeners of earlier ones stay
    // registered. Each case that listens therefore uses an event name of its own.
    void expect_answers(std::span<const PageCase> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(call(c.expression), c.expected);
        }
    }

    // Members are destroyed in reverse order: the driver ends its session while the X server still
    // runs, and the directory goes last.
    TempDir dir_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<WebDriver> driver_;
    fs::path engine_;
    fs::path status_;
};

TEST_F(WindowTest, OneUndecoratedWindowOf1000x740ThatKeepsItsMinimumSize) {
    start({.window_manager = true});
    // The manager may still be reparenting the window, which unmaps it for a moment.
    std::string all;
    wait_until([&] {
        all = run_output({"xdotool", "search", "--onlyvisible", "--name", kTitle});
        return !all.empty();
    });
    // xdotool prints one id per line, so a single newline means a single visible window.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    std::string id = window();
    EXPECT_EQ(size_of(id), std::make_pair(1000, 740));
    // Motif hints: flags 0x2 (decorations given), decorations 0.
    EXPECT_NE(run_output({"xprop", "-id", id, "_MOTIF_WM_HINTS"}).find("= 0x2, 0x0, 0x0"), std::string::npos);
    // Shows that the program states its minimum; the resize below shows that it takes effect.
    EXPECT_NE(run_output({"xprop", "-id", id, "WM_NORMAL_HINTS"}).find("minimum size: 820 by 600"), std::string::npos);
    std::string icons = run_output({"xprop", "-id", id, "_NET_WM_ICON"});
    // GDK hands X at most 128 pixels a side; the 256 one is for the desktop entry.
    for (const char* size : {"Icon (32 x 32)", "Icon (128 x 128)"})
        EXPECT_NE(icons.find(size), std::string::npos) << size;
    // The checks so far read the window's own size and properties and hold without a manager.
    // Enforcing the minimum size is the manager's work.
    if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager (openbox) to enforce the minimum size";
    // Asks for less than the minimum of 820 by 600 in both directions, so that each has to be held
    // back.
    run_output({"xdotool", "windowsize", "--sync", id, "500", "400"});
    auto [w, h] = size_of(id);
    EXPECT_GE(w, 820);
    EXPECT_GE(h, 600);
}

TEST_F(WindowTest, EmbeddedPageLoadsWithRelativeStylesAndAbsoluteModuleScript) {
    start();
    EXPECT_EQ(driver_->execute("return location.href;"), "voxtrell://app/index.html");
    // A non-empty rule list shows that the sheet was fetched and parsed, not just linked.
    EXPECT_EQ(driver_->execute("return [...document.styleSheets].map((s) => [s.href, s.cssRules.length > 0]);"),
              json::parse(R"([["voxtrell://app/styles.css", true]])"));
    EXPECT_EQ(driver_->execute("return [...document.scripts].filter((s) => s.type === 'module').map((s) => s.src);"),
              json::parse(R"(["voxtrell://app/main.js"])"));
    // The module already ran from the page scheme; importing it again gives the same, loaded module.
    EXPECT_EQ(call("import('/main.js').then(() => 'loaded')"), json({{"ok", "loaded"}}));

    struct Case {
        const char* name;
        const char* path;
        int status;
        const char* type;
    };
    // "styles.css" without a slash is resolved against the page's own address, the others against
    // the root of the scheme's host; both forms have to work.
    const Case cases[] = {
        {"PageIsHtml", "/index.html", 200, "text/html"},
        {"StylesAreCss", "styles.css", 200, "text/css"},
        {"ScriptIsJavascript", "/main.js", 200, "text/javascript"},
        {"ModuleIsJavascript", "/run.js", 200, "text/javascript"},
        {"UnknownPathIsNotFound", "/nothing-here.js", 404, "text/plain"},
        {"QueryIsIgnored", "/styles.css?v=2", 200, "text/css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fetch() resolves for a 404 as well, so the unknown path gives a status and type like the
        // others and not an "error".
        auto r = call(std::string("fetch('") + c.path + "').then((r) => [r.status, r.headers.get('content-type')])");
        EXPECT_EQ(r, json({{"ok", {c.status, c.type}}}));
    }
}

// Cases that prove an event does not arrive first make one more invoke and only then read what was
// heard. Its reply comes after the events sent before it, so a wrongly delivered event would
// already be in the list: emitting 1 to 'other' and 2 to 'main' must leave just [2].
TEST_F(WindowTest, PageReachesTheBackendAndHearsItsEvents) {
    start();
    std::string wav = dir_.write("talk.wav", wav_bytes());
    // Cases that call postMessage themselves go round the voxtrell object, so the refusal has to
    // come from the backend and not from the page's script. In the expected values a braced list
    // such as {2} is an array, so {{"ok", {2}}} reads {"ok":[2]}.
    const PageCase cases[] = {
        {"UnknownCommandIsNotFound", "voxtrell.invoke('Detect_env')", {{"error", "Command Detect_env not found"}}},
        {"MissingArgumentIsAnArgumentError", "voxtrell.invoke('reveal', {})",
         {{"error", "invalid args `path` for command `reveal`: command reveal missing required key path"}}},
        {"SyncCommandAnswers", "voxtrell.invoke('detect_env').then((e) => [e.cpu_engine, e.models.map((m) => m.file)])",
         {{"ok", json::parse(R"([true, ["ggml-tiny.bin"]])")}}},
        {"EmitReachesListenerWithPayloadInOrder",
         "new Promise((done) => { voxtrell.listen('ping', (p, name) => done([name, p])); voxtrell.emit('ping', {b: 1, a: [2]}); })"
         ".then((got) => JSON.stringify(got))",
         {{"ok", R"(["ping",{"b":1,"a":[2]}])"}}},
        {"EmitToAnotherWindowIsNotDelivered",
         "new Promise((done) => { const heard = []; voxtrell.listen('elsewhere', (p) => heard.push(p));"
         " voxtrell.emitTo('other', 'elsewhere', 1).then(() => voxtrell.emitTo('main', 'elsewhere', 2))"
         ".then(() => voxtrell.invoke('detect_env')).then(() => done(heard)); })",
         {{"ok", {2}}}},
        {"UnlistenStopsDelivery",
         "new Promise((done) => { const heard = []; const stop = voxtrell.listen('once', (p) => heard.push(p));"
         " voxtrell.emit('once', 1).then(() => { stop(); return voxtrell.emit('once', 2); })"
         ".then(() => voxtrell.invoke('detect_env')).then(() => done(heard)); })",
         {{"ok", {1}}}},
        {"DeepArgumentsAreAnArgumentError",
         "window.webkit.messageHandlers.voxtrell.postMessage('{\"kind\":\"invoke\",\"command\":\"transcribe\","
         "\"args\":{\"args\":' + '['.repeat(60000) + ']'.repeat(60000) + '}}').then((t) => JSON.parse(t))",
         {{"ok",
           {{"ok", false}, {"error", "invalid args `args` for command `transcribe`: nested deeper than 512 levels"}}}}},
        {"DeepEventPayloadIsRefused",
         "window.webkit.messageHandlers.voxtrell.postMessage('{\"kind\":\"event\",\"op\":\"emit\",\"event\":\"x\","
         "\"payload\":' + '['.repeat(60000) + ']'.repeat(60000) + '}').then((t) => JSON.parse(t).ok)",
         {{"ok", false}}},
        {"PageObjectCarriesOnlyTheListedOperations", "Object.keys(voxtrell.window).sort().join(' ')",
         {{"ok", "close isMaximized label minimize onResized setZoom startDragging theme toggleMaximize"}}},
        {"UnlistedOperationIsRefused",
         "window.webkit.messageHandlers.voxtrell.postMessage(JSON.stringify({kind: 'window', op: 'setTitle',"
         " args: ['hijacked']})).then((text) => JSON.parse(text))",
         {{"ok", {{"ok", false}, {"error", "window.setTitle not allowed: it is outside the page's permission set"}}}}},
        {"UnknownEventRequestIsRefused",
         "window.webkit.messageHandlers.voxtrell.postMessage(JSON.stringify({kind: 'event', op: 'broadcast',"
         " event: 'x'})).then((text) => JSON.parse(text))",
         {{"ok", {{"ok", false}, {"error", "event.broadcast not allowed: it is outside the page's permission set"}}}}},
        {"ListedQueryAnswers", "voxtrell.window.isMaximized()", {{"ok", false}}},
        {"EventsOfATaskArriveBeforeItsReply",
         "new Promise((done) => { const stages = []; voxtrell.listen('vx-progress', (p) => stages.push(p.stage));"
         " " + transcribe_call(wav) + ".then((results) => done([results[0].ok, stages.at(-1)])); })",
         {{"ok", {true, "done"}}}},
    };
    expect_answers(cases);
    // The refused setTitle left the title alone.
    EXPECT_NE(run_output({"xprop", "-id", window(), "WM_NAME"}).find(kTitle), std::string::npos);
}

TEST_F(WindowTest, FloodsOfEventsAllArriveInOrderBeforeTheReplyAfterThem) {
    // Enough events that a reply taking a faster path than the events would overtake some of them.
    constexpr int kEvents = 10000;
    json segments = json::array();
    // The numbering lets the page check order: event n has to end in "s" and n. One lost, doubled
    // or swapped event breaks the match and `inOrder` stays false from then on.
    for (int i = 0; i < kEvents; ++i) segments.push_back("s" + std::to_string(i));
    start({.engine_script = json({{"segments", segments}}).dump()});
    std::string wav = dir_.write("talk.wav", wav_bytes());
    // Both cases read the counter in the reply's then(), so `n` is what had arrived by that
    // moment; a late event leaves it below kEvents. The second does not await its emits, so the
    // invoke is sent right behind them.
    const PageCase cases[] = {
        {"SegmentsOfATaskBeforeItsReply",
         "new Promise((done) => { let n = 0, inOrder = true;"
         " voxtrell.listen('vx-segment', ([, text]) => { inOrder = inOrder && text.endsWith(' s' + n); ++n; });"
         " " + transcribe_call(wav) + ".then((results) => done([results[0].ok, n, inOrder])); })",
         {{"ok", {true, kEvents, true}}}},
        {"PageEmitsBeforeTheNextReply",
         "new Promise((done) => { let n = 0, inOrder = true;"
         " voxtrell.listen('flood', (i) => { inOrder = inOrder && i === n; ++n; });"
         " for (let i = 0; i < " + std::to_string(kEvents) + "; ++i) voxtrell.emit('flood', i);"
         " voxtrell.invoke('detect_env').then(() => done([n, inOrder])); })",
         {{"ok", {kEvents, true}}}},
    };
    expect_answers(cases);
}

struct CloseCase {
    const char* name;
    bool by_window_manager;  // Alt+F4 through the window manager, else the page's window.close()
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the fixture, so each way of closing gets a fresh program.
class ClosingTest : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingTest, ClosingDuringATaskExitsWithZeroAndEndsTheEngine) {
    // The two-minute delay keeps the engine busy, so it is still at work when the window closes.
    start({.window_manager = GetParam().by_window_manager, .engine_script = R"({"delay_ms": 120000})"});
    if (GetParam().by_window_manager && !x_->has_window_manager())
        GTEST_SKIP() << "no window manager (openbox) to send the close request";
    std::string wav = dir_.write("talk.wav", wav_bytes());
    // Returns null without waiting for the transcription, which would otherwise hold this call
    // until the engine's delay is over.
    driver_->execute("voxtrell.invoke('transcribe', {args: {files: [arguments[0]], language: 'en',"
                     " model: 'ggml-tiny.bin', formats: ['txt'], prefer_gpu: false}}); return null;",
                     {wav});
    // Closing before the engine runs would prove nothing about ending it.
    ASSERT_TRUE(wait_until([&] { return !processes_of(engine_).empty(); })) << "the engine stand-in never started";
    if (GetParam().by_window_manager) {
        // xdotool sends the key to the window that has the focus, so the program's window is
        // activated first.
        run_output({"xdotool", "windowactivate", "--sync", window(), "key", "alt+F4"});
    } else {
        try {
            driver_->execute("voxtrell.window.close(); return null;");
        } catch (const std::exception&) {
            // The session may end with the window before it answers.
        }
    }
    // The shell creates the status file empty before echo writes to it, so existence alone would
    // let the test read too early.
    ASSERT_TRUE(wait_until([&] { return fs::exists(status_) && fs::file_size(status_) > 0; }));
    // A program killed by a signal would give 128 plus its number here, for example 139 for a
    // segmentation fault.
    EXPECT_EQ(read_file(status_), "0\n");
    // An engine that was killed but not yet reaped counts as gone, since its exe link can no
    // longer be read.
    EXPECT_TRUE(wait_until([&] { return processes_of(engine_).empty(); })) << "the engine outlived the window";
}

// The case's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and has to be unique in the list.
INSTANTIATE_TEST_SUITE_P(Window, ClosingTest,
                         ::testing::Values(CloseCase{"PageCloseButton", false}, CloseCase{"WindowManagerClose", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WindowTest, FilesDroppedOnTheWindowReachThePageWhichStaysPut) {
    start();
    std::string id = window();
    // Puts the window's left edge at x = 400, clear of the drag source at the lower left, which is
    // pressed at (80, 680).
    run_output({"xdotool", "windowmove", "--sync", id, "400", "0"});
    // The listeners have to be in place before the drag starts. Each entry is a pair of event name
    // and payload, in order of arrival.
    driver_->execute("window.__drops = []; for (const name of ['voxtrell://drag-enter', 'voxtrell://drag-drop',"
                     " 'voxtrell://drag-leave']) voxtrell.listen(name, (p, n) => window.__drops.push([n, p])); return null;");
    // The space in the first name has to travel as %20 and come back as a space.
    std::string a = dir_.write("one talk.mp3", "x"), b = dir_.write("two.wav", "y");
    // Builds a file URI by percent-encoding each byte outside the listed set, so "one talk.mp3"
    // ends in "one%20talk.mp3". The unsigned char keeps isalnum defined for bytes above 127.
    auto uri = [](const std::string& p) {
        std::string out = "file://";
        for (unsigned char c : p)
            if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += char(c);
            else {
                // Room for the percent sign, two hex digits and the terminating zero.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        return out;
    };
    Child source({VOXTRELL_DRAG_SOURCE, "0", "600", uri(a), uri(b)});
    // Pressing before the source is on screen would hit whatever lies below, and no drag would
    // begin.
    ASSERT_TRUE(wait_until([] { return !run_output({"xdotool", "search", "--onlyvisible", "--name", "drag source"}).empty(); }));
    // Press on the source, move in steps onto the page, release.
    run_output({"xdotool", "mousemove", "--sync", "80", "680", "mousedown", "1"});
    // A toolkit starts a drag only after the pointer has moved some way with the button down, and
    // the target needs motion over it. The steps go from (160, 640) to (880, 280); from step 5, at
    // (480, 480), they are well inside the window.
    for (int step = 1; step <= 10; ++step)
        run_output({"xdotool", "mousemove", "--sync", std::to_string(80 + step * 80), std::to_string(680 - step * 40)});
    // The pause gives the page's window time to answer the last motion; releasing earlier could
    // end the drag before the drop is accepted.
    run_output({"xdotool", "mousemove", "--sync", "900", "300", "sleep", "0.3", "mouseup", "1"});
    ASSERT_TRUE(driver_->wait_for("window.__drops.some(([n]) => n === 'voxtrell://drag-drop')"))
        << driver_->execute("return JSON.stringify(window.__drops);").dump();
    // Leave events are left out, so that the first entry should be the enter and the last one the
    // drop.
    json drops = driver_->execute("return window.__drops.filter(([n]) => n !== 'voxtrell://drag-leave');");
    // Guards front() and back(), which need a non-empty array, and makes sure that they are two
    // different events.
    ASSERT_GE(drops.size(), 2u) << drops.dump();
    EXPECT_EQ(drops.front()[0], "voxtrell://drag-enter");
    // Plain paths in the order they were offered, with the URI encoding undone.
    EXPECT_EQ(drops.front()[1]["paths"], json({a, b}));
    EXPECT_EQ(drops.back()[0], "voxtrell://drag-drop");
    EXPECT_EQ(drops.back()[1]["paths"], json({a, b}));
    EXPECT_TRUE(drops.back()[1]["position"].contains("x"));
    // A web view's own answer to a dropped file is to open it, which would have replaced the page.
    EXPECT_EQ(driver_->execute("return location.href;"), "voxtrell://app/index.html");
}

TEST_F(WindowTest, FrameOperationsAndResizeNotifications) {
    start({.window_manager = true});
    std::string id = window();
    // Registered before the first resize, so that its notification is recorded.
    driver_->execute("window.__sizes = []; voxtrell.window.onResized((s) => window.__sizes.push(s)); return null;");
    run_output({"xdotool", "windowsize", "--sync", id, "900", "700"});
    EXPECT_TRUE(driver_->wait_for("window.__sizes.some((s) => s.width === 900 && s.height === 700)"))
        << driver_->execute("return JSON.stringify(window.__sizes);").dump();
    // Neither Ctrl+wheel nor Ctrl +/-/0 zooms the page.
    run_output({"xdotool", "windowactivate", "--sync", id, "mousemove", "--window", id, "300", "300", "keydown", "ctrl",
                "click", "--repeat", "3", "4", "key", "ctrl+plus", "ctrl+equal", "keyup", "ctrl"});
    // Page zoom would change devicePixelRatio and pinch zoom visualViewport.scale, so the two
    // together cover both kinds.
    EXPECT_EQ(driver_->execute("return [window.devicePixelRatio, window.visualViewport.scale];"), json({1, 1}));
    if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager (openbox) to maximise windows";
    EXPECT_EQ(call("voxtrell.window.isMaximized()"), json({{"ok", false}}));
    EXPECT_EQ(call("voxtrell.window.toggleMaximize()"), json({{"ok", nullptr}}));
    // The toggle may answer before the window manager has acted, so the state is asked only after
    // the page has seen the full screen width.
    EXPECT_TRUE(driver_->wait_for("window.__sizes.some((s) => s.width === 1920)"));
    EXPECT_EQ(call("voxtrell.window.isMaximized()"), json({{"ok", true}}));
    EXPECT_EQ(call("voxtrell.window.toggleMaximize()"), json({{"ok", nullptr}}));
    // Looks at the latest size, because the list already holds a width of 900 from the first
    // resize and some() would be true at once.
    EXPECT_TRUE(driver_->wait_for("window.__sizes.at(-1).width === 900"));
    EXPECT_EQ(call("voxtrell.window.isMaximized()"), json({{"ok", false}}));
}

TEST_F(WindowTest, DragRegionsMoveTheWindowAndDoubleClickMaximises) {
    start({.window_manager = true});
    if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager (openbox) to move and maximise windows";
    std::string id = window();
    run_output({"xdotool", "windowmove", "--sync", id, "100", "100"});
    // A region of our own across the top, over whatever the page has there; a button inside it does not drag.
    driver_->execute("const r = document.createElement('div'); r.setAttribute('data-drag-region', '');"
                     "r.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:60px;z-index:2147483647';"
                     "const b = document.createElement('button'); b.textContent = 'x'; b.style.cssText = 'width:60px;height:60px';"
                     "r.append(b); document.body.append(r); return null;");
    // The window's position on the screen, read afresh on each call. The coordinates may be
    // negative, and a window that is gone makes stoi throw.
    auto origin = [&] {
        std::string info = run_output({"xwininfo", "-id", id});
        std::smatch x, y;
        std::regex_search(info, x, std::regex(R"(Absolute upper-left X: +(-?\d+))"));
        std::regex_search(info, y, std::regex(R"(Absolute upper-left Y: +(-?\d+))"));
        return std::make_pair(std::stoi(x[1]), std::stoi(y[1]));
    };
    // Drags from a point given relative to the window, 150 to the right and 100 down in five
    // steps. The start is worked out once, because the window may move along under the pointer.
    auto drag = [&](int from_x, int from_y) {
        auto [wx, wy] = origin();
        run_output({"xdotool", "mousemove", "--sync", std::to_string(wx + from_x), std::to_string(wy + from_y),
                    "mousedown", "1", "sleep", "0.3"});
        for (int step = 1; step <= 5; ++step)
            run_output({"xdotool", "mousemove", "--sync", std::to_string(wx + from_x + step * 30),
                        std::to_string(wy + from_y + step * 20)});
        run_output({"xdotool", "sleep", "0.2", "mouseup", "1"});
    };
    auto before = origin();
    // The button covers the first 60 by 60 pixels of the region, so (30, 30) is its middle and
    // (500, 30) below is bare region.
    drag(30, 30);  // on the button: stays
    EXPECT_EQ(origin(), before);
    drag(500, 30);
    EXPECT_TRUE(wait_until([&] { return origin() != before; })) << "the window did not move";
    // The position has to be read again after the move. If the window followed the whole drag, the
    // pointer is still 500 pixels in from its left edge, so the double click goes to 400.
    auto [wx, wy] = origin();
    // Not where the drag left the pointer: a "--sync" move onto the current position would wait for nothing.
    run_output({"xdotool", "mousemove", "--sync", std::to_string(wx + 400), std::to_string(wy + 30), "click",
                "--repeat", "2", "--delay", "80", "1"});
    // The window manager maximises in its own time, so the state is polled.
    EXPECT_TRUE(wait_until([&] { return call("voxtrell.window.isMaximized()") == json({{"ok", true}}); }));
}

TEST_F(WindowTest, OpenDialogReturnsChosenPathsOrNothingWhenCancelled) {
    start({.window_manager = true});
    if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager (openbox) to focus the dialog";
    // Taken before a dialog opens; the dialog is later told apart as the window with another id.
    std::string main_id = window();
    std::string chosen = dir_.write("lecture notes.MP3", "x");
    struct Case {
        const char* name;
        // An entry starting with "type:" is entered as text, any other is a key name for xdotool.
        // Ctrl+L opens the location field in GTK's file chooser.
        std::vector<std::string> keys;  // typed into the dialog
        json expected;
    };
    const Case cases[] = {
        {"CancelGivesEmptyList", {"Escape"}, json::array()},
        {"TypedLocationIsReturned", {"ctrl+l", "type:" + chosen, "Return"}, json::array({chosen})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Does not wait for the answer, which comes only when the dialog closes. Resetting
        // __picked keeps the previous case's result from passing for this one, and a rejection is
        // stored as text so that it shows in the comparison instead of running into a timeout.
        driver_->execute("window.__picked = undefined; voxtrell.invoke('pick_files').then((p) => { window.__picked = p; },"
                         " (e) => { window.__picked = 'error: ' + e; }); return null;");
        // The dialog is found by window class, as a visible window of the program other than the
        // main one.
        std::string dialog;
        ASSERT_TRUE(wait_until([&] {
            std::string ids = run_output({"xdotool", "search", "--onlyvisible", "--class", "voxtrell"});
            std::istringstream lines(ids);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line != main_id) dialog = line;
            return !dialog.empty();
        })) << "no dialog appeared";
        // Not attached to the main window.
        EXPECT_EQ(run_output({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"}).find("window id"), std::string::npos);
        // The keys go to the focused window, so without this they could reach the main page.
        run_output({"xdotool", "windowactivate", "--sync", dialog});
        for (const auto& key : c.keys) {
            if (key.starts_with("type:")) run_output({"xdotool", "type", "--delay", "5", key.substr(5)});
            else run_output({"xdotool", "sleep", "0.3", "key", key});
        }
        ASSERT_TRUE(driver_->wait_for("window.__picked !== undefined"));
        EXPECT_EQ(driver_->execute("return window.__picked;"), c.expected);
        // Waits until the main window is the only one left; otherwise the next case could take the
        // closing dialog for its own. window() strips the newline, so it is added back for the
        // comparison.
        wait_until([&] { return run_output({"xdotool", "search", "--onlyvisible", "--class", "voxtrell"}) == main_id + "\n"; });
    }
}

}  // namespace
}  // namespace vx::test
