// What a call's choices make of the engine's command line, and the choices refused before any work.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract.hpp"
#include "transcription/engine_command.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

// One row of the table. A non-empty error makes it a refusal, and its args and language are then
// ignored. The defaults let a row stop after the last field it cares about.
struct OptionCase {
    const char* name;
    TranscriptChoices choices;
    bool detector = true;  // the voice detector is installed
    // The engine's arguments after "-pp" and before the formats, or the call's error.
    std::vector<std::string> args = {};
    std::string error = {};
    // Can differ from the language chosen: an English-only model asked for "auto" is told "en".
    std::string language = "en";  // as the engine is told it
};

// Has to stay above kVadArgs, which is built from it: constants in one file are initialised in the
// order they are defined.
const fs::path kDetector = fs::path("models") / "ggml-silero-v6.2.0.bin";

// Leaves every other choice at its default. For vad that is a third state beside true and false:
// unset uses the detector if there is one, while true without a detector is an error.
TranscriptChoices choose(std::string model, std::string language = "en") {
    TranscriptChoices c;
    c.model = std::move(model);
    c.language = std::move(language);
    return c;
}
// Works on its own copy, so a row can change a fresh set of choices inside an expression. The auto
// parameter lets each row pass a different lambda.
TranscriptChoices with(TranscriptChoices c, auto change) {
    change(c);
    return c;
}

const std::string kVadArgs[] = {"--vad", "-vm", platform::path_to_utf8(kDetector)};
const std::string kLongPrompt(1000, 'x');
// 1,000 characters of two bytes each: the limit counts characters.
std::string umlauts(int n) {
    // umlauts(1000) is 2,000 bytes long, so a limit measured in bytes would refuse it.
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "\xC3\xBC";
    return s;
}

class EngineOptionsTable : public ::testing::TestWithParam<OptionCase> {};

// Runs a row through both stages: choose_engine_options turns the choices into options or an
// error, and engine_args turns the options into arguments. The arguments are then split into a
// fixed head and the part the row describes.
TEST_P(EngineOptionsTable, ArgumentsOrRefusal) {
    const auto& c = GetParam();
    auto chosen = choose_engine_options(c.choices, c.detector ? std::optional(kDetector) : std::nullopt);
    if (!c.error.empty()) {
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error(), c.error);
        // A refusal ends here: there are no options to build a command line from.
        return;
    }
    ASSERT_TRUE(chosen) << chosen.error();
    // The real check of the language. The head below repeats chosen->language, so it shows only
    // that the value is passed on.
    EXPECT_EQ(chosen->language, c.language);
    // Filled by position, so the order of the fields matters. The empty list leaves out the output
    // formats, which makes the options the last arguments.
    EngineSetup setup{
        "whisper-cli", true, std::nullopt, "m.bin", chosen->language, {}, 2, c.choices.task == "translate",
        chosen->engine};
    const auto args = engine_args(setup, {});
    const std::vector<std::string> head = {"-m", "m.bin", "-l", chosen->language, "-t", "2", "-pp"};
    // Guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(args.size(), head.size());
    EXPECT_EQ(std::vector(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // Compares whole lists, so an extra argument or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(std::vector(args.begin() + static_cast<std::ptrdiff_t>(head.size()), args.end()), c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineOptionsTable,
    ::testing::Values(
        OptionCase{
            "VadOnByDefaultWhenInstalled", choose("ggml-base.bin"), true, {kVadArgs[0], kVadArgs[1], kVadArgs[2]}},
        OptionCase{"VadOffByDefaultWhenMissing", choose("ggml-base.bin"), false, {}},
        OptionCase{"VadTurnedOff", with(choose("ggml-base.bin"), [](auto& c) { c.vad = false; }), true, {}},
        OptionCase{"VadAskedButMissing",
                   with(choose("ggml-base.bin"), [](auto& c) { c.vad = true; }),
                   false,
                   {},
                   std::string(contract::kVadMissing)},
        // One argument each, whatever it holds: no shell ever reads it.
        OptionCase{"PromptWithQuotesAndNonAscii",
                   with(choose("ggml-base.bin"),
                        [](auto& c) {
                            // Turning the detector off keeps its three arguments out, so the row
                            // shows only the option it is about. Rows that end in a refusal don't
                            // need this.
                            c.vad = false;
                            c.prompt = "Zoë \"Quinn\", O'Brien; $HOME `id`";
                        }),
                   true,
                   {"--prompt", "Zoë \"Quinn\", O'Brien; $HOME `id`"}},
        OptionCase{"PromptOfExactlyTheLimit",
                   with(choose("ggml-base.bin"),
                        [](auto& c) {
                            c.vad = false;
                            c.prompt = umlauts(contract::kMaxPromptChars);
                        }),
                   true,
                   {"--prompt", umlauts(contract::kMaxPromptChars)}},
        OptionCase{"PromptOverTheLimit",
                   with(choose("ggml-base.bin"), [](auto& c) { c.prompt = kLongPrompt + "y"; }),
                   true,
                   {},
                   std::string(contract::kPromptTooLong)},
        OptionCase{"MaxLineSplitsOnWords",
                   with(choose("ggml-base.bin"),
                        [](auto& c) {
                            c.vad = false;
                            // A line limit brings -sow with it, so lines break between words; the
                            // default of 0 adds neither argument.
                            c.max_line = 42;
                        }),
                   true,
                   {"-ml", "42", "-sow"}},
        OptionCase{"MaxLineZeroKeepsSegments", with(choose("ggml-base.bin"), [](auto& c) { c.vad = false; }), true, {}},
        OptionCase{"MaxLineOverTheLimit",
                   with(choose("ggml-base.bin"), [](auto& c) { c.max_line = contract::kMaxLineChars + 1; }),
                   true,
                   {},
                   "Characters per line must be from 0 to " + std::to_string(contract::kMaxLineChars)},
        OptionCase{"StereoDiarizes",
                   with(choose("ggml-base.bin"),
                        [](auto& c) {
                            c.vad = false;
                            c.speakers = "stereo";
                        }),
                   true,
                   {"-di"}},
        OptionCase{"TurnsWithTheTdrzModel",
                   with(choose("ggml-small.en-tdrz.bin"),
                        [](auto& c) {
                            c.vad = false;
                            // Accepted because of the model: the same choice with
                            // ggml-small.en.bin, whose name lacks the tdrz part, is refused in the
                            // next row.
                            c.speakers = "turns";
                        }),
                   true,
                   {"-tdrz"}},
        OptionCase{"TurnsWithAnotherModel",
                   with(choose("ggml-small.en.bin"), [](auto& c) { c.speakers = "turns"; }),
                   true,
                   {},
                   std::string(contract::kTurnsNeedTdrz)},
        OptionCase{"UnknownSpeakerOption",
                   with(choose("ggml-base.bin"), [](auto& c) { c.speakers = "many"; }),
                   true,
                   {},
                   "Unknown speaker option: many"},
        OptionCase{"EnglishOnlyWithAnotherLanguage",
                   choose("ggml-base.en.bin", "de"),
                   true,
                   {},
                   std::string(contract::kModelEnglishOnly)},
        OptionCase{"EnglishOnlyWithAutoHearsEnglish",
                   with(choose("ggml-base.en.bin", "auto"), [](auto& c) { c.vad = false; }),
                   true,
                   {},
                   {},
                   "en"},
        // Its speech is English already: the engine transcribes it.
        OptionCase{"EnglishOnlyTranslateIsTheTranscript",
                   with(choose("ggml-tiny.en.bin"),
                        [](auto& c) {
                            c.vad = false;
                            // The flag is still passed for an English-only model, whereas the
                            // turbo models below are refused for the same task.
                            c.task = "translate";
                        }),
                   true,
                   {"-tr"}},
        OptionCase{"TurboCannotTranslate",
                   with(choose("ggml-large-v3-turbo.bin", "de"), [](auto& c) { c.task = "translate"; }),
                   true,
                   {},
                   std::string(contract::kModelDoesNotTranslate)},
        OptionCase{"QuantizedTurboCannotTranslate",
                   with(choose("ggml-large-v3-turbo-q5_0.bin", "de"), [](auto& c) { c.task = "translate"; }),
                   true,
                   {},
                   std::string(contract::kModelDoesNotTranslate)},
        OptionCase{"LargeV3Translates",
                   with(choose("ggml-large-v3.bin", "de"),
                        [](auto& c) {
                            c.vad = false;
                            // This name is the beginning of both refused turbo names, so the
                            // refusal must not rest on "large-v3" alone.
                            c.task = "translate";
                        }),
                   true,
                   {"-tr"},
                   {},
                   "de"},
        OptionCase{"AllTogether",
                   with(choose("ggml-medium.bin", "auto"),
                        [](auto& c) {
                            // The options are set together to pin their order: detector, prompt,
                            // line length, speakers. vad stays unset and so comes on by default,
                            // and "auto" reaches the engine unchanged because this model is not
                            // English-only.
                            c.prompt = "Voxtrell";
                            c.max_line = 32;
                            c.speakers = "stereo";
                        }),
                   true,
                   {kVadArgs[0], kVadArgs[1], kVadArgs[2], "--prompt", "Voxtrell", "-ml", "32", "-sow", "-di"},
                   {},
                   "auto"}),
    test::CaseName());

// A re-run without carried context asks for it after the other options.
TEST(EngineOptions, NoContextAsksForNone) {
    EngineSetup setup{"whisper-cli", true, std::nullopt, "m.bin", "en", {"txt"}, 2, false, {}};
    // Set directly on the engine's options, without going through choose_engine_options.
    setup.options.no_context = true;
    const auto args = engine_args(setup, {});
    // Looks only at the last three arguments: "-mc 0" must come directly before the format, which
    // "txt" turns into -otxt.
    EXPECT_EQ(std::vector(args.end() - 3, args.end()), (std::vector<std::string>{"-mc", "0", "-otxt"}));
}

}  // namespace
}  // namespace vx
