// The real page in the real window on a staged machine: what start-up shows, a whole run from a
// file drop to the result cards, and the page's own frame buttons.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_stage.hpp"
#include "transcription/engine_command.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Real model sizes; the files are sparse.
constexpr std::uintmax_t kTiny = 77691713, kBase = 147951465, kSmall = 487601967, kTurbo = 1624555275;

// Members are destroyed from last to first, so the program ends before the X session it draws on,
// and the directory holding its files goes last. Keep that order when adding a member.
class PageTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from this function alone, not from the test that called it. That is why
    // each test asks IsSkipped() right after and returns; otherwise it would go on with a null
    // app_.
    void start(const Machine& machine, bool window_manager = false) {
        if (auto why = XSession::missing_tools()) GTEST_SKIP() << "window tests need " << *why;
        x_ = std::make_unique<XSession>(window_manager);
        // PageApp's constructor already launches the window and waits for the page to load, so the
        // X session has to exist before it.
        app_ = std::make_unique<PageApp>(dir_.path(), machine);
    }
    // Usable after a start() that did not skip; app_ is null until then.
    WebDriver& page() { return app_->driver(); }
    // The script runs as a function body, so a value comes back through its own return statement.
    json eval(const std::string& body) { return page().execute(body); }

    TempDir dir_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<PageApp> app_;
};

struct StartCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    Machine machine;
    // "CPU" is a short form to which the test adds the thread count; other texts are compared as
    // they stand.
    const char* badge;
    const char* badge_class;
    json options;      // texts of the model list
    const char* model;  // its value
    // Also settles the run button: the test adds a file first, then expects the button to be
    // enabled exactly when the banner is hidden.
    bool banner;
    bool gpu_box;  // the GPU check box is checked and enabled
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in StartCase's namespace.
// Without it, a case would be printed as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUpTest : public PageTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUpTest, PageShowsTheMachineAsDetected) {
    const auto& c = GetParam();
    start(c.machine);
    if (IsSkipped()) return;
    // The badge holds a placeholder until detection has answered. Reading the page before that
    // would compare unfinished values.
    ASSERT_TRUE(page().wait_for("document.getElementById('engine-badge').textContent !== 'detecting…'"));
    // Any file will do: the run button then depends on the model list alone.
    page().execute("__voxtrell_page.files.addFiles(['/tmp/talk.mp3']); return null;");
    // One script gathers everything, so all the values come from the same moment. The two-part GPU
    // check gives true for a box that is both checked and enabled; either one missing gives false.
    json shown = eval("const $ = (id) => document.getElementById(id);"
                      "return {badge: $('engine-badge').textContent, badgeClass: $('engine-badge').className,"
                      " options: [...$('model').options].map((o) => o.textContent), model: $('model').value,"
                      " banner: !$('model-banner').classList.contains('hidden'),"
                      " gpuBox: $('use-gpu').checked && !$('use-gpu').disabled, runnable: !$('run-btn').disabled};");
    // The CPU pill names the threads the CPU build gets on this machine.
    const std::string threads = std::to_string(default_engine_threads());
    // With 8 threads this gives "CPU · 8 threads", with 1 "CPU · 1 thread". The case's badge is
    // made a std::string first, because == between two character pointers would compare addresses.
    const std::string badge =
        std::string(c.badge) == "CPU" ? "CPU · " + threads + (threads == "1" ? " thread" : " threads") : c.badge;
    json expected = {{"badge", badge},     {"badgeClass", c.badge_class}, {"options", c.options}, {"model", c.model},
                     {"banner", c.banner}, {"gpuBox", c.gpu_box},         {"runnable", !c.banner}};
    EXPECT_EQ(shown, expected);
}

// The expected sizes are bytes divided by 1048576: 77691713 gives 74.09, shown as 74 MB. The first
// case stages base, turbo, tiny and expects tiny, base, turbo, so the list goes by size and not by
// staging order, while the selected model is the turbo one. Fields a case leaves out keep
// Machine's defaults.
INSTANTIATE_TEST_SUITE_P(
    Page, StartUpTest,
    ::testing::Values(
        StartCase{"CpuBuildOnlyListsModelsBySizeAndPicksTheDefault",
                  {.models = {{"ggml-base.bin", kBase}, {"ggml-large-v3-turbo.bin", kTurbo}, {"ggml-tiny.bin", kTiny}}},
                  "CPU",
                  "badge badge-cpu",
                  json::array({"tiny  (74 MB)", "base  (141 MB)", "large-v3-turbo  (1549 MB)"}),
                  "ggml-large-v3-turbo.bin",
                  false,
                  false},
        StartCase{"BothBuildsAndAGpuShowTheGpu",
                  {.gpu_build = true, .gpu_name = "NVIDIA GeForce RTX 4070", .models = {{"ggml-small.bin", kSmall}}},
                  "GPU · NVIDIA GeForce RTX 4070",
                  "badge badge-gpu",
                  json::array({"small  (465 MB)"}),
                  "ggml-small.bin",
                  false,
                  true},
        StartCase{"GpuWithoutItsBuildStaysOnTheCpu",
                  {.gpu_name = "NVIDIA GeForce RTX 4070", .models = {{"ggml-tiny.bin", kTiny}}},
                  "CPU",
                  "badge badge-cpu",
                  json::array({"tiny  (74 MB)"}),
                  "ggml-tiny.bin",
                  false,
                  false},
        StartCase{"NoModelShowsTheBannerAndBlocksRuns",
                  {.models = {}},
                  "CPU",
                  "badge badge-cpu",
                  json::array({"No model installed"}),
                  "",
                  true,
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PageTest, FilesDroppedOnThePageRunToOneCardEach) {
    start({.engine_script = R"({"segments": ["Hello world.", "This is a short test of the transcription."]})"});
    if (IsSkipped()) return;
    // The inputs take different paths: the mp3 needs converting, the wave file can go to the
    // engine directly and has a space in its name to test the escaping of dropped paths.
    const fs::path mp3 = dir_ / "media/speech.mp3", wav = dir_ / "media/second talk.wav";
    fs::create_directories(mp3.parent_path());
    if (!make_speech(mp3, "Hello world. This is a short test of the transcription.") ||
        !make_speech(wav, "A second voice, read straight from a wave file."))
        GTEST_SKIP() << "espeak-ng and ffmpeg are needed to make speech";
    // Never created. The page is still expected to list it, and the failure to show up on its card
    // during the run.
    const std::string missing = (dir_ / "media/gone.mp3").string();

    // Undecorated and without a window manager, page pixels map one to one onto the screen.
    run_output({"xdotool", "windowmove", "--sync", app_->window(), "400", "0"});
    // The highlight is gone again by the time the test can look, so an observer notes that the
    // class "drag" appeared at some point. The returned centre is in page pixels; adding the
    // window's x of 400 gives the screen position for the drop.
    json zone = eval("const r = document.getElementById('dropzone').getBoundingClientRect();"
                     "window.__highlighted = false;"
                     "new MutationObserver(() => { if (document.getElementById('dropzone').classList.contains('drag'))"
                     " window.__highlighted = true; }).observe(document.getElementById('dropzone'), {attributes: true});"
                     "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
    {
        // The source stays in scope until the list has its three entries, because under X11 the
        // receiving window asks the source for the data when the drop happens.
        Child source = drop_files({mp3.string(), wav.string(), missing}, 400 + zone[0].get<int>(), zone[1].get<int>());
        ASSERT_TRUE(page().wait_for("document.querySelectorAll('#file-list li').length === 3"));
    }
    // The visible text is the bare name and the tooltip the full path, with the space restored
    // from its %20 form. json::array is spelled out because a braced list of pairs that begin with
    // strings would turn into a JSON object.
    EXPECT_EQ(eval("return [...document.querySelectorAll('#file-list .fname')].map((f) => [f.textContent, f.title]);"),
              json::array({json::array({"speech.mp3", mp3.string()}), json::array({"second talk.wav", wav.string()}),
                           json::array({"gone.mp3", missing})}));
    // The highlight came and went, and the address is unchanged: the web view did not navigate to
    // a dropped file, which would have replaced the page.
    EXPECT_EQ(eval("const $ = (id) => document.getElementById(id);"
                   "return [$('file-count').textContent, window.__highlighted, $('dropzone').classList.contains('drag'),"
                   " location.href];"),
              json({"(3)", true, false, "voxtrell://app/index.html"}));

    // Formats by their boxes: none chosen blocks the run, then text and subtitles.
    page().click("#fmt-txt");
    // Text is the one format chosen at the start, so a single click on its box leaves none.
    EXPECT_EQ(eval("return document.getElementById('run-btn').disabled;"), true);
    page().click("#fmt-srt");
    page().click("#fmt-txt");
    // Subtitles were ticked first, yet text comes first here: the list does not follow the order
    // of the clicks.
    EXPECT_EQ(eval("return __voxtrell_page.settings.chosenFormats();"), json({"txt", "srt"}));

    // Every label the bar shows and whether the bar was up, as they happen.
    eval("window.__labels = []; window.__barShown = false; const $ = (id) => document.getElementById(id);"
         "new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes)"
         " window.__labels.push(n.textContent); }).observe($('progress-label'), {childList: true});"
         "new MutationObserver(() => { if (!$('progress-wrap').classList.contains('hidden')) window.__barShown = true; })"
         ".observe($('progress-wrap'), {attributes: true}); return null;");
    // The observers have to be in place before this click, or the first label, "Starting…", could
    // be missed.
    page().click("#run-btn");
    // The missing file counts towards the total but not as done, hence 2 of 3. On a timeout the
    // labels and card texts gathered so far are printed.
    ASSERT_TRUE(page().wait_for("document.getElementById('status-line').textContent === '2/3 done'"))
        << eval("return JSON.stringify([window.__labels, document.getElementById('results').textContent]);").dump();

    json labels = eval("return window.__labels;");
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.front(), "Starting…");
    EXPECT_EQ(labels.back(), "Finished");
    // Matches on prefixes because the percentages seen depend on timing; most prefixes therefore
    // stop at the opening bracket. The missing file never gets past 0%, so its whole label can be
    // given.
    auto shown = [&](const std::string& prefix) {
        return std::ranges::any_of(labels, [&](const json& l) { return l.get<std::string>().starts_with(prefix); });
    };
    for (const char* prefix : {"Converting audio: speech.mp3 — file 1/3 (", "Transcribing: speech.mp3 — file 1/3 (",
                               "Transcribing: second talk.wav — file 2/3 (", "Preparing: gone.mp3 — file 3/3 (0%)"})
        EXPECT_TRUE(shown(prefix)) << prefix << " not among " << labels.dump();
    EXPECT_EQ(eval("return window.__barShown;"), true);

    // one() gives null where a card lacks the element, which lets the error card be compared as a
    // whole with the parts it must not have.
    json cards = eval("return [...document.querySelectorAll('#results .result')].map((c) => {"
                      " const one = (s) => { const e = c.querySelector(s); return e ? e.textContent : null; };"
                      " const pill = c.querySelector('.pill');"
                      " return {name: one('.result-name'), title: c.querySelector('.result-name').title,"
                      "  pill: [pill.textContent, pill.className], duration: one('.result-meta span:last-child'),"
                      "  text: one('.result-text'), error: one('.err-text'),"
                      "  buttons: [...c.querySelectorAll('.result-actions .mini')].map((b) => b.textContent)}; });");
    ASSERT_EQ(cards.size(), 3u) << cards.dump();
    const std::pair<fs::path, std::string> done[] = {{mp3, "speech.mp3"}, {wav, "second talk.wav"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(done[i].second);
        const json& card = cards[i];
        // Results are written beside the source under its stem: media/speech.mp3 gives
        // media/speech.txt and media/speech.srt.
        fs::path base = done[i].first.parent_path() / done[i].first.stem();
        EXPECT_EQ(card["name"], done[i].second);
        EXPECT_EQ(card["title"], done[i].first.string());
        EXPECT_EQ(card["pill"], json({"CPU", "pill pill-cpu"}));
        EXPECT_TRUE(std::regex_match(card["duration"].get<std::string>(), std::regex(R"(\d+\.\ds)"))) << card["duration"];
        // Compared with the file on disk, so the card has to show exactly what was saved,
        // including line ends.
        EXPECT_EQ(card["text"], read_file(base.string() + ".txt"));
        EXPECT_TRUE(fs::exists(base.string() + ".srt"));
        // Each finished file is kept in the history, so its card offers Review first.
        EXPECT_EQ(card["buttons"], json({"Review", "Copy text", "Show TXT", "Show SRT", "Open folder"}));
    }
    // Each scripted segment becomes one line with a leading space and a newline at its end.
    EXPECT_EQ(cards[0]["text"], " Hello world.\n This is a short test of the transcription.\n");
    // A failed file has an empty duration, no text element at all and no buttons, as there is no
    // result to open or copy.
    EXPECT_EQ(cards[2], json({{"name", "gone.mp3"},
                              {"title", missing},
                              {"pill", {"ERROR", "pill pill-err"}},
                              {"duration", ""},
                              {"text", nullptr},
                              {"error", "File not found"},
                              {"buttons", json::array()}}));

    // The real converter made 16 kHz mono 16-bit audio of the mp3; the wave file went in as it is.
    // One engine start for both files: the model is loaded once.
    auto runs = app_->engine_runs();
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> audio;
    // The condition is written as i + 1 < size so that argv[i + 1] exists for a "-f" in any
    // position, and so that an empty list ends the loop at once; size() - 1 would wrap around
    // there.
    for (std::size_t i = 0; i + 1 < runs[0]["argv"].size(); ++i)
        if (runs[0]["argv"][i] == "-f") audio.push_back(runs[0]["argv"][i + 1]);
    ASSERT_EQ(audio.size(), 2u) << runs[0].dump();
    EXPECT_EQ(runs[0]["wav"], json({{"rate", 16000}, {"channels", 1}, {"bits", 16}})) << runs[0].dump();
    // A path other than the mp3 shows that the engine was given the converted audio, while the
    // wave file below is passed under its own path.
    EXPECT_NE(audio[0], mp3.string());
    EXPECT_EQ(audio[1], wav.string());
    // The bar may still be up when the status line already has its final text, so this waits
    // instead of reading once.
    EXPECT_TRUE(page().wait_for("document.getElementById('progress-wrap').classList.contains('hidden')"));
    EXPECT_EQ(eval("const b = document.getElementById('run-btn'); return [b.textContent, b.disabled];"),
              json({"Transcribe", false}));
}

TEST_F(PageTest, RunningCardShowsSegmentsAndCancelEndsARunThatWouldNeverEnd) {
    // The engine prints its segments and a figure above 100, then never finishes the first file.
    start({.engine_script = R"({"segments": ["First words of a long talk.", "And the <b>second</b>."],
                                "progress": [26, 53, 305], "hang_on": "long talk.wav"})"});
    if (IsSkipped()) return;
    const fs::path first = dir_ / "media/long talk.wav", second = dir_ / "media/next.wav";
    fs::create_directories(first.parent_path());
    if (!make_speech(first, "A long talk.") || !make_speech(second, "The next one."))
        GTEST_SKIP() << "espeak-ng is needed to make speech";
    // Files are added and the run started once detection has finished, so the run does not race
    // with it.
    ASSERT_TRUE(page().wait_for("document.getElementById('engine-badge').textContent !== 'detecting…'"));
    eval("window.__labels = [];"
         "new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes)"
         " window.__labels.push(n.textContent); }).observe(document.getElementById('progress-label'), {childList: true});"
         "return null;");
    // The outer array is the script's argument list, the inner one its single argument: the list
    // of paths that addFiles takes.
    page().execute("__voxtrell_page.files.addFiles(arguments[0]); return null;",
                   json::array({json::array({first.string(), second.string()})}));
    page().click("#run-btn");

    // An expression without return or semicolon, so that it can be extended with .some() for
    // waiting and wrapped in a return for reading. Each card becomes name, pill and text.
    const char* running_card = "[...document.querySelectorAll('#results .result')].map((c) => ["
                               " c.querySelector('.result-name').textContent, c.querySelector('.pill').textContent,"
                               " c.querySelector('.result-text').textContent])";
    // The word "second" occurs in the last segment, so both segments are on the card once this
    // holds.
    ASSERT_TRUE(page().wait_for(std::string(running_card) + ".some((c) => c[2].includes('second'))"))
        << eval(std::string("return ") + running_card + ";").dump();
    // The engine logs "hung" when it has reached the point where it no longer finishes. Cancelling
    // before that could hit an engine still at work, which is not the case meant here.
    ASSERT_TRUE(wait_until([&] {
        auto runs = app_->engine_runs();
        return std::ranges::any_of(runs, [](const json& r) { return r.contains("hung"); });
    }));
    // Still running, its text already there, the next file not shown yet.
    EXPECT_EQ(eval(std::string("return ") + running_card + ";"),
              json::array({json::array({"long talk.wav", "Running", "First words of a long talk.\nAnd the <b>second</b>."})}));
    EXPECT_EQ(eval("return document.getElementById('status-line').textContent;"), "");
    EXPECT_EQ(eval("const b = document.getElementById('cancel-btn');"
                   "return [b.classList.contains('hidden'), b.disabled, b.textContent];"),
              json({false, false, "Cancel"}));

    page().click("#cancel-btn");
    // The total stays at 2: the file that was running and the one that never started both count,
    // and both cards read "Cancelled".
    ASSERT_TRUE(page().wait_for("document.getElementById('status-line').textContent === '0/2 done'"))
        << eval("return document.getElementById('results').textContent;").dump();
    EXPECT_EQ(eval("return [...document.querySelectorAll('#results .err-text')].map((e) => e.textContent);"),
              json({"Cancelled", "Cancelled"}));
    EXPECT_EQ(eval("const b = document.getElementById('cancel-btn'); return b.classList.contains('hidden');"), true);
    for (const auto& run : app_->engine_runs()) {
        if (!run.contains("pid")) continue;
        // Signal 0 sends nothing and just tests whether the process exists. ESRCH means it is
        // gone; an ended child that nobody has waited for would still be found, so this also
        // requires the engine to have been reaped.
        EXPECT_TRUE(::kill(run["pid"].get<int>(), 0) != 0 && errno == ESRCH) << run.dump();
    }
    // The segments were already on the card, but a cancelled file must not leave a text file
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "media/long talk.txt"));

    json labels = eval("return window.__labels;");
    ASSERT_FALSE(labels.empty());
    const std::regex figure(R"(\((\d+)%\))");
    bool saw_99 = false;
    for (const auto& l : labels) {
        std::smatch m;
        // The match results hold iterators into the searched string, so the label needs a named
        // copy that lives while m is read.
        const std::string label = l.get<std::string>();
        // "(53%)" yields 53; labels without a figure, such as "Starting…", are passed over.
        if (!std::regex_search(label, m, figure)) continue;
        EXPECT_LE(std::stoi(m[1]), 100) << label;
        saw_99 = saw_99 || m[1] == "99";
    }
    EXPECT_TRUE(saw_99) << labels.dump();  // the engine's 305 % reached the page as its ceiling
}

TEST_F(PageTest, FrameButtonsMaximiseRestoreMinimiseAndClose) {
    start({}, true);
    if (IsSkipped()) return;
    if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager (openbox) to carry out frame requests";
    // Looked up once and kept, because window() searches visible windows and would not find this
    // one while it is minimised.
    const std::string id = app_->window();
    // WM_STATE is set by the window manager, so "Normal" shows that it has taken charge of the
    // window and can carry out requests.
    ASSERT_TRUE(wait_until([&] { return window_state(id).find("Normal") != std::string::npos; }));
    // Both directions are required; a window stretched along one axis does not count as maximised.
    auto maximised = [&] {
        std::string s = window_state(id);
        return s.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               s.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    };
    // The page marks its own body, so each step checks the window manager's state and the page's
    // view of it separately.
    const char* body_maximised = "document.body.classList.contains('maximized')";

    page().click("#win-max");
    EXPECT_TRUE(wait_until(maximised)) << window_state(id);
    EXPECT_TRUE(page().wait_for(body_maximised));
    page().click("#win-max");
    EXPECT_TRUE(wait_until([&] { return !maximised(); })) << window_state(id);
    EXPECT_TRUE(page().wait_for(std::string("!") + body_maximised));

    app_->click_on_screen("#win-min");
    EXPECT_TRUE(wait_until([&] { return window_state(id).find("Iconic") != std::string::npos; })) << window_state(id);
    // Back from the task bar, as a user would bring it.
    run_output({"xdotool", "windowactivate", id});
    // The close button is clicked through the pointer, which needs the window visible again and at
    // a known position.
    ASSERT_TRUE(wait_until([&] { return window_state(id).find("Normal") != std::string::npos; })) << window_state(id);

    app_->click_on_screen("#win-close");
    ASSERT_TRUE(wait_until([&] { return app_->exit_status().has_value(); })) << "the program is still running";
    // An empty optional never equals 0, so this also fails if no status was recorded.
    EXPECT_EQ(app_->exit_status(), 0);
}

}  // namespace
}  // namespace vx::test

namespace vx::test {
namespace {

// Keeps the log's order, so index 0 is the earliest call of that name. Every entry must have a
// "call" key, as operator[] on a const json may not be used with a missing one.
std::vector<json> calls_named(const std::vector<json>& calls, std::string_view name) {
    std::vector<json> out;
    for (const auto& c : calls)
        if (c["call"] == name) out.push_back(c);
    return out;
}

// The window asks the session not to sleep while its batch runs and lets go when it ends.
TEST_F(PageTest, ARunningBatchHoldsOffSleepUntilItIsCancelled) {
    // An engine that hangs keeps the batch running for as long as the test needs to look at the
    // hold.
    start({.engine_script = R"({"hang_on": "long.wav"})", .desktop_services = true});
    if (IsSkipped()) return;
    const fs::path media = dir_.path() / "media/long.wav";
    fs::create_directories(media.parent_path());
    if (!make_speech(media, "A long talk.")) GTEST_SKIP() << "espeak-ng is needed to make speech";
    ASSERT_TRUE(page().wait_for("document.getElementById('engine-badge').textContent !== 'detecting…'"));
    EXPECT_TRUE(calls_named(app_->session_calls(), "Inhibit").empty());
    page().execute("__voxtrell_page.files.addFiles(arguments[0]); return null;",
                   json::array({json::array({media.string()})}));
    page().click("#run-btn");
    ASSERT_TRUE(wait_until(
        [&] { return std::ranges::any_of(app_->engine_runs(), [](const json& r) { return r.contains("hung"); }); }));
    // Read once, without waiting: the request has to be in the log by the time the engine hangs.
    // Exactly one is expected.
    const auto held = calls_named(app_->session_calls(), "Inhibit");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["flags"], 4 + 8);  // suspend and idle
    EXPECT_TRUE(calls_named(app_->session_calls(), "Close").empty());

    page().click("#cancel-btn");
    ASSERT_TRUE(wait_until([&] { return !calls_named(app_->session_calls(), "Close").empty(); }));
    // The same handle shows that the hold taken above was released, and not some other request.
    EXPECT_EQ(calls_named(app_->session_calls(), "Close")[0]["handle"], held[0]["handle"]);
}

TEST_F(PageTest, AFileAddedWhileABatchRunsWaitsAndPauseHoldsTheEngine) {
    // Chosen before start() because the engine's script has to name it. Writing the script through
    // json escapes the path properly.
    const fs::path gate = dir_ / "gate";
    start({.engine_script = json({{"wait_for", gate.string()}}).dump()});
    if (IsSkipped()) return;
    const fs::path first = dir_ / "media/first.wav", later = dir_ / "media/later.wav";
    fs::create_directories(first.parent_path());
    if (!make_speech(first, "The first talk.") || !make_speech(later, "A later one."))
        GTEST_SKIP() << "espeak-ng is needed to make speech";
    ASSERT_TRUE(page().wait_for("document.getElementById('engine-badge').textContent !== 'detecting…'"));
    page().execute("__voxtrell_page.files.addFiles(arguments[0]); return null;",
                   json::array({json::array({first.string()})}));
    page().click("#run-btn");
    // 0 stands for not seen yet. The engine's "waiting" entry carries its process id, which the
    // pause checks below need.
    int engine = 0;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& run : app_->engine_runs())
            if (run.contains("waiting")) engine = run["waiting"];
        return engine != 0;
    }));

    // Added while the batch runs, it waits below the running card instead of joining the list.
    page().execute("__voxtrell_page.files.addFiles(arguments[0]); return null;",
                   json::array({json::array({later.string()})}));
    ASSERT_TRUE(page().wait_for("document.querySelectorAll('#pending-list li').length === 1"));
    // The run's own list still has its one file; the later one is shown in the pending list alone.
    EXPECT_EQ(eval("return [document.querySelector('#pending-list .fname').textContent,"
                   " document.querySelectorAll('#file-list li').length];"),
              json({"later.wav", 1}));

    page().click("#pause-btn");
    ASSERT_TRUE(page().wait_for("document.getElementById('pause-btn').textContent === 'Resume'"));
    // The button's new label does not prove that the engine has stopped, so the process itself is
    // checked as well.
    EXPECT_TRUE(wait_until([&] { return process_held(engine); })) << engine;
    // Held, the engine does not see the gate open.
    std::ofstream(gate) << "go";
    EXPECT_TRUE(process_held(engine));
    page().click("#pause-btn");
    // The total went from 1 to 2: the waiting file was taken into the same batch without a second
    // click on the run button.
    ASSERT_TRUE(page().wait_for("document.getElementById('status-line').textContent === '2/2 done'"))
        << eval("return document.getElementById('results').textContent;").dump();
    EXPECT_EQ(eval("return [...document.querySelectorAll('#results .result-name')].map((n) => n.textContent);"),
              json({"first.wav", "later.wav"}));
    EXPECT_TRUE(fs::exists(dir_ / "media/first.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "media/later.txt"));

    // Copy puts the card's text on the clipboard: the web view takes the write.
    page().click("#results .result .result-actions button:nth-child(2)");
    EXPECT_TRUE(
        page().wait_for("document.querySelector('#results .result .result-actions button:nth-child(2)')"
                        ".textContent === 'Copied!'"));
}

}  // namespace
}  // namespace vx::test
