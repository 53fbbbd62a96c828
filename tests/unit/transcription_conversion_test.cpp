// The batch's audio: conversion with the real ffmpeg on real speech, a converter that fails or is
// missing, and inputs that are no regular files.
// What a system does not have (FIFOs, sockets, shell scripts as programs, a converter for Windows)
// skips the single case that needs it, with the reason.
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

// One row names the speech sample, the name it gets as input, whether it must pass through ffmpeg,
// and the stem its transcript must take. Only the last extension is dropped, so "talk.final.mp3"
// gives "talk.final", while "talk" stays whole.
struct ConversionCase {
    const char* name;
    const char* source;  // real speech
    const char* input;
    bool converted;
    const char* stem;
};

class SpeechConversion : public TranscribeBatch, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(SpeechConversion, ReachesTheEngineAsWav) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    fs::path input = speech(c.source, c.input);
    auto results = transcribe_ok(args({input.string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error.value_or("");
    // The transcript belongs beside the input, not beside the temporary WAV. ".txt" is appended to
    // the string because replacing the extension would turn "talk.final" into "talk.txt".
    EXPECT_EQ(results[0].outputs, std::vector<std::string>{(tmp / "rec" / c.stem).string() + ".txt"});

    auto runs = stage->runs();
    ASSERT_EQ(runs.size(), 1u);
    // The engine's audio file is read by its position in the command line, so a change in the
    // order of the engine's arguments has to be followed here.
    fs::path wav = runs[0]["argv"][4].get<std::string>();
    bool saw_converting = false;
    // Both parts must match in the same event, but it may come anywhere among the events of file
    // 0.
    for (const auto& [s, p] : test::stages_of(app, 0))
        saw_converting = saw_converting || (s == "converting" && p == 5);
    // Compared both ways: a converted file must announce it, and a WAV passed on as it is must
    // not.
    EXPECT_EQ(saw_converting, c.converted);
    if (c.converted) {
        // For "clip.wave" this expects "voxtrell_0_clip.wav". Only the name is compared, as the
        // file itself is gone once the batch has replied.
        EXPECT_EQ(wav.filename(), std::string("voxtrell_0_") + c.stem + ".wav");
        // The WAV lies in a directory of its own directly under the temporary folder. That
        // directory's name is not fixed, so the comparison goes up two levels and skips it.
        EXPECT_EQ(wav.parent_path().parent_path(), tmp / "tmp");
        // These values were noted during the engine's run. They match the -ar 16000, -ac 1 and
        // pcm_s16le that the converter is asked for.
        EXPECT_EQ(runs[0]["wav"], (json{{"rate", 16000}, {"channels", 1}, {"bits", 16}}));
    } else {
        EXPECT_EQ(wav, input);
        EXPECT_EQ(runs[0]["wav"]["rate"], 22050);  // espeak-ng's own rate, untouched
    }
    // Holds for both kinds of case: after a success the private directory must be gone too, not
    // only after a failure.
    EXPECT_EQ(temp_entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeechConversion,
    ::testing::Values(ConversionCase{"UpperCaseWavGoesUnchanged", "speech.wav", "LECTURE.WAV", false, "LECTURE"},
                      ConversionCase{"WaveIsConverted", "speech.mp3", "clip.wave", true, "clip"},
                      ConversionCase{"NoExtensionIsConverted", "speech.ogg", "talk", true, "talk"},
                      ConversionCase{"TranscriptsBesideTheInput", "speech.mp3", "talk.final.mp3", true, "talk.final"}),
    test::CaseName());

// No ffmpeg is installed here. The MP3 comes first on purpose, so the WAV after it shows that one
// failed file does not end the batch.
TEST_F(TranscribeBatch, NoConverterFailsOnlyWhatNeedsConverting) {
    install_engine("cpu");
    install_model();
    // Real speech where it can be made; elsewhere silence, and an MP3 that nothing reads.
    const bool media = no_media().empty();
    auto mp3 = media ? speech("speech.mp3", "speech.mp3") : tmp.write("rec/speech.mp3", "ID3");
    auto wav = media ? speech("speech.wav", "speech.wav") : silence("speech.wav");
    auto results = transcribe_ok(args({mp3.string(), wav.string()}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].error, "ffmpeg not found (needed for non-WAV audio)");
    EXPECT_EQ(results[0].seconds, 0.0);
    // The whole list is compared, so neither a "converting" event nor one about the failure may
    // follow; the page learns of the error from the reply.
    EXPECT_EQ(test::stages_of(app, 0), (std::vector<std::pair<std::string, double>>{{"preparing", 0}}));
    EXPECT_TRUE(results[1].ok);
}

// The script body runs after a first command that logs the arguments. The braces in ${13} matter,
// as a shell reads $13 as $1 followed by a 3. The error is compared in full, so a case also fixes
// what is not added to the message.
struct ConverterCase {
    const char* name;
    const char* script;  // body of a shell script standing in for ffmpeg; ${13} is the output
    const char* error;
};

class BrokenConverter : public TranscribeBatch, public ::testing::WithParamInterface<ConverterCase> {};

TEST_P(BrokenConverter, FailsTheFile) {
    if (auto why = no_scripts() + no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    fs::path log = tmp / "ffmpeg-args";
    // The arguments are logged before the case's own body runs, so the log is there even when the
    // body kills its shell. printf repeats its format for each argument, which gives one line per
    // argument.
    fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() +
                                                                   "'\n" + GetParam().script + "\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    auto input = speech("speech.mp3", "clip.mp3");
    auto results = transcribe_ok(args({input.string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, GetParam().error);
    EXPECT_EQ(results[0].seconds, 0.0);
    // With its only file lost in conversion, the batch must not start the engine at all.
    EXPECT_TRUE(stage->runs().empty());

    std::vector<std::string> argv;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        argv.push_back(line);
    // Fatal, because the lines below use the last element. The count also ties the command line to
    // the scripts: an argument added before the output would move it away from ${13}.
    ASSERT_EQ(argv.size(), 13u);
    // The last argument is left out, since its directory differs from run to run; its file name is
    // checked on its own below.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
              (std::vector<std::string>{"-nostdin", "-y", "-loglevel", "error", "-i", input.string(), "-ar", "16000",
                                        "-ac", "1", "-c:a", "pcm_s16le"}));
    EXPECT_EQ(fs::path(argv.back()).filename(), "voxtrell_0_clip.wav");
    // Matters most for WritesThenFails, where the converter did create the file before it gave up.
    EXPECT_FALSE(fs::exists(argv.back()));
    EXPECT_EQ(temp_entries(), 0u);
}

// Exit status 0 is not enough: without an output file the conversion still failed. The message is
// the last line of standard error that is not blank, so "[mp3 @ 0x1] Header missing" and the empty
// line at the end are both passed over. A last line without a line feed counts as well, and the
// byte \377, which is not valid UTF-8, comes out as U+FFFD (EF BF BD). With nothing on standard
// error, the message ends after "(ffmpeg)".
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenConverter,
    ::testing::Values(ConverterCase{"ExitsNonZero", "exit 1", "Audio conversion failed (ffmpeg)"},
                      ConverterCase{"ExitsZeroWritingNothing", "exit 0", "Audio conversion failed (ffmpeg)"},
                      ConverterCase{"WritesThenFails", "echo partial > \"${13}\"; exit 1",
                                    "Audio conversion failed (ffmpeg)"},
                      ConverterCase{"KilledBySignal", "kill -9 $$", "Audio conversion failed (ffmpeg)"},
                      ConverterCase{"LastLineOfItsMessage",
                                    "printf '[mp3 @ 0x1] Header missing\\n%s: Invalid data found when "
                                    "processing input\\n\\n' x >&2; exit 1",
                                    "Audio conversion failed (ffmpeg): x: Invalid data found when processing input"},
                      ConverterCase{"MessageWithoutLineFeedAndBadBytes", "printf 'No such codec \\377' >&2; exit 69",
                                    "Audio conversion failed (ffmpeg): No such codec \xEF\xBF\xBD"}),
    test::CaseName());

// The scripted cases invent their messages; this one holds the choice of the last line against
// what the real ffmpeg prints. A change in ffmpeg's wording would show up here.
TEST_F(TranscribeBatch, RealConverterSaysWhy) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    // The extension does not rule the file out beforehand: anything not taken for a WAV is handed
    // to ffmpeg, which decides.
    fs::path input = tmp.write("rec/notes.bin", "hello, this is text and not audio\n");
    auto results = transcribe_ok(args({input.string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error,
              "Audio conversion failed (ffmpeg): " + input.string() + ": Invalid data found when processing input");
    EXPECT_EQ(temp_entries(), 0u);
}

// A temporary folder that is not there is named, not left for the user to guess.
TEST_F(TranscribeBatch, MissingTemporaryFolderIsNamed) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    const fs::path gone = tmp / "no-such-tmp";
    // All three are set, so whichever one the system consults, it is led to the missing folder.
    for (const char* name : {"TMPDIR", "TMP", "TEMP"})
        env.set(name, gone.string());
    auto results = transcribe_ok(args({speech("speech.mp3", "talk.mp3").string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    // As the system spells the folder (Windows may add a separator or change its case).
    const std::string error = results[0].error.value_or("");
    EXPECT_TRUE(error.starts_with("Audio conversion failed (ffmpeg): the temporary folder ")) << error;
    EXPECT_NE(error.find("no-such-tmp"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with(" does not exist")) << error;
}

// A key typed into the terminal that runs the command line must not reach the converter.
TEST_F(TranscribeBatch, ConverterGetsNoStandardInput) {
    if (auto why = no_scripts() + no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    fs::path seen = tmp / "ffmpeg-stdin";
    fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg",
                                "#!/bin/sh\nread -r key; printf '%s' \"$key\" > '" + seen.string() + "'\nexit 1\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    int keys[2];
    ASSERT_TRUE(test::make_pipe(keys));
    // Two bytes fit in the pipe's buffer, so this does not block although nobody is reading yet. A
    // converter that inherited the pipe would find "q" waiting.
    ASSERT_EQ(::write(keys[1], "q\n", 2), 2);
    // The test process's own standard input is swapped for the pipe, since that is what a child
    // inherits by default. It is put back before the checks below, so a failed one cannot leave
    // later tests reading from the pipe.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(keys[0], STDIN_FILENO);
    auto results = transcribe_ok(args({speech("speech.mp3", "clip.mp3").string()}));
    ::dup2(saved, STDIN_FILENO);
    for (int fd : {saved, keys[0], keys[1]})
        ::close(fd);
    ASSERT_EQ(results.size(), 1u);
    std::ifstream in(seen);
    // Without this check, a converter that never ran would look the same as one that read nothing.
    ASSERT_TRUE(in);
    std::string key(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(key, "");
}

TEST_F(TranscribeBatch, LongInputNameConverts) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    // The transcript keeps the full stem and is no longer than the input's name. The usual
    // temporary name would be longer: "voxtrell_0_" (11), the stem (247) and ".wav" (4) make 262,
    // above the 255 bytes common file systems allow. So the temporary name cannot simply repeat
    // the stem.
    const std::string stem(247, 'n');  // with ".mp3", the longest name the system allows
    auto input = speech("speech.mp3", stem + ".mp3");
    auto results = transcribe_ok(args({input.string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error.value_or("");
    EXPECT_EQ(results[0].outputs, std::vector<std::string>{(tmp / "rec" / (stem + ".txt")).string()});
}

TEST_F(TranscribeBatch, PathWithNulIsNotFound) {
    install_engine("cpu");
    install_model();
    // This file makes the test meaningful: a C call given the path below stops at the NUL and
    // would find a.wav.
    auto a = silence("a.wav");
    // The part before the NUL names a real file; the path as a whole names none.
    auto results = transcribe_ok(args({a.string() + std::string(1, '\0') + ".mp3"}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, "File not found");
    EXPECT_TRUE(stage->runs().empty());
    // A transcript here would mean that the path had been cut short and a.wav transcribed in its
    // place.
    EXPECT_FALSE(fs::exists(tmp / "rec/a.txt"));
}

// The input is made by a function, because the cases are built before any test has its directory.
// An empty result makes the test skip that case instead of failing it.
struct SpecialFileCase {
    const char* name;
    std::function<std::optional<fs::path>(const fs::path& dir)>
        make;  // the input, made inside `dir`; none: no such thing here
};

class SpecialFileInput : public TranscribeBatch, public ::testing::WithParamInterface<SpecialFileCase> {};

// Such inputs would hold the converter or the engine for ever (a FIFO nobody writes) or make no sense.
TEST_P(SpecialFileInput, FailsAtOnce) {
    install_engine("cpu");
    install_model();
    // The makers put their files straight into this directory and do not create it themselves.
    fs::create_directories(tmp / "rec");
    const auto made = GetParam().make(tmp / "rec");
    if (!made) GTEST_SKIP() << "no such file here: " << test::why_not_here();
    const fs::path& input = *made;
    // A converter that notes it ran, where a script can be one; elsewhere there is none to start.
    fs::path ran = tmp / "ffmpeg-ran";
    // The script leaves a mark as soon as it starts, so the check below can tell "never started"
    // from "started and failed".
    if (test::shell_scripts_run()) {
        fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }
    // An ordinary WAV follows the special file, to show that the batch goes on after refusing the
    // first.
    auto results = transcribe_ok(args({input.string(), silence("after.wav").string()}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].error, "Not a regular file");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(results[1].ok);
    // The single run is the one for after.wav; the special file must not have caused another.
    EXPECT_EQ(stage->runs().size(), 1u);
}

// The names cover both ways an input can go: one ending in .wav would reach the engine directly,
// one ending in .mp3 the converter. Each has to be refused before that choice has any effect.
INSTANTIATE_TEST_SUITE_P(Cases, SpecialFileInput,
                         ::
                             testing::Values(SpecialFileCase{"Fifo",
                                                             [](const fs::path& d) -> std::optional<fs::path> {
                                                                 if (!test::make_fifo(d / "pipe.wav"))
                                                                     return std::nullopt;
                                                                 return d / "pipe.wav";
                                                             }},
                                             SpecialFileCase{"FifoNeedingConversion",
                                                             [](const fs::path& d) -> std::optional<fs::path> {
                                                                 if (!test::make_fifo(d / "pipe.mp3"))
                                                                     return std::nullopt;
                                                                 return d / "pipe.mp3";
                                                             }},
                                             SpecialFileCase{"Directory",
                                                             [](const fs::path& d) -> std::optional<fs::path> {
                                                                 // A directory can be made on any system, so this
                                                                 // case has no way to skip. Its .mp3 ending makes it
                                                                 // look like audio by name alone.
                                                                 fs::create_directories(d / "folder.mp3");
                                                                 return d / "folder.mp3";
                                                             }},
                                             SpecialFileCase{"Device",
                                                             [](const fs::path&) { return test::device_file(); }},
                                             SpecialFileCase{"LinkToDevice",
                                                             [](const fs::path& d) -> std::optional<fs::path> {
                                                                 // The link has an ordinary name in an ordinary
                                                                 // folder, so the file type must be that of its
                                                                 // target. Skipped where there is no device file or
                                                                 // no link can be made.
                                                                 const auto device = test::device_file();
                                                                 if (!device ||
                                                                     !test::make_symlink(*device, d / "zero.wav"))
                                                                     return std::nullopt;
                                                                 return d / "zero.wav";
                                                             }},
                                             SpecialFileCase{"Socket",
                                                             [](const fs::path& d) -> std::optional<fs::path> {
                                                                 if (!test::make_socket_file(d / "sock.mp3"))
                                                                     return std::nullopt;
                                                                 return d / "sock.mp3";
                                                             }}),
                         test::CaseName());

}  // namespace
}  // namespace vx
