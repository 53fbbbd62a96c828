// One engine run against the engine stand-in: its command line, environment, events and the
// transcripts it is credited with.
#include <gtest/gtest.h>

#include "transcription/engine_run.hpp"
#include "support/system.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::EngineStage;

class EngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        // An inherited search path would otherwise reach the engine and change what the library
        // path tests see.
        env.set("LD_LIBRARY_PATH", std::nullopt);
        model = tmp.write("models/ggml-x.bin", test::kModelBytes);
        input = tmp.write("rec/talk.wav", test::wav_bytes(1.0));
    }
    // The language and the thread count return in the expected command line as "-l en" and "-t 3",
    // so changing them here changes that test.
    EngineSetup setup(std::vector<std::string> formats, bool use_gpu = false) const {
        return EngineSetup{test::fake_engine(), use_gpu, std::nullopt, model, "en", std::move(formats), 3};
    }
    // Without temp the engine reads the recording itself. With temp it reads that file, which is
    // also handed over as temporary so that the run has to delete it; the reported input stays the
    // recording in both cases.
    EngineOutcome run(const EngineSetup& s, std::optional<fs::path> temp = {}) {
        PreparedAudio audio{temp ? *temp : input, std::nullopt};
        if (temp) audio.temp.emplace(*temp);
        FileEvents events(app);
        RunControl control;
        return run_engine(events, s, EngineJob{FileSlot{0, 1, input.string()}, std::move(audio), tmp / "rec/talk"},
                          control);
    }
    // Gives the arguments of the latest run, program name first. If the engine was never started
    // the list is empty, so a comparison fails cleanly instead of calling back() on an empty list.
    std::vector<std::string> argv() const {
        auto runs = stage.runs();
        return runs.empty() ? std::vector<std::string>{} : runs.back()["argv"].get<std::vector<std::string>>();
    }

    // The order of these members matters: stage is built from tmp and env, so both have to be
    // declared before it, and they are destroyed after it.
    test::TempDir tmp;
    test::ScopedEnv env;
    EngineStage stage{tmp.path(), env};
    test::RecordingApp app;
    fs::path model, input;
};

struct FormatsCase {
    const char* name;
    std::vector<std::string> formats;
    bool use_gpu;
    std::vector<std::string> flags;    // after "-pp"
    std::vector<std::string> outputs;  // extensions, in order
};

class EngineFormats : public EngineRun, public ::testing::WithParamInterface<FormatsCase> {};

// Compares the complete command line, so the order of the arguments counts. Format flags follow
// the order asked for, and "-ng" comes last when the GPU is not to be used.
TEST_P(EngineFormats, CommandLineAndOutputs) {
    const auto& c = GetParam();
    auto r = run(setup(c.formats, c.use_gpu));
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> expected = {test::fake_engine().string(), "-m", model.string(), "-f", input.string(),
                                         "-of", (tmp / "rec/talk").string(), "-l", "en", "-t", "3", "-pp"};
    expected.insert(expected.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(argv(), expected);
    std::vector<std::string> outputs;
    for (const auto& ext : c.outputs) outputs.push_back((tmp / "rec/talk.").string() + ext);
    EXPECT_EQ(r->outputs, outputs);
    // The text comes back only when txt was asked for in exactly that spelling; other formats give
    // outputs but an empty text.
    bool wants_txt = std::ranges::count(c.formats, "txt") > 0;
    EXPECT_EQ(r->text, wants_txt ? " Hello from the speech engine.\n This is the second segment.\n" : "");
}

// A format that is not recognised adds neither a flag nor an output and is not an error: {"TXT",
// "srt"} runs as if only srt were asked, and {"docx"} succeeds with no outputs at all. A repeated
// format is passed and listed twice. The flag for json is "-ojf", the full form with word timing
// that the next test relies on.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFormats,
    ::testing::Values(
        FormatsCase{"AllThreeInOrder", {"vtt", "txt", "srt"}, false, {"-ovtt", "-otxt", "-osrt", "-ng"}, {"vtt", "txt", "srt"}},
        FormatsCase{"OnlySrt", {"srt"}, false, {"-osrt", "-ng"}, {"srt"}},
        FormatsCase{"TxtTwiceRepeats", {"txt", "txt"}, false, {"-otxt", "-otxt", "-ng"}, {"txt", "txt"}},
        FormatsCase{"MatchIsCaseSensitive", {"TXT", "srt"}, false, {"-osrt", "-ng"}, {"srt"}},
        FormatsCase{"GpuRunHasNoNg", {"txt"}, true, {"-otxt"}, {"txt"}},
        FormatsCase{"NoTranscriptFormatAsked", {"docx"}, false, {"-ng"}, {}},
        FormatsCase{"JsonLrcCsv", {"json", "lrc", "csv"}, false, {"-ojf", "-olrc", "-ocsv", "-ng"}, {"json", "lrc", "csv"}},
        FormatsCase{"AllSixInTheirOrder",
                    {"csv", "txt", "json", "srt", "lrc", "vtt"},
                    true,
                    {"-ocsv", "-otxt", "-ojf", "-osrt", "-olrc", "-ovtt"},
                    {"csv", "txt", "json", "srt", "lrc", "vtt"}}),
    test::CaseName());

// Looks inside the files because the flags alone do not show that word timing is there. The csv
// times are milliseconds: 0,500 is the same half second that the segment line shows as
// 00:00:00.500.
TEST_F(EngineRun, FullJsonCarriesWordTiming) {
    auto r = run(setup({"json", "csv", "lrc"}));
    ASSERT_TRUE(r) << r.error().message;
    json full = json::parse(test::read_file(tmp / "rec/talk.json"));
    ASSERT_EQ(full["transcription"].size(), 2u);
    const json& first = full["transcription"][0];
    EXPECT_EQ(first["text"], " Hello from the speech engine.");
    ASSERT_FALSE(first["tokens"].empty());
    EXPECT_TRUE(first["tokens"][0].contains("offsets"));
    EXPECT_TRUE(test::read_file(tmp / "rec/talk.csv").starts_with("start,end,text\n0,500,\" Hello"));
    EXPECT_TRUE(test::read_file(tmp / "rec/talk.lrc").starts_with("[by:whisper.cpp]\n[00:00.00] Hello"));
    EXPECT_EQ(r->text, "");  // no txt asked
}

struct TaskCase {
    const char* name;
    bool translate;
    const char* model_file;
    std::vector<std::string> flags;  // between "-pp" and the format flags
    std::string text;
};

class EngineTask : public EngineRun, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(EngineTask, TranslateAsksForEnglish) {
    const auto& c = GetParam();
    auto s = setup({"txt"});
    // Set on the finished setup because setup() has no parameter for it.
    s.translate = c.translate;
    s.model = tmp.write(std::string("models/") + c.model_file, test::kModelBytes);
    auto r = run(s);
    ASSERT_TRUE(r) << r.error().message;
    auto args = argv();
    auto pp = std::ranges::find(args, "-pp");
    // Guards pp + 1 below, which would step past the end if the flag were missing.
    ASSERT_NE(pp, args.end());
    // Takes what lies between the two flags. If "-otxt" were absent the slice would run to the end
    // of the command line and the comparison would fail.
    EXPECT_EQ(std::vector<std::string>(pp + 1, std::ranges::find(args, "-otxt")), c.flags);
    EXPECT_EQ(r->text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineTask,
    ::testing::Values(
        TaskCase{"TranscribeHasNoFlag", false, "ggml-x.bin", {}, " Hello from the speech engine.\n This is the second segment.\n"},
        TaskCase{"TranslateGivesEnglish", true, "ggml-x.bin", {"-tr"},
                 " Hello from the speech engine, in English.\n This is the second segment, translated.\n"},
        // The flag is still passed; the engine itself ignores it for an English-only model.
        TaskCase{"EnglishOnlyModelIgnoresIt", true, "ggml-base.en.bin", {"-tr"},
                 " Hello from the speech engine.\n This is the second segment.\n"}),
    test::CaseName());

// The engine's own percentage is mapped onto the range from 10 to 99: 26 gives 10 + 26 * 0.89 =
// 33.14 and 100 gives 99. A value beyond 100, here 305, is held at 99, which leaves 100 for
// "done". Repeated values are sent again and not merged.
TEST_F(EngineRun, EventsInOrderAndSegmentsTrimmed) {
    stage.script({{"progress", {26, 26, 100, 305}},
                  {"stdout", {"   [00:00:09.000 --> 00:00:10.000]   padded", "not a [segment --> line"}}});
    ASSERT_TRUE(run(setup({"txt"})));
    std::vector<std::pair<std::string, double>> want = {
        {"transcribing", 10.0}, {"transcribing", 33.14}, {"transcribing", 33.14},
        {"transcribing", 99.0}, {"transcribing", 99.0}, {"done", 100.0}};
    EXPECT_EQ(test::stages_of(app, 0), want);
    // Blanks before the bracket are removed, but the three spaces after it stay. The second
    // scripted line has a bracket and an arrow yet does not begin with the bracket, so it makes no
    // segment.
    std::vector<std::string> segments;
    for (const auto& e : app.events_named("vx-segment")) {
        EXPECT_EQ(e.payload[0], 0);
        segments.push_back(e.payload[1]);
    }
    EXPECT_EQ(segments, (std::vector<std::string>{"[00:00:09.000 --> 00:00:10.000]   padded",
                                                  "[00:00:00.000 --> 00:00:00.500]   Hello from the speech engine.",
                                                  "[00:00:00.500 --> 00:00:01.000]   This is the second segment."}));
}

TEST_F(EngineRun, FloodOfInvalidBytesOnBothPipesStillSucceeds) {
    // Far beyond what a pipe holds, so a reader that stopped early would stall or break the engine.
    stage.script({{"flood_bytes", 4 << 20}});
    auto r = run(setup({"txt"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, " Hello from the speech engine.\n This is the second segment.\n");
    EXPECT_EQ(test::stages_of(app, 0).back(), (std::pair<std::string, double>{"done", 100.0}));
    // The flood adds no segments of its own; the two that arrive are the engine's real ones.
    EXPECT_EQ(app.events_named("vx-segment").size(), 2u);
}

struct FailureCase {
    const char* name;
    json script;
    std::vector<std::string> formats;
    std::string model_bytes;
    std::string message;
};

class EngineFailures : public EngineRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EngineFailures, FailTheFileWithoutDone) {
    const auto& c = GetParam();
    stage.script(c.script);
    // A folder apart from tmp, so the temporary recording does not sit among the transcripts.
    test::TempDir scratch;
    fs::path temp = scratch.write("voxtrell_0_talk.wav", test::wav_bytes(0.5));
    // The unnamed stream closes at the end of the statement, so the engine finds the new bytes on
    // disk when it starts.
    std::ofstream(model, std::ios::trunc) << c.model_bytes;
    auto r = run(setup(c.formats), temp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // ran tells a failure of a started engine from one that could not be started, which a later
    // test checks as false.
    EXPECT_TRUE(r.error().ran);
    // The temporary recording has to be gone after a failure too, not just after a good run.
    EXPECT_FALSE(fs::exists(temp));
    for (const auto& [stage_name, percent] : test::stages_of(app, 0)) EXPECT_NE(stage_name, "done");
}

// An engine that reports failure, one given a file that is no model and one given nothing beyond
// the first four bytes all lead to the same message. The last row is different: the engine ends
// normally but leaves none of the files asked for, which counts as a failure of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFailures,
    ::testing::Values(
        FailureCase{"ExitOne", {{"exit", 1}}, {"txt"}, test::kModelBytes, "Engine exited with an error"},
        FailureCase{"InvalidModel", json::object(), {"txt"}, "not a model", "Engine exited with an error"},
        FailureCase{"CorruptModelAborts", json::object(), {"txt"}, "lmgg", "Engine exited with an error"},
        FailureCase{"NothingWritten", {{"write", json::array()}}, {"txt", "srt"}, test::kModelBytes,
                    "Engine produced no transcript"}),
    test::CaseName());

// The message shows that the engine ended without an error code here; what fails the run is that
// no file was written.
TEST_F(EngineRun, UnknownLanguageWritesNothing) {
    auto s = setup({"srt"});
    s.language = "xx";
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Engine produced no transcript");
}

// Three runs share one output name, so files of earlier runs lie in the way. Finding a transcript
// on disk is therefore not enough: a file counts for this run when this run wrote it.
TEST_F(EngineRun, StaleTranscriptIsNotThisRunsText) {
    tmp.write("rec/talk.txt", "words of an earlier run\n");
    auto only_srt = run(setup({"srt"}));
    ASSERT_TRUE(only_srt);
    EXPECT_EQ(only_srt->text, "");
    EXPECT_EQ(only_srt->outputs, std::vector<std::string>{(tmp / "rec/talk.srt").string()});

    // Both formats are asked for but the engine writes srt alone. The old txt still exists, and it
    // must appear neither in outputs nor as text, while the run succeeds on the strength of the
    // srt.
    stage.script({{"write", {"srt"}}});
    auto txt_not_rewritten = run(setup({"txt", "srt"}));
    ASSERT_TRUE(txt_not_rewritten);
    EXPECT_EQ(txt_not_rewritten->text, "");
    EXPECT_EQ(txt_not_rewritten->outputs, std::vector<std::string>{(tmp / "rec/talk.srt").string()});

    stage.script(json::object());
    auto rewritten = run(setup({"txt"}));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->text, " Hello from the speech engine.\n This is the second segment.\n");
}

// Text that cannot be decoded is left out of the answer, but the file was written by this run, so
// the run succeeds and lists it.
TEST_F(EngineRun, TranscriptNotUtf8GivesNoTextButIsListed) {
    stage.script({{"broken_txt", true}});
    auto r = run(setup({"txt"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->outputs, std::vector<std::string>{(tmp / "rec/talk.txt").string()});
}

TEST_F(EngineRun, EngineThatCannotStart) {
    test::TempDir scratch;
    fs::path temp = scratch.write("voxtrell_0_talk.wav", test::wav_bytes(0.5));
    auto s = setup({"txt"});
    // Points into the test's own folder, where no such file was made, so starting it fails with
    // the system's text for a missing program.
    s.engine = tmp / "no-such-engine";
    auto r = run(s, temp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to start engine: " + test::missing_program_text());
    EXPECT_FALSE(r.error().ran);
    EXPECT_FALSE(fs::exists(temp));
    // The first event is sent before the engine is started, so it appears even here, and nothing
    // may follow it.
    EXPECT_EQ(test::stages_of(app, 0), (std::vector<std::pair<std::string, double>>{{"transcribing", 10.0}}));
}

// For inherited, std::nullopt means the variable is not set, which differs from an empty string.
// For seen, it means the engine did not find the variable.
struct LibraryPathCase {
    const char* name;
    bool cuda;
    std::optional<std::string> inherited;
    std::optional<std::string> seen;
};

// The loader's search list, as each system has it.
const std::string kSearchVariable = test::per_system<std::string>("LD_LIBRARY_PATH", "PATH");
const std::string kCudaDir = test::per_system<std::string>(
    "/usr/local/cuda-13.0/lib64", "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v13.0\\bin\\x64");
const std::string kOtherDir = test::per_system<std::string>("/opt/lib", "C:\\Tools");
const std::string kSeparator = test::per_system<std::string>(":", ";");

class EngineLibraryPathRun : public EngineRun, public ::testing::WithParamInterface<LibraryPathCase> {};

TEST_P(EngineLibraryPathRun, ReachesTheEngine) {
    const auto& c = GetParam();
    // Applied after SetUp(), so on systems where the variable is LD_LIBRARY_PATH this replaces the
    // unset state made there.
    env.set(kSearchVariable, c.inherited);
    auto s = setup({"txt"}, true);
    if (c.cuda) s.cuda_dir = platform::path_from_utf8(kCudaDir);
    ASSERT_TRUE(run(s));
    auto runs = stage.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][kSearchVariable], c.seen ? json(*c.seen) : json(nullptr));
}

// The CUDA folder goes in front so that its libraries are found before others of the same name. An
// empty inherited value is treated like an unset one and leaves no separator behind; on Linux an
// empty entry in this list would mean the current folder. Without a CUDA folder the variable
// passes through unchanged, even on a GPU run.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLibraryPathRun,
    ::testing::Values(LibraryPathCase{"CudaAndUnsetGivesDirectoryAlone", true, std::nullopt, kCudaDir},
                      LibraryPathCase{"CudaAndEmptyGivesDirectoryAlone", true, "", kCudaDir},
                      LibraryPathCase{"CudaGoesInFront", true, kOtherDir, kCudaDir + kSeparator + kOtherDir},
                      LibraryPathCase{"NoCudaLeavesItUnset", false, std::nullopt, std::nullopt},
                      LibraryPathCase{"NoCudaLeavesItAlone", false, kOtherDir, kOtherDir}),
    test::CaseName());

}  // namespace
}  // namespace vx
