// The page plays a history entry's input through the window's loopback media server:
// sound really goes out (to a PulseAudio null sink), a long file seeks near its end at once, and
// nothing but history inputs is reachable.
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract.hpp"
#include "page_stage.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "transcript/history.hpp"
#include "transcript/writers.hpp"

namespace vx::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class MediaPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = XSession::missing_tools()) GTEST_SKIP() << "window tests need " << *why;
        for (const char* tool : {"pulseaudio", "ffmpeg"})
            if (!platform::find_on_path(tool))
                GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh --test installs it)";
        start_sound();
        x_ = std::make_unique<XSession>(false);
    }
    // After the entries are written: the page lists the history as it starts.
    void start_app() { app_ = std::make_unique<PageApp>(dir_.path(), Machine{}); }
    void TearDown() override {
        app_.reset();
        if (pulse_) ::unsetenv("PULSE_SERVER");
    }

    // A sound server of the test's own whose only output is a null sink, so that a media element
    // plays as on a desktop with speakers.
    void start_sound() {
        const fs::path home = dir_ / "pulse-home", run = dir_ / "pulse-run", socket = dir_ / "pulse.sock";
        fs::create_directories(home);
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all);
        pulse_ = std::make_unique<Child>(std::vector<std::string>{
            // Off the session bus: a second server there finds the name org.PulseAudio1 taken and
            // quits, and tests run side by side.
            "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(),
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=false",
            "--load=module-null-sink sink_name=vxnull",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()});
        ASSERT_TRUE(wait_until([&] { return fs::exists(socket); })) << "the sound server never started";
        ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    }

    // Made by the real converter: `seconds` of a tone as MP3.
    fs::path make_mp3(const std::string& name, int seconds, const std::string& rate, const std::string& bitrate) {
        const fs::path out = dir_ / "media" / name;
        fs::create_directories(out.parent_path());
        const std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:sample_rate=" + rate +
                                ":duration=" + std::to_string(seconds) + " -ac 1 -c:a libmp3lame -b:a " + bitrate +
                                " '" + out.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
    // A history entry for `input`, as a finished batch leaves it.
    void add_entry(const std::string& id, const fs::path& input) {
        transcript::HistoryEntry e;
        e.id = id;
        e.input = input.string();
        e.date = "2026-12-15T08:00:00Z";
        ASSERT_TRUE(transcript::write_entry(dir_ / "data/com.voxtrell.desktop/history", e));
    }
    using Said = std::vector<std::pair<std::int64_t, std::string>>;
    // An entry as a finished batch leaves it: `input` with its .txt and .srt beside it, segments of
    // four seconds each from the times (ms) given.
    void add_reviewable(const std::string& id, const fs::path& input,
                        const Said& said = {{0, " First part."}, {4000, " Second part."}}) {
        transcript::HistoryEntry e;
        e.id = id;
        e.input = input.string();
        e.date = "2026-12-15T08:00:00Z";
        e.formats = {"txt", "srt"};
        e.model = "ggml-tiny.bin";
        e.language = "en";
        e.duration = double(said.back().first + 4000) / 1000;
        for (const auto& [start, text] : said) {
            transcript::Segment seg;
            seg.start = start;
            seg.end = start + 4000;
            seg.text = text;
            seg.words = {{text, start, start + 4000, 0.9}};
            e.document.segments.push_back(seg);
        }
        for (const std::string f : {"txt", "srt"}) {
            const fs::path out = fs::path(input).replace_extension(f);
            std::ofstream(out, std::ios::binary) << *transcript::render(e.document, f);
            e.outputs.push_back({out.string(), f, transcript::stamp_of(out)});
        }
        ASSERT_TRUE(transcript::write_entry(dir_ / "data/com.voxtrell.desktop/history", e));
    }
    // Starts window.__vxAudio as a person does, with a real click: a script alone may not start
    // sound. The outcome of play(): "playing" or the error.
    json play_by_click() {
        eval(
            "window.__vxPlayed = null; const b = document.createElement('button'); b.id = 'vx-test-play';"
            "b.textContent = 'Play'; b.style = 'position: fixed; left: 300px; top: 300px; z-index: 10000';"
            "b.onclick = () => window.__vxAudio.play().then(() => { window.__vxPlayed = 'playing'; },"
            "  (e) => { window.__vxPlayed = String(e); });"
            "document.body.append(b); return null;");
        app_->driver().click("#vx-test-play");
        if (!wait_for("window.__vxPlayed !== null")) return nullptr;
        return eval("return window.__vxPlayed;");
    }
    // Opens the first Earlier entry in the editor and waits for its player.
    void open_review() {
        ASSERT_TRUE(wait_for("document.querySelector('#earlier-list .earlier-row button') !== null"));
        eval(
            "[...document.querySelectorAll('#earlier-list button')].find((b) => b.textContent === 'Review').click();"
            "return null;");
        ASSERT_TRUE(wait_for("document.querySelector('#media-box audio') !== null"))
            << eval("return document.getElementById('media-missing').className;").dump();
    }
    void edit_first_segment(const std::string& text) {
        eval(
            "const area = document.querySelector('.seg-row:nth-child(1) .seg-text'); area.focus();"
            "area.value = arguments[0]; area.dispatchEvent(new InputEvent('input', {bubbles: true})); return null;",
            json::array({text}));
    }
    void answer_question(const std::string& choice) {
        ASSERT_TRUE(wait_for("document.getElementById('ask-dialog').open"));
        eval(
            "[...document.querySelectorAll('#ask-buttons button')].find((b) => b.textContent === arguments[0]).click();"
            "return null;",
            json::array({choice}));
    }
    json eval(const std::string& body, const json& args = json::array()) { return app_->driver().execute(body, args); }
    json run_async(const std::string& body, const json& args = json::array()) {
        return app_->driver().execute_async(body, args);
    }
    bool wait_for(const std::string& expression) { return app_->driver().wait_for(expression); }

    // Gives the page an <audio> for history entry `id` as window.__vxAudio, from open_transcript.
    json load_audio(const std::string& id) {
        return run_async(
            "const done = arguments[arguments.length - 1];"
            "voxtrell.invoke('open_transcript', {id: arguments[0]}).then((t) => {"
            "  const a = document.createElement('audio'); a.preload = 'auto'; a.src = t.media_url;"
            "  document.body.appendChild(a); window.__vxAudio = a;"
            "  a.addEventListener('error', () => { window.__vxAudioError = a.error.code; });"
            "  done({url: t.media_url});"
            "}, (e) => done({error: String(e)}));",
            json::array({id}));
    }

    TempDir dir_;
    std::unique_ptr<Child> pulse_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<PageApp> app_;
};

TEST_F(MediaPlayback, AHistoryInputPlays) {
    add_entry("talk1", make_mp3("talk.mp3", 4, "44100", "64k"));
    start_app();
    json loaded = load_audio("talk1");
    ASSERT_TRUE(loaded.value("url", "").starts_with("http://127.0.0.1:")) << loaded.dump();
    ASSERT_TRUE(loaded.value("url", "").ends_with("/history/talk1")) << loaded.dump();
    EXPECT_EQ(play_by_click(), "playing");
    EXPECT_TRUE(wait_for("window.__vxAudio.currentTime > 0.5"))
        << eval("return {t: window.__vxAudio.currentTime, error: window.__vxAudioError || null};").dump();
    EXPECT_NEAR(eval("return window.__vxAudio.duration;").get<double>(), 4.0, 0.2);
}

TEST_F(MediaPlayback, ALongFileSeeksNearItsEnd) {
    // Two hours at 8 kbit/s: 7 MB, which the media backend indexes only by reading its frames.
    const fs::path input = make_mp3("long.mp3", 7200, "8000", "8k");
    add_reviewable("long1", input, {{0, " Start."}, {60000, " A minute in."}, {7190000, " Nearly the end."}});
    start_app();
    // The reference: a bare media element's first exact seek near the end, which reads the whole file.
    ASSERT_TRUE(load_audio("long1").contains("url"));
    ASSERT_TRUE(wait_for("window.__vxAudio.readyState >= 1")) << eval("return window.__vxAudioError || null;").dump();
    EXPECT_GT(eval("return window.__vxAudio.duration;").get<double>(), 7100.0);
    json bare = run_async(
        "const done = arguments[arguments.length - 1]; const a = window.__vxAudio; const t0 = performance.now();"
        "a.addEventListener('seeked', () => { const ms = performance.now() - t0;"
        "  a.removeAttribute('src'); a.load(); a.remove(); done(ms); }, {once: true});"
        "a.currentTime = 7190;");
    ASSERT_TRUE(bare.is_number()) << bare.dump();

    // The editor has the file read while the person reads; its seeks then go straight there.
    open_review();
    const std::string media = "document.querySelector('#media-box audio')";
    ASSERT_TRUE(wait_for(media + ".dataset.preread === 'done'")) << eval("return " + media + ".currentTime;").dump();
    EXPECT_EQ(eval("return " + media + ".currentTime;"), 0) << "the editor left the media where it read to";
    EXPECT_EQ(eval("return document.querySelector('.seg-row:nth-child(3)').classList.contains('playing');"), false)
        << "the highlight followed the silent seek";
    // Where each seek landed is read when it lands: the player goes on playing after it, as far as a
    // loaded machine takes to ask.
    eval("window.__vxSeeks = []; window.__vxLanded = []; const a = " + media +
         "; let t0 = 0; a.addEventListener('seeking', () => { t0 = performance.now(); });"
         "a.addEventListener('seeked', () => { window.__vxSeeks.push(performance.now() - t0);"
         " window.__vxLanded.push(a.currentTime); }); return null;");
    const std::vector<std::pair<int, double>> clicks = {{3, 7190.0}, {2, 60.0}};
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        const auto [row, at] = clicks[i];
        app_->driver().click(".seg-row:nth-child(" + std::to_string(row) + ") .seg-time");
        ASSERT_TRUE(wait_for("window.__vxSeeks.length > " + std::to_string(i)));
        EXPECT_NEAR(eval("return window.__vxLanded[" + std::to_string(i) + "];").get<double>(), at, 1.0)
            << "row " << row;
        EXPECT_TRUE(wait_for(media + ".currentTime > " + std::to_string(at + 0.5))) << "row " << row;
        EXPECT_TRUE(wait_for("document.querySelector('.seg-row:nth-child(" + std::to_string(row) +
                             ")').classList.contains('playing')"));
        // Each click starts from a paused player, as the first did.
        app_->driver().click("#play-btn");
        ASSERT_TRUE(wait_for(media + ".paused"));
    }
    json seeks = eval("return window.__vxSeeks;");

    // A click while the file is still being read, or before it is, takes over: the media plays from
    // where the person asked and stays there.
    app_->driver().click("#editor-back");
    open_review();
    app_->driver().click(".seg-row:nth-child(2) .seg-time");
    const std::string state = "const a = " + media +
                              "; return {t: a.currentTime, paused: a.paused, seeking: a.seeking, ready: a.readyState,"
                              " preread: a.dataset.preread ?? null};";
    EXPECT_TRUE(wait_for(media + ".dataset.preread === 'done' && " + media + ".currentTime > 60.5"))
        << eval(state).dump();
    EXPECT_TRUE(wait_for(media + ".currentTime > 61")) << eval("return " + media + ".currentTime;").dump();
    EXPECT_LT(eval("return " + media + ".currentTime;").get<double>(), 200.0);
    // Figures for the report; bench/media_seek.sh repeats this and gives the ratios.
    std::printf("voxtrell-bench: bare-far-ms %.1f editor-far-ms %.1f editor-near-ms %.1f\n", bare.get<double>(),
                seeks[0].get<double>(), seeks[1].get<double>());
}

TEST_F(MediaPlayback, NothingButHistoryInputsIsReachable) {
    const fs::path secret = dir_ / "secret.mp3";
    fs::copy_file(make_mp3("secret-source.mp3", 2, "44100", "64k"), secret);
    add_entry("folder1", dir_ / "media");
    add_entry("real1", secret);
    start_app();
    const std::string url = load_audio("real1").value("url", "");
    ASSERT_TRUE(url.ends_with("/history/real1")) << url;
    const std::string base = url.substr(0, url.size() - std::string("/history/real1").size());
    const std::string origin = base.substr(0, base.rfind('/'));
    std::string wrong = base;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::vector<std::string> refused = {base + "/history/nobody",         base + "/history/..%2F..%2Fsecret.mp3",
                                              base + "/file" + secret.string(), base + "/history/folder1",
                                              wrong + "/history/real1",         origin + "/history/real1"};
    for (const std::string& uri : refused) {
        eval(
            "window.__vxAudioError = null; const a = document.createElement('audio'); a.src = arguments[0];"
            "a.addEventListener('error', () => { window.__vxAudioError = a.error.code; }); a.load(); return null;",
            json::array({uri}));
        EXPECT_TRUE(wait_for("window.__vxAudioError")) << uri;
    }
    // The page's policy keeps media of any other origin out, even a sound written into the page.
    eval(
        "window.__vxPolicy = null;"
        "document.addEventListener('securitypolicyviolation', (e) => { window.__vxPolicy = e.effectiveDirective; });"
        "const a = document.createElement('audio');"
        "a.src = 'data:audio/wav;base64,UklGRiwAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQgAAAAAAAAAAAAAAA==';"
        "a.load(); return null;");
    EXPECT_TRUE(wait_for("window.__vxPolicy === 'media-src'")) << eval("return window.__vxPolicy;").dump();
}

TEST_F(MediaPlayback, TheEditorPlaysSeeksAndSaves) {
    const fs::path input = make_mp3("talk.mp3", 8, "44100", "64k");
    add_reviewable("talk1", input);
    start_app();
    open_review();
    const std::string media = "document.querySelector('#media-box audio')";
    ASSERT_TRUE(wait_for(media + ".readyState >= 1")) << eval("return " + media + ".error?.code ?? null;").dump();
    app_->driver().click("#play-btn");
    EXPECT_TRUE(wait_for(media + ".currentTime > 0.5")) << eval("return " + media + ".currentTime;").dump();
    EXPECT_TRUE(wait_for("document.querySelector('.seg-row.playing .seg-time') !== null"));

    // A segment's time plays from there, and the highlight follows.
    app_->driver().click(".seg-row:nth-child(2) .seg-time");
    EXPECT_TRUE(wait_for(media + ".currentTime >= 4 && !" + media + ".paused"))
        << eval("return " + media + ".currentTime;").dump();
    EXPECT_TRUE(wait_for("document.querySelector('.seg-row:nth-child(2)').classList.contains('playing')"));

    // An edit, saved, rewrites the files beside the input.
    edit_first_segment("First part, corrected.");
    app_->driver().click("#editor-save");
    const fs::path txt = fs::path(input).replace_extension("txt"), srt = fs::path(input).replace_extension("srt");
    EXPECT_TRUE(wait_for("document.getElementById('editor-state').textContent === 'Saved'"))
        << eval("return document.getElementById('editor-state').textContent;").dump();
    EXPECT_EQ(test::read_file(txt), "First part, corrected.\nSecond part.\n");
    EXPECT_NE(test::read_file(srt).find("First part, corrected."), std::string::npos) << test::read_file(srt);
}

TEST_F(MediaPlayback, ACloseFromTheDesktopAsksAboutUnsavedCorrections) {
    const fs::path input = make_mp3("talk.mp3", 8, "44100", "64k");
    add_reviewable("talk1", input);
    start_app();
    open_review();
    edit_first_segment("First part, mended.");
    const std::string window = app_->window();
    ASSERT_FALSE(window.empty());

    ASSERT_TRUE(send_window_close(window));
    answer_question("Cancel");
    // Cancelled: the window stays, also past the time a page has to answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(contract::kCloseAnswerMs + 1500));
    EXPECT_FALSE(app_->exit_status().has_value()) << "the window closed although the person cancelled";

    ASSERT_TRUE(send_window_close(window));
    answer_question("Save");
    ASSERT_TRUE(wait_until([&] { return app_->exit_status().has_value(); })) << "the program is still running";
    EXPECT_EQ(app_->exit_status(), 0);
    EXPECT_EQ(test::read_file(fs::path(input).replace_extension("txt")), "First part, mended.\nSecond part.\n");
}

TEST_F(MediaPlayback, AHungPageDoesNotKeepTheWindowOpen) {
    start_app();
    const std::string window = app_->window();
    ASSERT_FALSE(window.empty());
    eval("setTimeout(() => { const until = Date.now() + 60000; while (Date.now() < until); }, 300); return null;");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(send_window_close(window));
    ASSERT_TRUE(wait_until([&] { return app_->exit_status().has_value(); })) << "the program is still running";
    EXPECT_EQ(app_->exit_status(), 0);
}

}  // namespace
}  // namespace vx::test
