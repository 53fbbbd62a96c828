// A batch that ends early: the application going away, a cancel at every stage, one batch at a
// time, an interrupted command line, and what a killed run left behind.
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/pipe.hpp"
#include "support/system.hpp"
#include "transcription/batch.hpp"
#include "transcription_batch_fixture.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::EngineStage;
using test::eventually;
using test::kText;
using test::noted;
using test::TranscribeBatch;

TEST_F(TranscribeBatch, EndingTheAppEndsTheEngine) {
    install_engine("cpu");
    install_model();
    stage->script({{"delay_ms", 600000}});
    std::optional<Result> reply;
    std::thread caller(
        [&] { reply = app.call("transcribe", args({silence("a.wav").string()}), std::chrono::seconds(300)); });
    // The stand-in has printed all its progress and now sits on its transcripts.
    while (test::stages_of(app, 0).size() < 6)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::kill_all_children();
    caller.join();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((**reply)[0]["error"], "Engine exited with an error");
}

// An application handle that cancels the batch from inside one event, so that "between two
// files" is an exact moment.
class CancellingApp final : public test::SandboxApp {
public:
    using SandboxApp::SandboxApp;
    void emit(std::string_view event, const ojson& payload) override {
        RecordingApp::emit(event, payload);
        if (event == "vx-progress" && payload["index"] == cancel_at_index && payload["stage"] == cancel_at_stage)
            answers.push_back(*cancel_transcribe(*this));
    }
    std::uint64_t cancel_at_index = 0;
    std::string cancel_at_stage;
    std::vector<bool> answers;
};

enum class CancelPoint { conversion, engine, engine_after_txt, engine_ignoring_term, between_files };

struct CancelCase {
    const char* name;
    CancelPoint point;
    // The files of one engine run are converted before it starts, so a cancel during a
    // conversion comes before any file of that run has been transcribed.
    bool first_finishes;
    std::uintmax_t run_audio_bytes = 0;  // audio one engine start takes; 0: as shipped
};

class CancelBatch : public TranscribeBatch, public ::testing::WithParamInterface<CancelCase> {
protected:
    // a.wav finishes; b.mp3 is where the cancel comes; c.wav is never reached. b has subtitles
    // from an earlier run beside it.
    void SetUp() override {
        TranscribeBatch::SetUp();
        install_engine("cpu");
        install_model();
        a = silence("a.wav");
        // Where no converter can be had, b goes to the engine as it is.
        b = no_media().empty() ? speech("speech.mp3", "b.mp3") : silence("b.wav");
        c = silence("c.wav");
        tmp.write("rec/b.srt", "subtitles of an earlier run\n");
    }
    // A converter that writes part of its output, notes its process id, then never ends.
    void install_stuck_converter() const {
        fs::path ffmpeg =
            tmp.write("app/resources/ffmpeg/ffmpeg", "#!/bin/sh\necho partial > \"${13}\"\necho $$ > '" +
                                                         converter_pid_file().string() + "'\nexec /bin/sleep 600\n");
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }
    fs::path converter_pid_file() const { return tmp / "converter.pid"; }
    json batch_args() const {
        json j = args({a.string(), b.string(), c.string()});
        j["args"]["formats"] = {"txt", "srt"};
        return j;
    }

    fs::path a, b, c;
};

TEST_P(CancelBatch, StopsAtOnceAndLeavesNothingBehind) {
    const CancelPoint point = GetParam().point;
    if (point == CancelPoint::conversion) {
        if (auto why = no_scripts() + no_media(); !why.empty()) GTEST_SKIP() << why;
    }
    CancellingApp capp(res(), data());
    if (GetParam().run_audio_bytes) capp.run_audio_bytes = GetParam().run_audio_bytes;
    if (point == CancelPoint::conversion) install_stuck_converter();
    else if (no_media().empty()) install_real_ffmpeg();
    json script = {{"term_note", true}};
    // b's engine run never ends by itself, so only the cancel decides where the batch stops.
    if (point != CancelPoint::conversion) script["hang_on"] = "b.wav";
    if (point == CancelPoint::engine_after_txt) script["hang_after"] = "txt";
    if (point == CancelPoint::engine_ignoring_term) script["ignore_term"] = true;
    stage->script(script);
    if (point == CancelPoint::between_files) {
        capp.cancel_at_index = 0;
        capp.cancel_at_stage = "done";
    }

    std::optional<Result> reply;
    std::thread caller([&] { reply = capp.call("transcribe", batch_args(), std::chrono::seconds(300)); });
    if (point == CancelPoint::conversion) {
        ASSERT_TRUE(
            eventually([&] { return fs::exists(converter_pid_file()) && fs::file_size(converter_pid_file()) > 0; }));
    } else if (point != CancelPoint::between_files) {
        ASSERT_TRUE(eventually([&] { return !noted(*stage, "hung").empty(); }));
    }
    if (point != CancelPoint::between_files) {
        auto asked = capp.call("cancel_transcribe");
        ASSERT_TRUE(asked) << asked.error();
        EXPECT_EQ(*asked, true);
    }
    caller.join();
    EXPECT_EQ(capp.answers, point == CancelPoint::between_files ? std::vector<bool>{true} : std::vector<bool>{});

    ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "no reply");
    const json& r = **reply;
    const bool a_done = GetParam().first_finishes;
    const std::size_t current = a_done ? 1 : 0;
    ASSERT_EQ(r.size(), 3u);
    if (a_done) {
        EXPECT_EQ(r[0]["ok"], true);
        EXPECT_EQ(r[0]["status"], "done");
        EXPECT_EQ(r[0]["text"], kText);
        EXPECT_EQ(r[0]["outputs"], json({(tmp / "rec/a.txt").string(), (tmp / "rec/a.srt").string()}));
    }
    for (std::size_t i = current; i < 3; ++i) {
        EXPECT_EQ(r[i]["ok"], false);
        EXPECT_EQ(r[i]["status"], "cancelled");
        EXPECT_EQ(r[i]["error"], "Cancelled");
        EXPECT_EQ(r[i]["outputs"], json::array());
    }
    auto last = test::stages_of(capp, current);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().first, "cancelled");
    for (std::size_t i = current + 1; i < 3; ++i)
        EXPECT_TRUE(test::stages_of(capp, i).empty()) << i;

    // Nothing left: no child, no temporary file, no transcript of this run under b's or c's name,
    // and the earlier subtitles untouched.
    for (int pid : noted(*stage, "pid"))
        EXPECT_TRUE(test::process_gone(pid)) << pid;
    if (point == CancelPoint::conversion) {
        int pid = 0;
        std::ifstream(converter_pid_file()) >> pid;
        EXPECT_TRUE(pid > 0 && test::process_gone(pid)) << pid;
    }
    if (point == CancelPoint::engine || point == CancelPoint::engine_after_txt) {
        // Asked with SIGTERM first; where no such request exists, ended at once with none.
        EXPECT_EQ(noted(*stage, "terminated"), test::stop_asks_first() ? noted(*stage, "hung") : std::vector<int>{});
    }
    EXPECT_EQ(temp_entries(), 0u);
    EXPECT_FALSE(fs::exists(tmp / "rec/b.txt"));
    EXPECT_FALSE(fs::exists(tmp / "rec/c.txt"));
    EXPECT_EQ(test::read_file(tmp / "rec/b.srt"), "subtitles of an earlier run\n");
    EXPECT_EQ(fs::exists(tmp / "rec/a.txt"), a_done);

    auto after = capp.call("cancel_transcribe");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, false);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelBatch,
                         ::testing::Values(CancelCase{"DuringConversion", CancelPoint::conversion, false},
                                           // a.wav needs no conversion and is a run of its own.
                                           CancelCase{"DuringConversionForALaterRun", CancelPoint::conversion, true, 1},
                                           CancelCase{"DuringTheEngine", CancelPoint::engine, true},
                                           CancelCase{"AfterTheEngineWroteOneTranscript", CancelPoint::engine_after_txt,
                                                      true},
                                           CancelCase{"EngineIgnoringSigterm", CancelPoint::engine_ignoring_term, true},
                                           CancelCase{"BetweenFiles", CancelPoint::between_files, true}),
                         test::CaseName());

// The page hears of the first file's conversion while it happens, not once every file of the run
// is converted: a cancel on its first word comes before any converter or engine has started.
TEST_F(TranscribeBatch, FirstFileOfARunIsHeardAtOnce) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    const auto a = speech("speech.mp3", "a.mp3"), b = speech("speech.mp3", "b.mp3");
    CancellingApp capp(res(), data());
    capp.cancel_at_index = 0;
    capp.cancel_at_stage = "converting";
    auto reply = capp.call("transcribe", args({a.string(), b.string()}));
    ASSERT_TRUE(reply) << reply.error();
    for (const auto& r : *reply)
        EXPECT_EQ(r["error"], "Cancelled");
    EXPECT_EQ(test::stages_of(capp, 0).back().first, "cancelled");
    EXPECT_TRUE(stage->runs().empty());
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(TranscribeBatch, OneBatchAtATime) {
    install_engine("cpu");
    install_model();
    stage->script({{"hang_on", "a.wav"}});
    auto nothing = app.call("cancel_transcribe");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, false);

    std::optional<Result> first;
    std::thread caller(
        [&] { first = app.call("transcribe", args({silence("a.wav").string()}), std::chrono::seconds(300)); });
    ASSERT_TRUE(eventually([&] { return !noted(*stage, "hung").empty(); }));
    auto second = app.call("transcribe", args({silence("b.wav").string()}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "A transcription is already running.");
    EXPECT_EQ(noted(*stage, "pid").size(), 1u);  // the second never reached the engine

    ASSERT_TRUE(*app.call("cancel_transcribe"));
    caller.join();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first)[0]["error"], "Cancelled");
    // Once it has ended, the next batch runs.
    stage->script(json::object());
    auto third = app.call("transcribe", args({silence("b.wav").string()}));
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)[0]["ok"], true);
}

TEST_F(TranscribeBatch, InterruptedCommandLineFrontEndCancelsAndPrintsTheResult) {
    install_engine("cpu");
    install_model();
    auto a = silence("a.wav"), b = silence("b.wav");
    stage->script({{"hang_on", "b.wav"}, {"term_note", true}});
    auto proc = start_invoke(args({a.string(), b.string()}));
    std::atomic<bool> sent = false;
    std::thread interrupter([&, pid = proc.pid(), stop = proc.stop_handle()] {
        if (!eventually([&] { return !noted(*stage, "hung").empty(); })) return;
        // As a terminal's Ctrl-C does: the whole group, and twice.
        sent = test::send_interrupt(-pid) && test::send_interrupt(-pid);
        if (!sent) stop.stop(std::chrono::milliseconds(0));
    });
    platform::PipeReader out(proc.take_stdout());
    std::vector<json> lines;
    read_lines(out, [&](std::string_view l) { lines.push_back(json::parse(l)); });
    interrupter.join();
    const auto code = proc.wait();
    if (!sent) GTEST_SKIP() << "no interrupt can be sent: " << test::why_not_here();
    EXPECT_EQ(code, 130);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines.back().contains("result")) << lines.back().dump();
    const json& result = lines.back()["result"];
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0]["ok"], true);
    EXPECT_EQ(result[1]["error"], "Cancelled");
    EXPECT_EQ(lines[lines.size() - 2]["payload"]["stage"], "cancelled");
    for (int pid : noted(*stage, "pid"))
        EXPECT_TRUE(test::process_gone(pid)) << pid;
    EXPECT_EQ(noted(*stage, "terminated"), test::stop_asks_first() ? noted(*stage, "hung") : std::vector<int>{});
    EXPECT_FALSE(fs::exists(tmp / "rec/b.txt"));
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(TranscribeBatch, NextStartRemovesWhatAKilledRunLeft) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();  // an input that needs converting: the run gets a private directory
    stage->script({{"hang_on", "a.wav"}});
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    auto old = [&](const fs::path& p) {
        fs::last_write_time(p, two_days_ago);
        return p;
    };
    // Beside the killed run: a batch still in use, look-alikes that are not ours, and directories
    // from before owners were recorded (an old one and one that may be in the making).
    auto live = platform::PrivateTempDir::create(kBatchTempPrefix);
    ASSERT_TRUE(live);
    fs::create_directories(tmp / "tmp/voxtrell-my-notes");
    fs::create_directories(tmp / "tmp/voxtrell-abc123");
    old(tmp / "tmp/voxtrell-abc123");
    fs::create_directories(tmp / "tmp/voxtrell-def456");
    fs::create_symlink(old(tmp / "tmp/voxtrell-my-notes"), tmp / "tmp/voxtrell-lnk789");
    // Staged updates beside the program: a day-old one from a killed install, a fresh one that
    // another running copy may be writing, and a file of the user's with a similar name.
    fs::path exe = make_exe(tmp / "inst/app");
    fs::path stale = old(tmp.write("inst/.app.update-Ab12Cd", "half"));
    fs::path fresh = tmp.write("inst/.app.update-Xy34Zw", "half");
    fs::path notes = old(tmp.write("inst/.app.update-notes.txt", "mine"));

    auto proc = start_invoke(args({speech("speech.mp3", "a.mp3").string()}));
    ASSERT_TRUE(eventually([&] { return !noted(*stage, "hung").empty(); }));
    test::kill_at_once(proc.pid());  // no destructor runs
    proc.wait();
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(tmp / "tmp"))
        before.insert(e.path().filename().string());
    // The killed run's own start already took the old unowned one; its directory is still there.
    EXPECT_FALSE(before.contains("voxtrell-abc123"));
    ASSERT_EQ(before.size(), 5u) << "the killed run left its directory";

    auto next = platform::run_capture(VOXTRELL_INVOKE,
                                      {"--exe", exe.string(), "--data-dir", data().string(), "cancel_transcribe"});
    ASSERT_TRUE(next);
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(tmp / "tmp"))
        after.insert(e.path().filename().string());
    EXPECT_EQ(after, (std::set<std::string>{live->path().filename().string(), "voxtrell-my-notes", "voxtrell-def456",
                                            "voxtrell-lnk789"}));
    EXPECT_TRUE(fs::exists(live->path() / ".owner"));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace vx
