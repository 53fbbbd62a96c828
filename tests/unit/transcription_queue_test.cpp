// A batch that changes while it runs: files enqueued, files cancelled alone, the whole batch
// paused and resumed with its engine or converter held where it is.
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/system.hpp"
#include "transcription/batch.hpp"
#include "transcription_batch_fixture.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::eventually;
using test::kText;
using test::noted;
using test::TranscribeBatch;

// A batch on its own thread, answered when it ends.
class RunningBatch {
public:
    // The command runs on this thread so that the test can send others meanwhile. args is moved
    // into the lambda, since the caller's value may be gone before the thread reads it.
    RunningBatch(test::SandboxApp& app, json args)
        : thread_([&app, this, args = std::move(args)] {
              reply_ = app.call("transcribe", args, std::chrono::seconds(300));
          }) {}
    // Joins before it reads reply_, so no lock is needed, and may be called again afterwards. An
    // error reply is thrown, which fails the test with the batch's own text.
    json results() {
        if (thread_.joinable()) thread_.join();
        if (!reply_ || !*reply_) throw std::runtime_error(reply_ ? reply_->error() : "no reply");
        return **reply_;
    }
    // A test left early by an ASSERT still waits here for the command to return, because the
    // thread writes reply_ and uses the app.
    ~RunningBatch() {
        if (thread_.joinable()) thread_.join();
    }

private:
    // Declared before thread_: it exists when the thread starts to run and outlives it when the
    // members are destroyed in reverse.
    std::optional<Result> reply_;
    std::jthread thread_;
};

class QueueBatch : public TranscribeBatch {
protected:
    void SetUp() override {
        TranscribeBatch::SetUp();
        install_engine("cpu");
        install_model();
    }
    // The file does not exist until open_gate(). A script's "wait_for" names it, which holds the
    // engine while the test sends its commands.
    fs::path gate() const { return tmp / "gate"; }
    void open_gate() const { std::ofstream(gate()) << "go"; }
    // Until the engine waits at the gate or hangs on its file.
    bool engine_waits() const {
        // A script with "wait_for" leads to the note "waiting", one with "hang_on" to "hung";
        // either one shows that the batch has reached the engine.
        return eventually([&] { return !noted(*stage, "waiting").empty() || !noted(*stage, "hung").empty(); });
    }
    // An error reply is reported with its text and counts as no match, so an expected false means
    // a successful answer of false.
    bool answered(std::string_view command, const json& args, const json& expected) {
        auto r = app.call(command, args);
        if (!r) ADD_FAILURE() << command << ": " << r.error();
        return r && *r == expected;
    }
};

TEST_F(QueueBatch, TheCommandsNeedARunningBatch) {
    for (auto [command, args] : std::vector<std::pair<const char*, json>>{
             {"pause_transcribe", json::object()},
             {"resume_transcribe", json::object()},
             {"cancel_file", {{"index", 0}}},
         })
        EXPECT_TRUE(answered(command, args, false)) << command;
    auto none = app.call("enqueue", {{"files", {silence("a.wav").string()}}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No transcription is running.");
    // No batch runs here either, so this text shows that an empty list is turned down before the
    // batch is looked for.
    auto empty = app.call("enqueue", {{"files", json::array()}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "No files selected.");
}

TEST_F(QueueBatch, EnqueuedFilesJoinTheRunningBatch) {
    // Set before the batch starts. The engine stays on the first file until the gate opens, so
    // both enqueues meet a running batch.
    stage->script({{"wait_for", gate().string()}});
    const auto a = silence("a.wav"), b = silence("b.wav"), c = silence("c.wav");
    RunningBatch batch(app, args({a.string()}));
    ASSERT_TRUE(engine_waits());
    // The answer lists the indexes the new files get: a.wav holds 0, so b.wav gets 1, and the next
    // two get 2 and 3.
    EXPECT_TRUE(answered("enqueue", {{"files", {b.string()}}}, json({1})));
    EXPECT_TRUE(answered("enqueue", {{"files", {c.string(), a.string()}}}, json({2, 3})));
    open_gate();
    const json r = batch.results();
    ASSERT_EQ(r.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i]["status"], "done") << i;
        EXPECT_EQ(r[i]["text"], kText) << i;
    }
    // The same input given again is named apart, as in a batch given both at once.
    EXPECT_EQ(r[3]["outputs"], json({(tmp / "rec/a (2).txt").string()}));
    EXPECT_EQ(test::read_file(tmp / "rec/c.txt"), kText);
    // The page hears the batch grow.
    EXPECT_EQ(app.events_named("vx-progress").back().payload["total"], 4);
    auto after = app.call("enqueue", {{"files", {b.string()}}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "No transcription is running.");
}

// What a crash would leave: the batch's journal names enqueued files among those left.
TEST_F(QueueBatch, EnqueuedFilesAreKeptInTheBatchsJournal) {
    stage->script({{"wait_for", gate().string()}});
    const auto a = silence("a.wav"), b = silence("b.wav");
    RunningBatch batch(app, args({a.string()}));
    ASSERT_TRUE(engine_waits());
    EXPECT_TRUE(answered("enqueue", {{"files", {b.string()}}}, json({1})));
    auto journal_left = [&] {
        // Takes the first .json file and passes over others; without one the result is null, which
        // fails the comparison below rather than the lookup.
        for (const auto& e : fs::directory_iterator(data() / "batches"))
            if (e.path().extension() == ".json") return json::parse(test::read_file(e.path()))["left"];
        return json();
    };
    // The answer to enqueue has come by now, so the journal must name b.wav already. a.wav is
    // still held in the engine and therefore counts as left.
    EXPECT_EQ(journal_left(), json({a.string(), b.string()}));
    open_gate();
    const json r = batch.results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1]["status"], "done");
}

struct FileCancelCase {
    const char* name;
    json script;  // its "wait_for" is the gate
    // With 1, each file goes to an engine run of its own; unset, the three waiting files share
    // one. So cancelling the waiting c.wav gives two starts in the first case and one in the
    // second.
    std::optional<std::uintmax_t> run_audio_bytes;
    std::vector<std::pair<std::size_t, bool>> asks;  // cancel_file index and its answer, in order
    std::vector<const char*> statuses;
    std::size_t engine_starts;
};

class CancelOneFile : public QueueBatch, public ::testing::WithParamInterface<FileCancelCase> {};

TEST_P(CancelOneFile, EndsThatFileAlone) {
    const auto& param = GetParam();
    json script = param.script;
    // The case table is built before a test has its folder, so the path of the gate is filled in
    // here. Scripts that hang on a file have no gate.
    if (script.contains("wait_for")) script["wait_for"] = gate().string();
    script["term_note"] = true;
    stage->script(script);
    app.run_audio_bytes = param.run_audio_bytes;
    const std::vector<fs::path> files = {silence("a.wav"), silence("b.wav"), silence("c.wav")};
    RunningBatch batch(app, args({files[0].string(), files[1].string(), files[2].string()}));
    // The cancels are sent once the engine is at work, so the state of each file is known: when it
    // hangs on b.wav in a run of its own, a.wav is done and its cancel answers false.
    ASSERT_TRUE(engine_waits());
    for (auto [index, answer] : param.asks)
        EXPECT_TRUE(answered("cancel_file", {{"index", index}}, answer)) << index;
    open_gate();
    const json r = batch.results();
    ASSERT_EQ(r.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string txt = (tmp / ("rec/" + files[i].stem().string() + ".txt")).string();
        EXPECT_EQ(r[i]["status"], param.statuses[i]) << i;
        if (r[i]["status"] == "done") {
            EXPECT_EQ(r[i]["text"], kText) << i;
            EXPECT_EQ(test::read_file(txt), kText) << i;
            continue;
        }
        EXPECT_EQ(r[i]["error"], "Cancelled") << i;
        EXPECT_FALSE(fs::exists(txt)) << i;
        EXPECT_EQ(test::stages_of(app, i).back().first, "cancelled") << i;
    }
    EXPECT_EQ(noted(*stage, "pid").size(), param.engine_starts);
    for (int pid : noted(*stage, "pid"))
        EXPECT_TRUE(test::process_gone(pid)) << pid;
    EXPECT_EQ(temp_entries(), 0u);
}

const json kGate = {{"wait_for", ""}};
INSTANTIATE_TEST_SUITE_P(
    Cases, CancelOneFile,
    ::testing::Values(
        // The engine is stopped when it reaches the file; what it had not reached yet runs again.
        FileCancelCase{"WaitingInTheEnginesRun", kGate, std::nullopt, {{2, true}}, {"done", "done", "cancelled"}, 1},
        FileCancelCase{"WaitingForARunOfItsOwn", kGate, 1, {{2, true}}, {"done", "done", "cancelled"}, 2},
        FileCancelCase{
            "BeingTranscribed", {{"hang_on", "a.wav"}}, std::nullopt, {{0, true}}, {"cancelled", "done", "done"}, 3},
        FileCancelCase{"BeingTranscribedAfterAFinishedOne",
                       {{"hang_on", "b.wav"}},
                       1,
                       {{0, false}, {1, true}, {1, true}},
                       {"done", "cancelled", "done"},
                       3},
        FileCancelCase{
            "NotOfTheBatch", kGate, std::nullopt, {{3, false}, {99999, false}}, {"done", "done", "done"}, 1}),
    test::CaseName());

enum class PauseEnd { resume, cancel, app_ends };

struct PauseCase {
    const char* name;
    bool in_converter;
    PauseEnd end;
};

class PauseBatch : public QueueBatch, public ::testing::WithParamInterface<PauseCase> {
protected:
    // A converter that notes its process id, then sits (as itself: exec keeps the id).
    void install_sitting_converter() const {
        fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg",
                                    "#!/bin/sh\necho $$ > '" + pid_file().string() + "'\nexec /bin/sleep 600\n");
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }
    fs::path pid_file() const { return tmp / "converter.pid"; }
    int converter_pid() const {
        // Stays 0 while the file is missing or empty, which is how the caller's polling tells that
        // the converter has not started.
        int pid = 0;
        std::ifstream(pid_file()) >> pid;
        return pid;
    }
};

TEST_P(PauseBatch, HoldsTheChildAtWork) {
    const auto& param = GetParam();
    if (param.in_converter)
        if (auto why = no_scripts(); !why.empty()) GTEST_SKIP() << why;
    if (param.in_converter) install_sitting_converter();
    stage->script({{"wait_for", gate().string()}});
    const fs::path input = param.in_converter ? tmp.write("rec/a.ogg", "sound") : silence("a.wav");
    RunningBatch batch(app, args({input.string()}));
    int pid = 0;
    if (param.in_converter) {
        ASSERT_TRUE(eventually([&] { return converter_pid() > 0; }));
        pid = converter_pid();
    } else {
        ASSERT_TRUE(engine_waits());
        pid = noted(*stage, "waiting").at(0);
    }
    EXPECT_TRUE(answered("pause_transcribe", json::object(), true));
    EXPECT_TRUE(answered("pause_transcribe", json::object(), true));  // paused already
    EXPECT_TRUE(eventually([&] { return test::process_held(pid); })) << pid;
    // Held, the engine cannot see the gate open.
    open_gate();

    if (param.end == PauseEnd::resume) {
        EXPECT_TRUE(answered("resume_transcribe", json::object(), true));
        EXPECT_TRUE(eventually([&] { return !test::process_held(pid); })) << pid;
        // Resumed, the engine sees the open gate and finishes. The converter would sleep for 600
        // seconds, so it is cancelled to end the batch.
        if (param.in_converter) {
            EXPECT_TRUE(answered("cancel_transcribe", json::object(), true));
        }
    } else if (param.end == PauseEnd::cancel) {
        // The held child must end without being resumed first, and once the batch is cancelled a
        // resume is refused.
        EXPECT_TRUE(answered("cancel_transcribe", json::object(), true));
        EXPECT_TRUE(answered("resume_transcribe", json::object(), false));
    } else {
        // Ends the children without telling the batch, so the file below is "failed" and not
        // "cancelled".
        platform::kill_all_children();
    }
    const json r = batch.results();
    ASSERT_EQ(r.size(), 1u);
    if (param.end == PauseEnd::resume && !param.in_converter) {
        EXPECT_EQ(r[0]["status"], "done");
        EXPECT_EQ(r[0]["text"], kText);
        EXPECT_EQ(test::read_file(tmp / "rec/a.txt"), kText);
    } else if (param.end == PauseEnd::app_ends) {
        EXPECT_EQ(r[0]["status"], "failed");
    } else {
        EXPECT_EQ(r[0]["status"], "cancelled");
    }
    EXPECT_TRUE(eventually([&] { return test::process_gone(pid); })) << pid;
    EXPECT_EQ(temp_entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseBatch,
                         ::testing::Values(PauseCase{"EngineResumed", false, PauseEnd::resume},
                                           PauseCase{"EngineCancelledWhilePaused", false, PauseEnd::cancel},
                                           PauseCase{"EngineEndedWithTheAppWhilePaused", false, PauseEnd::app_ends},
                                           PauseCase{"ConverterResumed", true, PauseEnd::resume},
                                           PauseCase{"ConverterCancelledWhilePaused", true, PauseEnd::cancel}),
                         test::CaseName());

// The time left is measured on a clock that stands still while the batch is paused.
TEST(RunControl, TheActiveClockStandsStillWhilePaused) {
    RunControl control;
    EXPECT_FALSE(control.paused());
    ASSERT_TRUE(control.pause());
    const auto held = control.active_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(control.active_now(), held);
    ASSERT_TRUE(control.resume());
    // After resume the active clock runs again but stays behind by the paused time: a pause of 30
    // ms leaves it at least 30 ms behind the real clock.
    EXPECT_GE(RunControl::Clock::now() - control.active_now(), std::chrono::milliseconds(30));
    control.cancel();
    // cancel() is final: the control refuses a pause or the cancelling of a single file
    // afterwards.
    EXPECT_FALSE(control.pause());
    EXPECT_FALSE(control.cancel_file(0));
    control.wait_while_paused();  // a cancelled batch never waits
}

}  // namespace
}  // namespace vx
