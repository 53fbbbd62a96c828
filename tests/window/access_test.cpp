// The real window for keyboard users, zoomed, and on a dark desktop: Tab, Enter and Space alone
// reach and work every control; Ctrl with plus, minus and 0 scale the view; the desktop's dark
// preference reaches the page.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_stage.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class AccessTest : public ::testing::Test {
protected:
    void start(const Machine& machine, bool window_manager = false) {
        if (auto why = XSession::missing_tools()) GTEST_SKIP() << "window tests need " << *why;
        x_ = std::make_unique<XSession>(window_manager);
        app_ = std::make_unique<PageApp>(dir_.path(), machine);
        ASSERT_TRUE(page().wait_for("document.getElementById('engine-badge').textContent !== 'detecting…'"));
    }
    WebDriver& page() { return app_->driver(); }
    json eval(const std::string& body) { return page().execute(body); }
    // What has the keyboard focus: its id, else its accessible name, else its class.
    std::string focused() {
        return eval("const e = document.activeElement;"
                    "return e ? (e.id || e.getAttribute('aria-label') || e.className || e.localName) : '';")
            .get<std::string>();
    }
    // Tabs forward until `target` has the focus; false when it never comes round.
    bool tab_to(const std::string& target) {
        for (int i = 0; i < 40; ++i) {
            page().press(WebDriver::kTab);
            if (focused() == target) return true;
        }
        return false;
    }

    TempDir dir_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<PageApp> app_;
};

TEST_F(AccessTest, TabEnterAndSpaceAloneReachAndWorkEveryControl) {
    start({.gpu_build = true, .gpu_name = "NVIDIA GeForce RTX 4070", .engine_script = R"({"segments": ["Hello."]})"},
          true);
    if (IsSkipped()) return;
    if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager (openbox) to carry out frame requests";
    const fs::path wav = dir_ / "media/talk.wav";
    fs::create_directories(wav.parent_path());
    if (!make_speech(wav, "Hello.")) GTEST_SKIP() << "espeak-ng and ffmpeg are needed to make speech";
    // The list is staged; the keyboard adds nothing, it only works what is there.
    page().execute("__voxtrell_page.files.addFiles(arguments[0]); return null;",
                   json::array({json::array({wav.string(), "/nowhere/second.mp3"})}));

    std::vector<std::string> order;
    for (int i = 0; i < 27; ++i) {
        page().press(WebDriver::kTab);
        order.push_back(focused());
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{
                  "win-close",       "win-min",           "win-max",  "dropzone", "pick-btn",   "pick-folder-btn",
                  "Remove talk.wav", "Remove second.mp3", "lang",     "model",    "models-btn", "fmt-txt",
                  "fmt-srt",         "fmt-vtt",           "fmt-json", "fmt-lrc",  "fmt-csv",    "output-mode",
                  "translate",       "vad-get",           "prompt",   "max-line", "loop-guard", "speakers",
                  "use-gpu",         "threads",           "run-btn"}));
    // Only a keyboard user's focus shows the ring.
    EXPECT_EQ(eval("return document.activeElement.matches(':focus-visible');"), true);

    // A file out of the list, by its own button; the focus stays in the list.
    ASSERT_TRUE(tab_to("Remove second.mp3"));
    page().press(WebDriver::kEnter);
    EXPECT_EQ(eval("return [...document.querySelectorAll('#file-list .fname')].map((f) => f.textContent);"),
              json({"talk.wav"}));
    EXPECT_EQ(focused(), "Remove talk.wav");

    // Every check box flips with Space.
    for (const char* box : {"fmt-txt", "fmt-srt", "fmt-vtt", "use-gpu"}) {
        ASSERT_TRUE(tab_to(box)) << box;
        page().press(WebDriver::kSpace);
    }
    EXPECT_EQ(eval("return ['fmt-txt', 'fmt-srt', 'fmt-vtt', 'use-gpu'].map((id) => document.getElementById(id).checked);"),
              json({false, true, true, false}));

    // Enter runs with what the keys chose: subtitles only, on the CPU.
    ASSERT_TRUE(tab_to("run-btn"));
    page().press(WebDriver::kEnter);
    ASSERT_TRUE(page().wait_for("document.getElementById('status-line').textContent === '1/1 done'"));
    auto runs = app_->engine_runs();
    ASSERT_EQ(runs.size(), 1u);
    const json& argv = runs[0]["argv"];
    auto has = [&](const char* arg) { return std::ranges::find(argv, json(arg)) != argv.end(); };
    EXPECT_TRUE(has("-osrt") && has("-ovtt") && !has("-otxt")) << argv.dump();
    EXPECT_TRUE(has("-ng")) << "a run with the GPU box cleared uses no GPU: " << argv.dump();
    EXPECT_EQ(eval("return [...document.querySelectorAll('#results article')].map((a) => a.getAttribute('aria-label'));"),
              json({"talk.wav"}));

    // The results take the keyboard too: the transcript, then its buttons (Review first, as the
    // file is kept in the history).
    ASSERT_TRUE(tab_to("result-text"));
    page().press(WebDriver::kTab);
    EXPECT_EQ(eval("return document.activeElement.textContent;"), "Review");
    page().press(WebDriver::kTab);
    EXPECT_EQ(eval("return document.activeElement.textContent;"), "Copy text");

    // The frame: maximise and restore, minimise, close.
    const std::string id = app_->window();
    auto maximised = [&] { return window_state(id).find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos; };
    ASSERT_TRUE(tab_to("win-max"));
    page().press(WebDriver::kEnter);
    EXPECT_TRUE(wait_until(maximised)) << window_state(id);
    EXPECT_TRUE(page().wait_for("document.getElementById('win-max').getAttribute('aria-label') === 'Restore'"));
    page().press(WebDriver::kSpace);
    EXPECT_TRUE(wait_until([&] { return !maximised(); })) << window_state(id);
    EXPECT_TRUE(page().wait_for("document.getElementById('win-max').getAttribute('aria-label') === 'Maximise'"));

    ASSERT_TRUE(tab_to("win-min"));
    page().press(WebDriver::kEnter);
    EXPECT_TRUE(wait_until([&] { return window_state(id).find("Iconic") != std::string::npos; })) << window_state(id);
    run_output({"xdotool", "windowactivate", id});
    ASSERT_TRUE(wait_until([&] { return window_state(id).find("Normal") != std::string::npos; })) << window_state(id);

    ASSERT_TRUE(tab_to("win-close"));
    try {
        page().press(WebDriver::kEnter);
    } catch (const std::exception&) {
        // The window may go before the driver answers.
    }
    ASSERT_TRUE(wait_until([&] { return app_->exit_status().has_value(); })) << "the program is still running";
    EXPECT_EQ(app_->exit_status(), 0);
}

TEST_F(AccessTest, CtrlPlusMinusAndZeroScaleTheWholeView) {
    start({});
    if (IsSkipped()) return;
    page().execute("__voxtrell_page.files.addFiles(['/rec/meeting.mp3']); return null;");
    auto shown = [&] {
        return eval("return [innerWidth, getComputedStyle(document.querySelector('.layout')).gridTemplateColumns.split(' ').length,"
                    " document.documentElement.scrollWidth <= innerWidth];");
    };
    EXPECT_EQ(shown(), json({1000, 2, true}));
    page().press("=", WebDriver::kControl);
    EXPECT_TRUE(page().wait_for("innerWidth === 909")) << shown();
    page().press("0", WebDriver::kControl);
    EXPECT_TRUE(page().wait_for("innerWidth === 1000")) << shown();
    page().press("-", WebDriver::kControl);
    EXPECT_TRUE(page().wait_for("innerWidth === 1111")) << shown();

    // 200 %: one column that scrolls as a whole, nothing wider than the window.
    page().press("0", WebDriver::kControl);
    for (int i = 0; i < 5; ++i) page().press("=", WebDriver::kControl);
    ASSERT_TRUE(page().wait_for("innerWidth === 500")) << shown();
    EXPECT_EQ(shown(), json({500, 1, true}));
    EXPECT_EQ(eval("return document.documentElement.scrollHeight > innerHeight;"), true);
    // The run button, last of the controls, is there to be scrolled to.
    EXPECT_EQ(eval("const b = document.getElementById('run-btn'); b.scrollIntoView();"
                   "const r = b.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;"),
              true);
}

struct ThemeCase {
    const char* name;
    bool desktop_dark;           // GTK's own setting
    const char* portal_scheme;   // what the desktop portal reports ("" no portal)
    const char* scheme;
    const char* canvas;  // the page's background as drawn
};

void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }

class ThemeTest : public AccessTest, public ::testing::WithParamInterface<ThemeCase> {};

TEST_P(ThemeTest, PageFollowsTheDesktopsColourScheme) {
    const auto& c = GetParam();
    if (*c.portal_scheme)
        if (auto why = missing_portal()) GTEST_SKIP() << "the desktop portal needs " << *why;
    start({.desktop_prefers_dark = c.desktop_dark, .portal_colour_scheme = c.portal_scheme});
    // The portal answers after start-up; the page follows as soon as it has.
    page().wait_for(std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") +
                    (std::string(c.scheme) == "dark" ? "true" : "false"));
    if (IsSkipped()) return;
    EXPECT_EQ(eval("return [matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light',"
                   " getComputedStyle(document.body).backgroundColor];"),
              json({c.scheme, c.canvas}));
    EXPECT_EQ(page().await("voxtrell.window.theme()"), json({{"ok", c.scheme}}));
}

INSTANTIATE_TEST_SUITE_P(Window, ThemeTest,
                         ::testing::Values(
                             ThemeCase{"LightDesktopGetsTheLightPage", false, "", "light", "rgb(246, 247, 251)"},
                             ThemeCase{"DarkGtkSettingGetsTheDarkPage", true, "", "dark", "rgb(15, 16, 22)"},
                             ThemeCase{"PortalPreferringDarkGetsTheDarkPage", false, "prefer-dark", "dark",
                                       "rgb(15, 16, 22)"},
                             ThemeCase{"PortalPreferringLightOutranksGtk", true, "prefer-light", "light",
                                       "rgb(246, 247, 251)"},
                             ThemeCase{"PortalWithoutPreferenceLeavesGtksChoice", true, "default", "dark",
                                       "rgb(15, 16, 22)"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vx::test
