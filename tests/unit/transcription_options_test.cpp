// A batch's transcript options end to end with the engine stand-in: a loop run again without
// context, speakers from two channels and from turns, the language the engine detected, and the
// choices refused before any work.
#include <gtest/gtest.h>

#include "contract.hpp"
#include "transcription_batch_fixture.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::TranscribeBatch;

// One row of the option table below. The rows fill these members by position, so a new member
// belongs at the end with a default; put in the middle, it would shift the values of the rows that
// follow it.
struct OptionRun {
    const char* name;
    json asked;   // members added to the call's args
    json script;  // the engine stand-in's behaviour
    std::string model = "ggml-x.bin";
    int channels = 1;  // of the input WAV
    std::string text;  // the result's, when the file is done
    std::vector<std::string> notes = {};
    // The outer list has one entry per engine start, in order. {{}} therefore means one start with
    // none of the watched options, while {} means the engine was never started.
    std::vector<std::vector<std::string>> extra_args = {};  // per engine start: options it was given
    // Left empty, the history's speakers are not compared. A null entry stands for a segment
    // without a speaker.
    std::vector<json> speakers = {};                        // of the history's segments
    // Null still demands a null in the result; only the check of the history entry is skipped
    // then.
    json detected = nullptr;
    // When set, the file must fail with this text, and the expectations about text, notes and
    // history are not looked at.
    std::string error = {};  // the file's
};

class TranscriptOptions : public TranscribeBatch, public ::testing::WithParamInterface<OptionRun> {};

// The options an engine start was given, of those this test cares about.
std::vector<std::string> options_of(const json& run) {
    static const std::vector<std::string> watched = {"-mc", "-di", "-tdrz", "--prompt", "-ml"};
    std::vector<std::string> out;
    const auto& argv = run["argv"];
    // Options outside the watched list are skipped, so a new engine flag leaves the table valid.
    // "-di" and "-tdrz" stand alone; the others take the next element along. With "-mc", "0" the
    // result gets both, and the extra step of i keeps a value from being read as an option, even a
    // prompt whose text is "-di".
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (std::ranges::find(watched, argv[i].get<std::string>()) == watched.end()) continue;
        out.push_back(argv[i]);
        if (argv[i] != "-di" && argv[i] != "-tdrz" && i + 1 < argv.size()) out.push_back(argv[++i]);
    }
    return out;
}

// Runs one file through a whole batch and checks it from three sides: the options each engine
// start received, the result returned to the caller, and the entry saved in the history.
TEST_P(TranscriptOptions, ReachTheResultAndTheHistory) {
    const auto& c = GetParam();
    install_engine("cpu");
    tmp.write("data/models/" + c.model, test::kModelBytes);
    stage->script(c.script);
    const fs::path input = tmp.write("rec/talk.wav", test::wav_bytes(2.0, static_cast<std::uint16_t>(c.channels)));
    json call = args({input.string()}, false, c.model);
    // The update replaces top-level keys that args() may already have set, so a row's own choice
    // wins over the fixture's.
    call["args"].update(c.asked);
    auto r = app.call("transcribe", call);
    ASSERT_TRUE(r) << r.error();
    const json& result = (*r)[0];
    std::vector<std::vector<std::string>> given;
    for (const auto& run : stage->runs())
        given.push_back(options_of(run));
    // Compared before the branch for failures, so a failing row also proves how often the engine
    // started. The mono input asked for stereo speakers expects an empty list: it fails without
    // any start.
    EXPECT_EQ(given, c.extra_args);
    // Each start after the first tells the page that the text so far goes.
    const auto resets = app.events_named(contract::kEventSegmentsReset);
    // The test for empty keeps the unsigned subtraction from wrapping round when there was no
    // start. Two starts, as in the loop row, give one reset.
    EXPECT_EQ(resets.size(), given.empty() ? 0 : given.size() - 1);
    for (const auto& e : resets)
        EXPECT_EQ(e.payload, 0);
    if (!c.error.empty()) {
        EXPECT_EQ(result["error"], c.error);
        EXPECT_EQ(result["status"], "failed");
        return;
    }
    // Stops here on any other status, because the history file read below is found through the
    // result's history_id.
    ASSERT_EQ(result["status"], "done") << result.dump();
    EXPECT_EQ(result["text"], c.text);
    EXPECT_EQ(result["notes"], c.notes);
    EXPECT_EQ(result["detected_language"], c.detected);
    json entry = json::parse(test::read_file(data() / "history" / (result["history_id"].get<std::string>() + ".json")));
    std::vector<json> speakers;
    for (const auto& s : entry["document"]["segments"])
        speakers.push_back(s["speaker"]);
    if (!c.speakers.empty()) {
        EXPECT_EQ(speakers, c.speakers);
    }
    if (!c.detected.is_null()) {
        EXPECT_EQ(entry["detected_language"], c.detected);
    }
}

// Shared by two rows that differ only in loop_guard. With the guard on, a second start with "-mc
// 0" delivers the "segments" text; with it off, the three repeated lines stay as the result.
const json kLoop = {{"looping", {"Thank you.", "Thank you.", "Thank you."}}, {"segments", {"Hello there.", "Bye."}}};

// In the stereo row the marks 0, 1 and ? become Speaker 1, Speaker 2 and null in the history,
// while the text keeps them as printed. In the turns row a mark closes its segment: false, true,
// false gives Speaker 1, Speaker 1, Speaker 2, so the change shows on the segment after the mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptOptions,
    ::testing::Values(OptionRun{"LoopRunsAgainWithoutContext",
                                json::object(),
                                kLoop,
                                "ggml-x.bin",
                                1,
                                " Hello there.\n Bye.\n",
                                {std::string(contract::kRepeatedText)},
                                {{}, {"-mc", "0"}}},
                      OptionRun{"LoopGuardOff",
                                {{"loop_guard", false}},
                                kLoop,
                                "ggml-x.bin",
                                1,
                                " Thank you.\n Thank you.\n Thank you.\n",
                                {},
                                {{}}},
                      // Two the same are speech, not a loop.
                      OptionRun{"TwiceIsNoLoop",
                                json::object(),
                                {{"looping", {"Yes.", "Yes.", "No."}}},
                                "ggml-x.bin",
                                1,
                                " Yes.\n Yes.\n No.\n",
                                {},
                                {{}}},
                      OptionRun{"StereoMarksBecomeSpeakers",
                                {{"speakers", "stereo"}},
                                {{"speakers", {"0", "1", "?"}}, {"segments", {"Hi.", "Hello.", "Both."}}},
                                "ggml-x.bin",
                                2,
                                "(speaker 0) Hi.\n(speaker 1) Hello.\n(speaker ?) Both.\n",
                                {},
                                {{"-di"}},
                                {"Speaker 1", "Speaker 2", nullptr}},
                      OptionRun{"MonoWithStereoFails",
                                {{"speakers", "stereo"}},
                                json::object(),
                                "ggml-x.bin",
                                1,
                                "",
                                {},
                                {},
                                {},
                                nullptr,
                                std::string(contract::kOneChannel)},
                      OptionRun{"TurnsStartTheOtherSpeaker",
                                {{"speakers", "turns"}},
                                {{"segments", {"Hi.", "Still me.", "Hello."}}, {"turns", {false, true, false}}},
                                "ggml-small.en-tdrz.bin",
                                1,
                                " Hi.\n Still me. [SPEAKER_TURN]\n Hello.\n",
                                {},
                                {{"-tdrz"}},
                                {"Speaker 1", "Speaker 1", "Speaker 2"}},
                      OptionRun{"DetectedLanguageWithAuto",
                                {{"language", "auto"}},
                                {{"detected", "de"}, {"segments", {"Hallo."}}},
                                "ggml-x.bin",
                                1,
                                " Hallo.\n",
                                {},
                                {{}},
                                {},
                                "de"},
                      OptionRun{"PromptAndLinesReachTheEngine",
                                {{"prompt", "Zoë \"Q\""}, {"max_line", 30}, {"formats", {"txt", "srt"}}},
                                {{"segments", {"Hi."}}},
                                "ggml-x.bin",
                                1,
                                " Hi.\n",
                                {},
                                {{"--prompt", "Zoë \"Q\"", "-ml", "30"}}}),
    test::CaseName());

// Here the error is that of the whole call, not of one file as in OptionRun.
struct RefusedCall {
    const char* name;
    json asked;
    std::string model;
    std::string error;
};

class RefusedOptions : public TranscribeBatch, public ::testing::WithParamInterface<RefusedCall> {};

// The refusal must come as a failed call, with no event sent and no engine started. A problem
// found only in a file's audio, such as a missing second channel, is instead reported in that
// file's result.
TEST_P(RefusedOptions, BeforeAnyEvent) {
    const auto& c = GetParam();
    install_engine("cpu");
    // Every model gets the same bytes, so a row's model differs from another's by its file name
    // alone.
    tmp.write("data/models/" + c.model, test::kModelBytes);
    json call = args({silence("a.wav").string()}, false, c.model);
    call["args"].update(c.asked);
    auto reply = app.call("transcribe", call);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(stage->runs().empty());
}

// The detector row relies on this test installing nothing but the engine and one model. The prompt
// row sends 1001 one-byte characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptions,
    ::testing::Values(
        RefusedCall{"TurboTranslate",
                    {{"task", "translate"}},
                    "ggml-large-v3-turbo.bin",
                    std::string(contract::kModelDoesNotTranslate)},
        RefusedCall{"TurnsWithoutTdrz", {{"speakers", "turns"}}, "ggml-x.bin", std::string(contract::kTurnsNeedTdrz)},
        RefusedCall{"VadWithoutDetector", {{"vad", true}}, "ggml-x.bin", std::string(contract::kVadMissing)},
        RefusedCall{
            "EnglishModelGerman", {{"language", "de"}}, "ggml-base.en.bin", std::string(contract::kModelEnglishOnly)},
        RefusedCall{"PromptTooLong",
                    {{"prompt", std::string(1001, 'a')}},
                    "ggml-x.bin",
                    std::string(contract::kPromptTooLong)}),
    test::CaseName());

// Installed, the detector is used without being asked for.
TEST_F(TranscribeBatch, TheInstalledDetectorSkipsSilenceByDefault) {
    install_engine("cpu");
    install_model();
    // Putting the file among the models is all the setup there is; the call below does not mention
    // vad.
    const fs::path detector = tmp.write("data/models/ggml-silero-v6.2.0.bin", test::kModelBytes);
    auto results = transcribe_ok(args({silence("a.wav").string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    const auto runs = stage->runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& argv = runs[0]["argv"];
    // The search compares JSON values, hence the wrapped string. The checks after it also fix the
    // order: "--vad", then "-vm", then the detector's path directly behind it.
    auto at = std::ranges::find(argv, json("--vad"));
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(*(at + 1), "-vm");
    EXPECT_EQ(fs::path((at + 2)->get<std::string>()), detector);
}

}  // namespace
}  // namespace vx
