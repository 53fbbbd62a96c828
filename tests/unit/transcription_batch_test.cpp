// The transcribe command through the dispatcher: lookups, per-file failures and the results, one
// engine process for many files, the whole call's failures and the command-line front end.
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
using test::kText;
using test::TranscribeBatch;

// Two readable files around one that does not exist: the middle one must fail alone, while its
// neighbours finish with their results and events at their own indexes.
TEST_F(TranscribeBatch, ThreeFilesWithTheSecondMissing) {
    install_engine("cpu");
    install_model();
    auto a = silence("a.wav"), c = silence("c.wav");
    std::string missing = (tmp / "rec/missing.wav").string();
    auto reply = app.call("transcribe", args({a.string(), missing, c.string()}));
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 3u);
    // Compared as dumped text, so the order of the keys and 0.0 rather than 0 are part of what is
    // pinned. The engine is named although this file never reached it, and the absent values are
    // null rather than left out.
    EXPECT_EQ((*reply)[1].dump(), (ojson{{"input", missing},
                                         {"ok", false},
                                         {"status", "failed"},
                                         {"text", ""},
                                         {"outputs", ojson::array()},
                                         {"engine", "CPU"},
                                         {"seconds", 0.0},
                                         {"error", "File not found"},
                                         {"history_id", nullptr},
                                         {"detected_language", nullptr},
                                         {"notes", ojson::array()}})
                                      .dump());
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ((*reply)[i]["ok"], true);
        EXPECT_EQ((*reply)[i]["status"], "done");
        EXPECT_EQ((*reply)[i]["text"], kText);
        EXPECT_EQ((*reply)[i]["error"], nullptr);
        EXPECT_GT((*reply)[i]["seconds"].get<double>(), 0.0);
    }
    EXPECT_EQ((*reply)[2]["outputs"], json({(tmp / "rec/c.txt").string()}));

    using Stages = std::vector<std::pair<std::string, double>>;
    // Each stage with its file percentage. With the engine running from 10 to 99, one engine
    // percent is worth 0.89: 26 gives 10 + 26 * 0.89 = 33.14, 53 gives 57.17 and 80 gives 81.2. No
    // "converting" appears, as it does for the mp3 in the end-to-end test.
    Stages processed = {{"preparing", 0},     {"transcribing", 10},    {"transcribing", 33.14},
                        {"transcribing", 57.17}, {"transcribing", 81.2}, {"transcribing", 99}, {"done", 100}};
    EXPECT_EQ(test::stages_of(app, 0), processed);
    // The file that does not exist is announced and then gets no closing event; its failure is
    // told by the reply.
    EXPECT_EQ(test::stages_of(app, 1), (Stages{{"preparing", 0}}));
    EXPECT_EQ(test::stages_of(app, 2), processed);
    // The time left is told once the engine is a tenth into a file, and not before.
    std::vector<bool> told;
    // One entry for each of file 0's seven stages above. The first two are false because at 0 and
    // 10 the engine has not advanced; the next, at 33.14, is already past a tenth.
    for (const auto& e : app.events_named("vx-progress"))
        if (e.payload["index"] == 0) told.push_back(e.payload["eta_seconds"].is_number());
    EXPECT_EQ(told, (std::vector<bool>{false, false, true, true, true, true, true}));
    // Files strictly one after another.
    std::vector<std::uint64_t> order;
    // Repeats of the same index collapse into one entry, so files that interleaved would show up
    // as something like 0, 1, 0 instead of 0, 1, 2.
    for (const auto& e : app.events_named("vx-progress"))
        if (order.empty() || order.back() != e.payload["index"]) order.push_back(e.payload["index"]);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(app.events_named("vx-progress")[0].payload.dump(), (ojson{{"index", 0},
                                                                        {"total", 3},
                                                                        {"input", a.string()},
                                                                        {"percent", 0.0},
                                                                        {"stage", "preparing"},
                                                                        {"eta_seconds", nullptr}})
                                                                     .dump());
}

TEST_F(TranscribeBatch, EngineErrorKeepsTheBatchGoing) {
    install_engine("cpu");
    install_model();
    // Both inputs end in ".wav", so the engine fails on each of them and no success can hide a
    // batch that stopped early.
    stage->script({{"fail_on", ".wav"}});
    auto results = transcribe_ok(args({silence("a.wav").string(), silence("b.wav").string()}));
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, FileStatus::failed);
        EXPECT_EQ(r.error, "Engine exited with an error");
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_EQ(r.text, "");
        // Unlike the file that was not found, which reports exactly 0.0.
        EXPECT_GT(r.seconds, 0.0);  // the engine ran
    }
    // A failed file must not be shown as finished, even though the batch itself ran to its end.
    for (const auto& e : app.events_named("vx-progress")) EXPECT_NE(e.payload["stage"], "done");
}

// ---- one engine process for the batch ----

// What a batch told the page and returned, per file, without the times.
struct BatchTrace {
    // The reply without "seconds", and with "history_id" reduced to whether there was one; both
    // differ between two otherwise equal runs.
    json results;
    // One list for each input, in input order; a file without events keeps an empty list, so
    // indexes still match.
    std::vector<std::vector<std::pair<std::string, double>>> stages;
    std::vector<std::vector<std::string>> segments;
    // Memberwise, so two runs are equal when results, stages and segment texts all agree, order
    // included.
    bool operator==(const BatchTrace&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BatchTrace. Without it a failed comparison would not show the trace as readable JSON.
void PrintTo(const BatchTrace& t, std::ostream* os) {
    json j = {{"results", t.results}, {"stages", t.stages}, {"segments", t.segments}};
    *os << j.dump(1);
}

// One list of files, run twice by the test below. The file names choose the contents: see
// run_case, which also leaves names starting with "missing" uncreated.
struct BatchCase {
    const char* name;
    std::vector<std::string> files;  // under rec/; "*.mp3" real speech, "*.wav" silence, "noise.wav" not audio
    json script;                     // the engine's behaviour besides how many files it takes
    // Counts the second run alone; the starts of the file-by-file run are subtracted first.
    std::size_t batch_starts;        // engine starts when it takes several files
    std::uintmax_t run_audio_bytes = 0;  // audio one engine start takes; 0: as shipped
};

// The fixture is already a GoogleTest test class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class OneEngineProcess : public TranscribeBatch, public ::testing::WithParamInterface<BatchCase> {
protected:
    // Runs the case's files once, with `extra` laid over its engine script, and returns what can
    // be compared with another run. The same app serves both runs of a test, so inputs and events
    // are reset here, while history and the count of engine starts carry on.
    BatchTrace run_case(const json& extra) {
        const auto& c = GetParam();
        if (c.run_audio_bytes) app.run_audio_bytes = c.run_audio_bytes;
        // Takes away the outputs of the previous run too, so each run begins with the inputs alone
        // and cannot pass on files left by the other.
        fs::remove_all(tmp / "rec");
        std::vector<std::string> paths;
        for (const auto& f : c.files) {
            fs::path p = tmp / ("rec/" + f);
            // Deliberately empty: the path is still sent, but nothing is created. This has to come
            // first, since "missing.wav" would otherwise fall through to silence(). For the same
            // reason "noise.wav" is tested before the last branch, while "bad.wav" is plain
            // silence that fails through the script.
            if (f.starts_with("missing")) {
            } else if (f.ends_with(".mp3")) speech("speech.mp3", f);
            else if (f == "noise.wav") tmp.write("rec/" + f, "not a RIFF file at all, but long enough to be read");
            else silence(f);
            paths.push_back(p.string());
        }
        json script = c.script;
        // Keys in `extra` win over the case's own, and the other keys of the case stay.
        script.update(extra);
        stage->script(script);
        // stages_of and the segment loop below read the app's whole event list, so events of an
        // earlier run would be counted again.
        app.clear_events();
        json a = args(paths);
        a["args"]["formats"] = {"txt", "srt"};
        auto reply = app.call("transcribe", a);
        // Thrown rather than asserted: the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        if (!reply) throw std::runtime_error(reply.error());
        BatchTrace t;
        t.results = *reply;
        for (auto& r : t.results) {
            r.erase("seconds");
            // Each run keeps entries of its own: what must agree is whether a file got one.
            r["history_id"] = r["history_id"].is_string();
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            t.stages.push_back(test::stages_of(app, i));
            std::vector<std::string> segs;
            // The payload is a pair: the file's index, then the segment's text.
            for (const auto& e : app.events_named("vx-segment"))
                if (e.payload[0] == i) segs.push_back(e.payload[1]);
            t.segments.push_back(segs);
        }
        // Checked after each run, so files left behind by the batch are caught in both ways of
        // working.
        EXPECT_EQ(temp_entries(), 0u);
        return t;
    }
    // A running total for the whole test, hence the subtraction where it is used.
    std::size_t starts() const { return test::test_engine_starts(*stage); }
};

// The file-by-file run is the reference: an engine that refuses several files forces one process
// per file, and the batch run must give an equal trace with the expected number of starts.
TEST_P(OneEngineProcess, SameFilesEventsAndResultsAsOneProcessPerFile) {
    const auto& c = GetParam();
    const bool converts = std::ranges::any_of(c.files, [](const std::string& f) { return f.ends_with(".mp3"); });
    // WAV cases go on without speech or a converter, so batching is still tested on systems that
    // have neither.
    if (auto why = no_media(); converts && !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    if (no_media().empty()) install_real_ffmpeg();
    const BatchTrace per_file = run_case({{"refuse_several", true}});
    const std::size_t per_file_starts = starts();
    const BatchTrace batch = run_case(json::object());
    EXPECT_EQ(starts() - per_file_starts, c.batch_starts);
    EXPECT_EQ(batch, per_file);
    // Results the files' own way: written and credited beside each input.
    std::vector<std::string> inputs;
    for (const auto& f : c.files) inputs.push_back((tmp / ("rec/" + f)).string());
    // Worked out from the whole list, not file by file, because talk.wav and talk.mp3 share a
    // stem.
    const auto bases = output_bases(inputs, std::nullopt);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const json& r = batch.results[i];
        // A failed file has no outputs to look for; its result was already compared with the
        // reference.
        if (r["ok"] != true) continue;
        const fs::path& base = bases[i];
        EXPECT_EQ(r["outputs"], json({base.string() + ".txt", base.string() + ".srt"}));
        EXPECT_EQ(r["text"], test::read_file(base.string() + ".txt"));
    }
    // Progress within a file never goes back, and only "done" reaches 100.
    for (const auto& stages : batch.stages)
        for (std::size_t k = 1; k < stages.size(); ++k) {
            // Starting at 1 compares each stage with the one before and passes over lists of one
            // entry or none. Equal percentages are allowed.
            EXPECT_LE(stages[k - 1].second, stages[k].second);
            EXPECT_TRUE(stages[k].second < 100 || stages[k].first == "done");
        }
}

// SilenceBeyondOneRun traced: a.wav brings about 32 kB, below 40 kB, so b.wav joins it and the
// first start is full. The second takes c.wav and d.wav, with missing.wav adding neither audio nor
// a start between them, and e.wav is left for the third. AudioBeyondOneRun divides the same way,
// with speech in place of b.wav.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneEngineProcess,
    ::testing::Values(
        BatchCase{"MixedWavAndMp3", {"a.wav", "b.mp3", "c.wav", "d.mp3"}, json::object(), 1},
        BatchCase{"MissingFileInTheMiddle", {"a.wav", "missing.wav", "c.mp3"}, json::object(), 1},
        // The engine gives up at the failing file: what follows runs on its own.
        BatchCase{"FailingFileInTheMiddle", {"a.wav", "bad.wav", "c.wav", "d.mp3"}, {{"fail_on", "bad.wav"}}, 3},
        // The engine skips what it cannot read; that file is tried again on its own.
        BatchCase{"UnreadableFileInTheMiddle", {"a.wav", "noise.wav", "c.wav"}, json::object(), 2},
        BatchCase{"TwoFilesShareAStem", {"talk.wav", "talk.mp3"}, {{"segments", {"Same name."}}}, 1},
        BatchCase{"NothingWritten", {"a.wav", "b.wav"}, {{"write", json::array()}}, 1},
        // A second of WAV is 32 kB: each engine start takes files until their audio reaches 40 kB.
        BatchCase{"AudioBeyondOneRun", {"a.wav", "b.mp3", "c.wav", "missing.wav", "d.wav", "e.wav"}, json::object(), 3,
                  40'000},
        // The same without conversion (where no converter can be had, these are what shows a batch).
        BatchCase{"FailingWavInTheMiddle", {"a.wav", "bad.wav", "c.wav", "d.wav"}, {{"fail_on", "bad.wav"}}, 3},
        BatchCase{"SilenceBeyondOneRun", {"a.wav", "b.wav", "c.wav", "missing.wav", "d.wav", "e.wav"}, json::object(), 3,
                  40'000}),
    test::CaseName());

// An engine that accepts several files but delivers just the last must not cost the others their
// results: whatever lacks a result is run again singly.
TEST_F(TranscribeBatch, OldEngineThatKeepsOnlyTheLastFileFallsBackPerFile) {
    install_engine("cpu");
    install_model();
    auto a = silence("a.wav"), b = silence("b.wav"), c = silence("c.wav");
    stage->script({{"single_file", true}});
    auto results = transcribe_ok(args({a.string(), b.string(), c.string()}));
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(results[i].ok) << i;
        EXPECT_EQ(results[i].text, kText) << i;
        EXPECT_EQ(results[i].outputs, std::vector<std::string>{(tmp / "rec" / (std::string(1, char('a' + i)) + ".txt")).string()});
    }
    // One start for the batch, which did only c; a and b then on their own, in order.
    auto runs = stage->runs();
    std::vector<std::vector<std::string>> given;
    for (const auto& r : runs)
        if (r.contains("argv")) given.push_back(test::audio_args(r));
    // c is absent from the later starts: a result the batch did deliver is kept and not made
    // again.
    EXPECT_EQ(given, (std::vector<std::vector<std::string>>{{a.string(), b.string(), c.string()}, {a.string()}, {b.string()}}));
}

// The three flags say what exists before the call, so a case can leave out several things at once
// and show by its message which check comes first.
struct WholeCallCase {
    const char* name;
    bool files;
    bool engine;
    bool model;
    const char* model_name;
    std::string message;
    // Cases that stop at `message` get this default; writing {} in its place means no format at
    // all.
    std::vector<std::string> formats = {"txt"};
    const char* language = nullptr;  // the fixture's own when null
};

class WholeCallFailure : public TranscribeBatch, public ::testing::WithParamInterface<WholeCallCase> {};

// A refusal of the whole call is an error reply rather than a list of failed files, and it comes
// before any progress is told or any engine started.
TEST_P(WholeCallFailure, FailsBeforeAnyEvent) {
    const auto& c = GetParam();
    if (c.engine) install_engine("cpu");
    if (c.model) install_model();
    std::vector<std::string> files;
    if (c.files) files.push_back(silence("a.wav").string());
    json a = args(files, false, c.model_name);
    a["args"]["formats"] = c.formats;
    if (c.language) a["args"]["language"] = c.language;
    auto reply = app.call("transcribe", a);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.message);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(stage->runs().empty());
}

// The order of checks shows in what is absent. NoFilesFirst lacks engine and model too, yet hears
// about the files; NoEngineBeforeNoModel lacks both and hears about the engine;
// NoFormatBeforeAnyLookup lacks both and hears about the format. In UnknownFormatNamed the valid
// "txt" does not save the call.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeCallFailure,
    ::testing::Values(
        WholeCallCase{"NoFilesFirst", false, false, false, "ggml-x.bin", "No files selected."},
        WholeCallCase{"NoEngineBeforeNoModel", true, false, false, "ggml-x.bin",
                      "No transcription engine found (" + test::engine_program_text() + " missing)."},
        WholeCallCase{"ModelNameAsSent", true, true, true, "ggml-Tiny Model.bin",
                      "Model not found: ggml-Tiny Model.bin. Download it first."},
        WholeCallCase{"NoFormatBeforeAnyLookup", true, false, false, "ggml-x.bin", "No output format selected.", {}},
        WholeCallCase{
            "UnknownFormatNamed", true, true, true, "ggml-x.bin", "Unknown output format: docx", {"txt", "docx"}},
        WholeCallCase{"FormatNamesAreExact", true, true, true, "ggml-x.bin", "Unknown output format: TXT", {"TXT"}},
        // Refused before any file is converted, not once per file by the engine.
        WholeCallCase{"UnknownLanguage", true, true, true, "ggml-x.bin", "Unknown language: xx", {"txt"}, "xx"}),
    test::CaseName());

TEST_F(TranscribeBatch, ArgsWithoutPreferGpuAreRefused) {
    install_engine("cpu");
    install_model();
    json a = args({silence("a.wav").string()});
    a["args"].erase("prefer_gpu");
    auto reply = app.call("transcribe", a);
    ASSERT_FALSE(reply);
    // Just the beginning is pinned, leaving the wording of the detail after the colon free.
    EXPECT_TRUE(reply.error().starts_with("invalid args `args` for command `transcribe`: ")) << reply.error();
    EXPECT_TRUE(app.events().empty());
}

// Runs the front end as a separate process and reads its stdout as one JSON value per line: events
// first, the result last.
TEST_F(TranscribeBatch, EndToEndThroughTheCommandLineFrontEnd) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    // The tree layout a developer has: VOXTRELL_HOME/whisper.cpp/build-cpu/bin/whisper-cli.
    const fs::path bin = tree() / "build-cpu" / platform::build_tree_bin_dir();
    fs::create_directories(bin);
    fs::copy_file(test::fake_engine(), bin / platform::program_file_name("whisper-cli"));
    install_model();
    install_real_ffmpeg();
    auto input = speech("speech.mp3", "talk.mp3");
    // Takes the inner object so the formats can be changed; it is wrapped in "args" again for
    // start_invoke.
    json a = args({input.string()})["args"];
    a["formats"] = {"txt", "srt"};
    auto proc = start_invoke(json{{"args", a}});
    platform::PipeReader out(proc.take_stdout());
    std::vector<json> lines;
    // Reads to the end of the output before wait(): a child whose pipe filled up would block on
    // writing while this side waited for its exit.
    read_lines(out, [&](std::string_view l) { lines.push_back(json::parse(l)); });
    EXPECT_EQ(proc.wait(), 0);

    ASSERT_FALSE(lines.empty());
    std::vector<std::string> stages;
    std::size_t segments = 0;
    // Leaves out the last line, which holds the result. Writing i + 1 < size() rather than i <
    // size() - 1 avoids unsigned wrap-around on an empty list.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i]["event"] == "vx-progress") stages.push_back(lines[i]["payload"]["stage"]);
        if (lines[i]["event"] == "vx-segment") ++segments;
    }
    // The same sequence as for a WAV, with "converting" added because the input is an mp3.
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "converting", "transcribing", "transcribing",
                                                "transcribing", "transcribing", "transcribing", "done"}));
    // One for each of the two lines in kText.
    EXPECT_EQ(segments, 2u);
    const json& result = lines.back()["result"];
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["ok"], true);
    EXPECT_EQ(result[0]["text"], kText);
    EXPECT_EQ(result[0]["outputs"], json({(tmp / "rec/talk.txt").string(), (tmp / "rec/talk.srt").string()}));
    EXPECT_EQ(result[0]["engine"], "CPU");
    EXPECT_EQ(temp_entries(), 0u);
}

}  // namespace
}  // namespace vx
