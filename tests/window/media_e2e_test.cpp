// The page plays a history entry's input through the shell's media scheme in the real window:
// sound really goes out (to a PulseAudio null sink), a long file seeks near its end at once, and
// nothing but history inputs is reachable.
#include <cstdio>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_stage.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "transcript/history.hpp"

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
        app_ = std::make_unique<PageApp>(dir_.path(), Machine{});
    }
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
            "env", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(), "pulseaudio", "-n", "--daemonize=no",
            "--exit-idle-time=-1", "--use-pid-file=no", "--system=false", "--load=module-null-sink sink_name=vxnull",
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
    json loaded = load_audio("talk1");
    ASSERT_EQ(loaded, json({{"url", "voxtrell-media://history/talk1"}}));
    json played = run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__vxAudio.play().then(() => done('playing'), (e) => done(String(e)));");
    EXPECT_EQ(played, "playing");
    EXPECT_TRUE(wait_for("window.__vxAudio.currentTime > 0.5"))
        << eval("return {t: window.__vxAudio.currentTime, error: window.__vxAudioError || null};").dump();
    EXPECT_NEAR(eval("return window.__vxAudio.duration;").get<double>(), 4.0, 0.2);
}

TEST_F(MediaPlayback, ALongFileSeeksNearItsEnd) {
    // Two hours at 8 kbit/s: 7 MB, read only around where the element seeks.
    add_entry("long1", make_mp3("long.mp3", 7200, "8000", "8k"));
    ASSERT_TRUE(load_audio("long1").contains("url"));
    ASSERT_TRUE(wait_for("window.__vxAudio.readyState >= 1")) << eval("return window.__vxAudioError || null;").dump();
    EXPECT_GT(eval("return window.__vxAudio.duration;").get<double>(), 7100.0);
    // The first seek into the file is the reference: the one to the end should cost about as much.
    json took = run_async(
        "const done = arguments[arguments.length - 1]; const a = window.__vxAudio;"
        "const seek = (t) => new Promise((ok) => { const t0 = performance.now();"
        "  a.addEventListener('seeked', () => ok(performance.now() - t0), {once: true});"
        "  a.currentTime = t; });"
        "seek(60).then((near) => seek(7190).then((far) => done({near, far, at: a.currentTime})));");
    ASSERT_TRUE(took.contains("far")) << took.dump();
    EXPECT_NEAR(took["at"].get<double>(), 7190.0, 1.0);
    // Figures for the report; bench/media_seek.sh repeats this and gives the ratios.
    std::printf("voxtrell-bench: seek-near-start-ms %.1f seek-near-end-ms %.1f\n", took["near"].get<double>(),
                took["far"].get<double>());
    json played = run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__vxAudio.play().then(() => done('playing'), (e) => done(String(e)));");
    EXPECT_EQ(played, "playing");
    EXPECT_TRUE(wait_for("window.__vxAudio.currentTime > 7190.5"))
        << eval("return window.__vxAudio.currentTime;").dump();
}

TEST_F(MediaPlayback, NothingButHistoryInputsIsReachable) {
    const fs::path secret = dir_ / "secret.mp3";
    fs::copy_file(make_mp3("secret-source.mp3", 2, "44100", "64k"), secret);
    add_entry("folder1", dir_ / "media");
    const std::vector<std::string> refused = {
        "voxtrell-media://history/nobody", "voxtrell-media://history/..%2F..%2Fsecret.mp3",
        "voxtrell-media://file" + secret.string(), "voxtrell-media://history/folder1"};
    for (const std::string& uri : refused) {
        eval(
            "window.__vxAudioError = null; const a = document.createElement('audio'); a.src = arguments[0];"
            "a.addEventListener('error', () => { window.__vxAudioError = a.error.code; }); a.load(); return null;",
            json::array({uri}));
        EXPECT_TRUE(wait_for("window.__vxAudioError")) << uri;
    }
}

}  // namespace
}  // namespace vx::test
