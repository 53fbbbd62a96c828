// The operating-system boundary as users meet it: arguments that reach a child intact, a file name
// outside ASCII through a whole transcription, and an update put over a program that is running.
// The same cases run on every system the build supports.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/install.hpp"
#include "platform/paths.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::CaseName;
using test::TempDir;

fs::path helper(const std::string& name) { return fs::path(VOXTRELL_FAKES_DIR) / platform::program_file_name(name); }

// Takes ownership of the descriptor and blocks until the writing end closes, which for a child's
// output is usually when it exits.
std::string read_all(platform::UniqueFd fd) { return platform::PipeReader(std::move(fd)).read_to_end(); }

struct ChildRun {
    int code = -1;
    std::string out;
};
// Runs a program to its end and returns its output and exit code. A failed start is reported as
// code -1 with the system's reason in `out`, so callers can print `out` whichever way the run
// failed.
ChildRun run(const fs::path& program, const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.capture_stdout = true;
    spec.null_stdin = true;
    spec.no_console_window = true;
    auto p = platform::spawn(spec);
    if (!p) return {-1, p.error()};
    ChildRun r;
    // Output is drained before waiting. A child that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides.
    r.out = read_all(p->take_stdout());
    // A wait that fails also becomes -1, but then `out` holds whatever the child printed instead
    // of a reason.
    r.code = p->wait().value_or(-1);
    return r;
}

// ---- arguments reach the child exactly ----

struct ArgCase {
    std::string name;
    std::vector<std::string> args;
};

class ArgumentRoundTrip : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentRoundTrip, ChildSeesEveryArgumentAsGiven) {
    const auto& args = GetParam().args;
    ChildRun r = run(helper("echo-args"), args);
    ASSERT_EQ(r.code, 0) << r.out;
    // The helper prints its arguments as a JSON array, so this compares their number and order as
    // well as their text. {"", "between", ""} must come back as three elements; a lost empty
    // argument would shorten the array.
    EXPECT_EQ(json::parse(r.out), json(args));
}

// The literals carry C++ escaping on top: "a\\\"b" is the four characters a, backslash, quote, b.
// Backslashes are the delicate part on Windows, where they are literal except in front of a quote.
// "C:\\Program Files\\" needs quoting for its space, and its final backslash must then be doubled
// or it would escape the closing quote.
INSTANTIATE_TEST_SUITE_P(
    Quoting, ArgumentRoundTrip,
    ::testing::Values(
        ArgCase{"plain", {"-m", "model.bin", "-otxt"}},
        ArgCase{"spaces", {"a b", " leading", "trailing ", "two  inner"}},
        ArgCase{"tabs_and_newlines", {"tab\there", "line\nbreak"}},
        ArgCase{"empty_arguments", {"", "between", ""}},
        ArgCase{"quotes", {"say \"hi\"", "\"", "\"\"", "a\"b"}},
        ArgCase{"backslashes_alone", {"C:\\dir\\file.wav", "\\\\server\\share", "a\\\\b"}},
        ArgCase{"backslashes_before_a_quote", {"a\\\"b", "a\\\\\"b", "\\\"", "x\\\\\\\"y"}},
        ArgCase{"backslashes_at_the_end_of_a_quoted_argument", {"C:\\Program Files\\", "dir with space\\\\", "\\"}},
        ArgCase{"shell_characters_stay_literal", {"%PATH%", "$HOME", "a&b|c", "<in>", "^caret", "*?", "'single'"}},
        ArgCase{"non_ascii", {"Grabación ü 日本.mp3", "Ελληνικά", "emoji 🎙"}},
        ArgCase{"explorer_select", {"/select,", "C:\\Users\\me\\My talk.txt"}}),
    CaseName{});

TEST(Process, AProgramThatIsNotThereIsAnErrorWithTheSystemsReason) {
    platform::ProcessSpec spec;
    // Two ways of being absent are tried: a bare name with no directory, and a full path through a
    // folder that does not exist.
    spec.program = "voxtrell-no-such-program-here";
    EXPECT_FALSE(platform::spawn(spec).has_value());
    spec.program = helper("echo-args").parent_path() / "gone" / "nothing";
    auto not_there = platform::spawn(spec);
    ASSERT_FALSE(not_there.has_value());
    EXPECT_FALSE(not_there.error().empty());
}

// Past both Linux's longest argument and Windows's longest command line: the start fails with the
// system's reason, rather than the child running without what it was given.
TEST(Process, ArgumentsTooLongForTheSystemAreAnErrorAndWhatFitsArrivesWhole) {
    // 30000 characters stay below Windows's 32767 for a whole command line and Linux's 131072
    // bytes for one argument; 200000 is beyond both. The short neighbours "before" and "after"
    // show whether anything around the long argument was lost or cut.
    struct Case {
        std::size_t length;
        bool starts;
    } const cases[] = {{30000, true}, {200000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<std::string> args = {"before", std::string(c.length, 'x'), "after"};
        ChildRun r = run(helper("echo-args"), args);
        if (!c.starts) {
            // -1 together with some text is how `run` reports a refused start. The message is cut
            // to 200 characters so that a failure does not print the whole long argument.
            EXPECT_EQ(r.code, -1) << r.out.substr(0, 200);
            EXPECT_FALSE(r.out.empty()) << "no reason given";
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.out.substr(0, 200);
        EXPECT_EQ(json::parse(r.out), json(args));
    }
}

// ---- a file name outside ASCII, end to end through the command line and the engine ----

struct UnicodeCase {
    std::string name;
    std::string file;   // the input's name
    bool needs_ffmpeg;  // converted before the engine runs
};

class UnicodeTranscription : public ::testing::TestWithParam<UnicodeCase> {};

TEST_P(UnicodeTranscription, TranscriptsAreWrittenBesideTheInputUnderItsOwnName) {
    const auto& c = GetParam();
    TempDir tmp;
    const fs::path app = tmp / "app";
    fs::create_directories(app / "resources" / "engine" / "cpu");
    fs::copy_file(helper("whisper-cli"), app / "resources" / "engine" / "cpu" / platform::program_file_name("whisper-cli"));
    tmp.write("app/resources/models/ggml-tiny.bin", test::kModelBytes);
    // The conversion is explicit because a path built from a narrow string on Windows is read in
    // the system's code page, which would garble these UTF-8 bytes.
    const fs::path folder = tmp.path() / platform::path_from_utf8("Música ü 日本");
    fs::create_directories(folder);
    const fs::path input = folder / platform::path_from_utf8(c.file);
    if (c.needs_ffmpeg) {
        // ffmpeg is found as the application finds it: shipped beside it, or installed.
        auto ffmpeg = platform::installed_program_candidates("ffmpeg");
        // The emptiness test must come first, since front() on an empty list is undefined.
        if (ffmpeg.empty() || !fs::exists(ffmpeg.front()))
            GTEST_SKIP() << "no ffmpeg for this system here (Debian has none for Windows, and Wine cannot run "
                            "the Linux one): the conversion step cannot be shown";
        fs::path wav = tmp.write("source.wav", test::wav_bytes(0.5));
        // The input's name already crosses the argument boundary here, as ffmpeg's output file.
        // With -y, ffmpeg overwrites without asking.
        ChildRun made = run(ffmpeg.front(), {"-y", "-loglevel", "error", "-i", platform::path_to_utf8(wav),
                                        platform::path_to_utf8(input)});
        ASSERT_EQ(made.code, 0);
    } else {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the command starts.
        std::ofstream(input, std::ios::binary) << test::wav_bytes(0.5);
    }

    // Only a cpu engine was laid out above, hence the request not to prefer a GPU.
    const json args = {{"args",
                        {{"files", {platform::path_to_utf8(input)}},
                         {"language", "es"},
                         {"model", "ggml-tiny.bin"},
                         {"formats", {"txt", "srt"}},
                         {"prefer_gpu", false}}}};
    ChildRun r = run(fs::path(VOXTRELL_INVOKE), {"--resource-dir", platform::path_to_utf8(app), "--data-dir",
                                            platform::path_to_utf8(tmp / "data"), "transcribe", args.dump()});
    ASSERT_EQ(r.code, 0) << r.out;
    // Takes the last line of output, which holds the result. The search starts two characters from
    // the end to step over the final line break: in "a\nb\n" it starts at index 2, finds the break
    // at 1 and yields "b\n". With a single line nothing is found, and npos + 1 wraps to 0, which
    // takes the whole output.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    const json result = json::parse(last).at("result").at(0);
    EXPECT_EQ(result["input"], platform::path_to_utf8(input));
    EXPECT_TRUE(result["ok"].get<bool>()) << result.dump();
    EXPECT_NE(result["text"].get<std::string>().find("Hello from the speech engine."), std::string::npos);
    // Cutting at the last dot by bytes is sound in UTF-8, where the byte for a dot never occurs
    // inside a longer character.
    const fs::path base = folder / platform::path_from_utf8(c.file.substr(0, c.file.rfind('.')));
    const std::vector<std::string> expected = {platform::path_to_utf8(base) + ".txt",
                                               platform::path_to_utf8(base) + ".srt"};
    EXPECT_EQ(result["outputs"], json(expected));
    for (const auto& f : expected) EXPECT_TRUE(fs::exists(platform::path_from_utf8(f))) << f;
}

INSTANTIATE_TEST_SUITE_P(Paths, UnicodeTranscription,
                         ::testing::Values(UnicodeCase{"wav_read_by_the_engine", "Grabación ü 日本.wav", false},
                                           UnicodeCase{"mp3_converted_first", "Grabación ü 日本.mp3", true}),
                         CaseName{});

// ---- an update replaces the program while it runs ----

TEST(StagedInstall, ReplacesAProgramThatIsRunningAndTheNewOneStarts) {
    TempDir tmp;
    const fs::path target = tmp / platform::path_to_utf8(platform::program_file_name("voxtrell"));
    fs::copy_file(helper("echo-args"), target);
    // The old program keeps running until this file appears, which lets the test decide when it
    // ends.
    const fs::path marker = tmp / "release-the-old-one";

    platform::ProcessSpec spec;
    spec.program = target;
    spec.args = {"--until", platform::path_to_utf8(marker), "old"};
    spec.capture_stdout = true;
    spec.null_stdin = true;
    auto old = platform::spawn(spec);
    ASSERT_TRUE(old.has_value()) << old.error();
    // The pipe is only taken here, not read. Reading to the end now would wait for a child that is
    // itself waiting for the marker.
    platform::UniqueFd old_out = old->take_stdout();

    // The new release: another program, so that the one that runs afterwards can be told apart.
    const std::string package = test::read_file(helper("nvidia-smi"));
    // The order is begin, write, commit, with the old program still running throughout. Neither
    // system lets a running program's file simply be written over, so the new bytes have to be
    // staged and then put in its place.
    auto staged = platform::StagedReplacement::begin(target);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    ASSERT_TRUE(staged->write(package).has_value());
    auto committed = staged->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(test::read_file(target), package);

    // The old program ran on undisturbed and ends normally.
    tmp.write("release-the-old-one", "");
    // The marker has to exist before this read, or the read would never return. The old program's
    // echoed arguments, "old" among them, prove that it is the one that answered.
    EXPECT_EQ(json::parse(read_all(std::move(old_out))), json({"--until", platform::path_to_utf8(marker), "old"}));
    EXPECT_EQ(old->wait(), 0);

    // The installed program is now the new one.
    test::ScopedEnv env;
    // Set in the test's own environment, from which the program started next inherits it. Its
    // plain text cannot be confused with the old program's JSON array.
    env.set("VOXTRELL_FAKE_SMI_OUTPUT", "new release\n");
    ChildRun started = run(target, {});
    EXPECT_EQ(started.code, 0);
    // Cut at the first carriage return or line feed, because a Windows program may end its line
    // with both.
    EXPECT_EQ(started.out.substr(0, started.out.find_first_of("\r\n")), "new release");
    // Nothing staged is left beside it apart from what the running program held.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".update-"), std::string::npos) << e.path();
}

TEST(StagedInstall, AnAbandonedUpdateLeavesTheProgramAndTheFolderAsTheyWere) {
    TempDir tmp;
    const fs::path target = tmp.write("voxtrell.bin", "installed");
    {
        // The inner block destroys the staged replacement without a commit. Its destructor has to
        // discard the half-written data, which the count of one directory entry then confirms.
        auto staged = platform::StagedReplacement::begin(target);
        ASSERT_TRUE(staged.has_value()) << staged.error();
        ASSERT_TRUE(staged->write(std::string("half a release")).has_value());
    }
    EXPECT_EQ(test::read_file(target), "installed");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vx
