// What the pipeline reads from the engine's pipes and how it names things, without processes.
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/pipe.hpp"
#include "support/temp_dir.hpp"
#include "transcription/engine_command.hpp"
#include "transcription/engine_output.hpp"
#include "transcription/records.hpp"
#include "transcription_fixture.hpp"
#include "support/system.hpp"

namespace vx {
namespace {

struct ProgressCase {
    const char* name;
    std::string line;
    // Kept as JSON text, not as a number, because the digits themselves are checked; none means
    // that the line is no progress line.
    std::optional<std::string> percent_json;  // as the page receives it
};

class ProgressLine : public ::testing::TestWithParam<ProgressCase> {};

// The engine's own percentage is mapped onto the span from 10 to 99 of the file's progress, as 10
// + 0.89 * p. For 45 that is 10 + 40.05 = 50.05.
TEST_P(ProgressLine, YieldsThePercentOfTheFile) {
    auto got = parse_progress(GetParam().line);
    ASSERT_EQ(got.has_value(), GetParam().percent_json.has_value());
    if (got) {
        // The value goes through the payload because its JSON form matters: a float widened to
        // double would print a long tail of digits, where the page should get 50.05.
        EXPECT_EQ(ojson(ProgressPayload{0, 1, "x", *got, "transcribing", std::nullopt})["percent"].dump(),
                  *GetParam().percent_json);
    }
}

// All digits after the first marker are joined and anything between them is skipped: 2x6 reads as
// 26 and gives 33.14, and "1 progress = 2" reads as 12 and gives 20.68. Values above 100 are
// clamped to 100, which also covers sixty nines, a number no integer type holds. The literal with
// invalid bytes is split since a hex escape would otherwise swallow the digit after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLine,
    ::testing::Values(
        ProgressCase{"FortyFiveIsShortest", "whisper_print_progress_callback: progress =  45%", "50.05"},
        ProgressCase{"HundredIsNinetyNine", "whisper_print_progress_callback: progress = 100%", "99.0"},
        ProgressCase{"ZeroIsTen", "progress =   0%", "10.0"},
        ProgressCase{"AboveHundredClamped", "progress = 305%", "99.0"},
        ProgressCase{"DigitsGatheredWherever", "progress = 2x6%", "33.14"},
        ProgressCase{"OnlyFirstMarkerCounts", "progress = 1 progress = 2", "20.68"},
        ProgressCase{"NoDigitsIgnored", "whisper_print_progress_callback: progress = %", std::nullopt},
        ProgressCase{"DigitsBeforeMarkerIgnored", "42 progress =", std::nullopt},
        ProgressCase{"MarkerIsCaseSensitive", "Progress = 50%", std::nullopt},
        ProgressCase{"MarkerNeedsItsBlank", "progress=50%", std::nullopt},
        ProgressCase{"InvalidBytesAroundDigits", "progress = \xff" "5\xc3" "0%", "54.5"},
        ProgressCase{"HugeNumberIsClamped", "progress = " + std::string(60, '9'), "99.0"}),
    test::CaseName());

struct SegmentCase {
    const char* name;
    const char* line;
    // The line as it is passed on, with its timestamps; none when the line is no segment.
    std::optional<std::string> segment;
};

class SegmentLine : public ::testing::TestWithParam<SegmentCase> {};

// Blanks are cut from both ends first, and then the line has to start with a bracket and contain
// an arrow. The order matters: an indented segment would otherwise be missed.
TEST_P(SegmentLine, IsTrimmedOrIgnored) { EXPECT_EQ(parse_segment(GetParam().line), GetParam().segment); }

// Trimming covers Unicode spaces as well: an ideographic space, a no-break space and a line
// separator are all removed, while blanks inside the line stay. The timestamps are not checked, so
// "[a] b --> c" passes as a segment.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentLine,
    ::testing::Values(
        SegmentCase{"LeadingBlanksRemoved", "   [00:00:00.520 --> 00:00:04.240]   Hello there.  ",
                    "[00:00:00.520 --> 00:00:04.240]   Hello there."},
        SegmentCase{"UnicodeSpaceRemoved", "\xE3\x80\x80\xC2\xA0[0 --> 1] hi\xE2\x80\xA8", "[0 --> 1] hi"},
        SegmentCase{"ArrowAnywhere", "[a] b --> c", "[a] b --> c"},
        SegmentCase{"NotStartingWithBracket", "x [00:00:00.000 --> 00:00:01.000] text", std::nullopt},
        SegmentCase{"NoArrow", "[00:00:00.000] text", std::nullopt},
        SegmentCase{"BlankLine", " \t ", std::nullopt}, SegmentCase{"EmptyLine", "", std::nullopt}),
    test::CaseName());

struct LinesCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

class PipeLines : public ::testing::TestWithParam<LinesCase> {};

// The bytes pass through a real pipe, so lines are put together from reads that end anywhere, also
// in the middle of a line or between a carriage return and its feed.
TEST_P(PipeLines, SplitAsWritten) {
    int fds[2];
    ASSERT_TRUE(test::make_pipe(fds));
    // Writing needs a thread of its own. A pipe holds a limited amount, so writing the long cases
    // before reading would block for good. Closing the write end tells the reader that the input
    // is over; without it read_lines would keep waiting.
    std::thread writer([&] {
        // Written in pieces that straddle the reader's buffer.
        const std::string& b = GetParam().bytes;
        for (std::size_t at = 0; at < b.size(); at += 5000) {
            auto piece = b.substr(at, 5000);
            ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
        ::close(fds[1]);
    });
    platform::PipeReader reader(fds[0]);
    std::vector<std::string> got;
    // The callback gets only a view of the line, so each one is copied into a string before the
    // next is read.
    read_lines(reader, [&](std::string_view l) { got.emplace_back(l); });
    // The thread uses fds by reference and has to end before this function does; destroying a
    // thread that was not joined would end the whole program.
    writer.join();
    EXPECT_EQ(got, GetParam().lines);
}

// A feed ends a line and does not open another, so "a\r\nb\n" is two lines and no bytes are no
// lines. Past kMaxLineBytes the rest is dropped up to the next feed, and reading goes on cleanly
// with "end". A carriage return right before a feed never counts towards the cap. One followed by
// more text is content: after cap - 1 bytes it takes the last place, and the yy behind it is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeLines,
    ::testing::Values(
        LinesCase{"CarriageReturnBeforeFeedRemoved", "a\r\nb\n", {"a", "b"}},
        LinesCase{"LastLineWithoutFeedCounts", "a\nb", {"a", "b"}},
        LinesCase{"EmptyLinesKept", "\n\nx\n", {"", "", "x"}},
        LinesCase{"LoneCarriageReturnInsideKept", "a\rb\n", {"a\rb"}},
        LinesCase{"InvalidBytesDoNotStopReading", "\xff\xfe\n\xc3\nlast\n", {"\xff\xfe", "\xc3", "last"}},
        LinesCase{"LineLongerThanTheBuffer", std::string(20000, 'x') + "\nend", {std::string(20000, 'x'), "end"}},
        LinesCase{"LineOverTheCapCutRestDropped",
                  std::string(platform::kMaxLineBytes, 'x') + std::string(100000, 'y') + "\nend\n",
                  {std::string(platform::kMaxLineBytes, 'x'), "end"}},
        LinesCase{"LineOfExactlyTheCapKept",
                  std::string(platform::kMaxLineBytes, 'x') + "\nend",
                  {std::string(platform::kMaxLineBytes, 'x'), "end"}},
        LinesCase{"CarriageReturnAtTheCapKeptWhenTheLineGoesOn",
                  std::string(platform::kMaxLineBytes - 1, 'x') + "\ryy\nend\n",
                  {std::string(platform::kMaxLineBytes - 1, 'x') + "\r", "end"}},
        LinesCase{"CarriageReturnAfterALineOfTheCapRemoved",
                  std::string(platform::kMaxLineBytes, 'x') + "\r\nend",
                  {std::string(platform::kMaxLineBytes, 'x'), "end"}},
        LinesCase{"CarriageReturnBeforeFeedAtTheCapRemoved",
                  std::string(platform::kMaxLineBytes - 1, 'x') + "\r\nend",
                  {std::string(platform::kMaxLineBytes - 1, 'x'), "end"}},
        LinesCase{"LastLineOverTheCapCut",
                  "a\n" + std::string(platform::kMaxLineBytes + 9000, 'z'),
                  {"a", std::string(platform::kMaxLineBytes, 'z')}},
        LinesCase{"NothingAtAll", "", {}}),
    test::CaseName());

struct NameCase {
    const char* name;
    std::string input;
    bool wav;
    std::string temp_name;    // for index 2
    // The path without a format's extension; a dot and the format are added to it for each
    // transcript.
    std::string output_base;
};

// Repeats whole strings, where std::string(n, c) could only repeat one byte; the two-byte
// characters of the long names need this.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A path of the tables, written with '/', with the separator this system's users type.
std::string native(const std::string& path) {
    // make_preferred turns '/' into the backslash on Windows and changes nothing on POSIX, so one
    // table serves both.
    return platform::path_to_utf8(platform::path_from_utf8(path).make_preferred());
}

class InputNames : public ::testing::TestWithParam<NameCase> {};

// Three answers from one input name: whether it is already a WAV by its extension, what its
// converted copy is called in the temporary folder, and where its transcripts go. The index is
// always 2 here and shows up in each temporary name.
TEST_P(InputNames, DecideConversionAndNames) {
    const auto& c = GetParam();
    const std::string input = native(c.input);
    EXPECT_EQ(is_wav_name(platform::path_from_utf8(input)), c.wav);
    EXPECT_EQ(temp_wav_name(2, input), c.temp_name);
    EXPECT_EQ(platform::path_to_utf8(output_base(input)), native(c.output_base));
}

// A name that is only ".wav" is all stem and no extension, so it counts as something to convert
// and becomes .wav.wav. A path that ends in a slash has no stem and falls back to audio and
// output. Only the temporary name is shortened, never the transcript's. The cut keeps characters
// whole: x and 59 two-byte characters make 119 bytes, and a sixtieth would make 121 and pass the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputNames,
    ::testing::Values(
        NameCase{"UpperCaseWav", "/rec/LECTURE.WAV", true, "voxtrell_2_LECTURE.wav", "/rec/LECTURE"},
        NameCase{"MixedCaseWav", "talk.WaV", true, "voxtrell_2_talk.wav", "./talk"},
        NameCase{"WaveIsNotWav", "/rec/clip.wave", false, "voxtrell_2_clip.wav", "/rec/clip"},
        NameCase{"NoExtension", "/rec/talk", false, "voxtrell_2_talk.wav", "/rec/talk"},
        NameCase{"DotWavAloneHasNoExtension", "/rec/.wav", false, "voxtrell_2_.wav.wav", "/rec/.wav"},
        NameCase{"LastExtensionOnly", "/rec/talk.final.mp4", false, "voxtrell_2_talk.final.wav", "/rec/talk.final"},
        NameCase{"BlanksKept", "/x/My Talk.mp4", false, "voxtrell_2_My Talk.wav", "/x/My Talk"},
        NameCase{"NoFileName", "/rec/", false, "voxtrell_2_audio.wav", "/rec/output"},
        NameCase{"LongStemShortened", "/rec/" + std::string(250, 'a') + ".mp3", false,
                 "voxtrell_2_" + std::string(kMaxTempStemBytes, 'a') + ".wav", "/rec/" + std::string(250, 'a')},
        NameCase{"LongStemCutBetweenCharacters", "/rec/x" + repeat("\xC3\xA9", 124) + ".ogg", false,
                 "voxtrell_2_x" + repeat("\xC3\xA9", 59) + ".wav", "/rec/x" + repeat("\xC3\xA9", 124)}),
    test::CaseName());

struct BasesCase {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> output_dir;
    std::vector<std::string> bases;
    // Empty when the files are the whole run.
    std::vector<std::string> set = {};  // the whole run, when the files are a part of it
};

class BatchOutputBases : public ::testing::TestWithParam<BasesCase> {};

// One base comes back for each file, in the order of the files. Inputs and expected bases both go
// through native, so the comparison does not hang on the separator of the system.
TEST_P(BatchOutputBases, NoFileTakesAnothersName) {
    const auto& c = GetParam();
    std::vector<std::string> files, got, want;
    for (const auto& f : c.files) files.push_back(native(f));
    const auto output_dir = c.output_dir ? std::optional(native(*c.output_dir)) : std::nullopt;
    std::vector<std::string> set;
    for (const auto& f : c.set)
        set.push_back(native(f));
    for (const auto& b : output_bases(files, output_dir, set))
        got.push_back(platform::path_to_utf8(b));
    for (const auto& b : c.bases) want.push_back(native(b));
    EXPECT_EQ(got, want);
}

// Names clash when folder and stem are the same, whatever the extension, and the next free number
// is taken. After talk (2).mp3 and talk.mp3 have their own names, talk.wav finds talk and talk (2)
// in use and becomes talk (3). Folders are compared by meaning, not spelling: /r/./sp and /r/sp
// are one, though the result keeps the spelling of its input. With a set, the set is numbered
// first, so talk.ogg from outside it comes third even when listed first.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchOutputBases,
    ::testing::Values(
        BasesCase{"DistinctStemsKeepTheirNames", {"/r/a.mp3", "/r/b.mp3"}, std::nullopt, {"/r/a", "/r/b"}},
        BasesCase{"SameStemBesideGetsNumbers",
                  {"/r/talk.mp3", "/r/talk.wav", "/r/talk.MP4"},
                  std::nullopt,
                  {"/r/talk", "/r/talk (2)", "/r/talk (3)"}},
        BasesCase{"SameStemInOtherFoldersBesideIsNoClash",
                  {"/a/talk.mp3", "/b/talk.mp3"},
                  std::nullopt,
                  {"/a/talk", "/b/talk"}},
        BasesCase{"SameStemInOtherFoldersMeetInTheOutputFolder",
                  {"/a/talk.mp3", "/b/talk.ogg", "/c/talk"},
                  "/out",
                  {"/out/talk", "/out/talk (2)", "/out/talk (3)"}},
        BasesCase{"RepeatedPathGetsItsOwnName", {"/r/a.mp3", "/r/a.mp3"}, std::nullopt, {"/r/a", "/r/a (2)"}},
        BasesCase{"NumberedNameAlreadyTakenIsSkipped",
                  {"/r/talk (2).mp3", "/r/talk.mp3", "/r/talk.wav"},
                  std::nullopt,
                  {"/r/talk (2)", "/r/talk", "/r/talk (3)"}},
        BasesCase{"TheFirstKeepsThePlainNameEvenLater",
                  {"/r/talk.wav", "/r/talk (2).wav", "/r/talk.mp3"},
                  std::nullopt,
                  {"/r/talk", "/r/talk (2)", "/r/talk (3)"}},
        BasesCase{"OutputFolderWithTrailingSlash", {"/a/x.mp3"}, "/out/", {"/out/x"}},
        BasesCase{"RelativeInputWithoutFolder", {"talk.mp3"}, std::nullopt, {"./talk"}},
        BasesCase{"OneFolderSpelledTwoWays",
                  {"/r/sp/talk.mp3", "/r/./sp/talk.wav"},
                  std::nullopt,
                  {"/r/sp/talk", "/r/./sp/talk (2)"}},
        // A part of a run (a shard, a re-run of what changed) names its files as the whole run does.
        BasesCase{
            "ASubsetIsNamedAsItsRun", {"/r/talk.wav"}, std::nullopt, {"/r/talk (2)"}, {"/r/talk.mp3", "/r/talk.wav"}},
        BasesCase{
            "ShardsMeetInOneOutputFolder", {"/b/talk.wav"}, "/out", {"/out/talk (2)"}, {"/a/talk.wav", "/b/talk.wav"}},
        BasesCase{"FilesOutsideTheSetComeAfterIt",
                  {"/r/talk.ogg", "/r/talk.mp3"},
                  std::nullopt,
                  {"/r/talk (3)", "/r/talk"},
                  {"/r/talk.mp3", "/r/talk.wav"}}),
    test::CaseName());

// Formats are matched exactly: upper-case JSON, a name that is not in the list and the empty
// string find nothing. An unknown format gives a null pointer, so callers have to test it before
// they read engine_flag.
TEST(EngineFormatFlags, EveryFormatHasItsFlag) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"txt", "-otxt"}, {"srt", "-osrt"},    {"vtt", "-ovtt"}, {"json", "-ojf"},     {"lrc", "-olrc"},
        {"csv", "-ocsv"}, {"JSON", std::nullopt}, {"wts", std::nullopt}, {"", std::nullopt}};
    for (const auto& [format, flag] : cases) {
        const auto* known = find_output_format(format);
        EXPECT_EQ(known ? std::optional<std::string>(known->engine_flag) : std::nullopt, flag) << format;
    }
}

// The loader searches the folders from left to right, so the toolkit's folder has to stand before
// whatever the variable already held. An unset variable and an empty one are treated alike.
TEST(EngineLibraryPath, CudaDirectoryGoesFirst) {
    const std::string cuda = test::per_system<std::string>(
        "/usr/local/cuda/lib64", "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\v13.0\\bin\\x64");
    const std::string other = test::per_system<std::string>("/opt/lib", "C:\\Windows\\system32");
    const std::string separator = test::per_system<std::string>(":", ";");
    EXPECT_EQ(engine_library_path(platform::path_from_utf8(cuda), other), cuda + separator + other);
    // No empty entry: the loader would read it as the working directory.
    EXPECT_EQ(engine_library_path(platform::path_from_utf8(cuda), std::nullopt), cuda);
    EXPECT_EQ(engine_library_path(platform::path_from_utf8(cuda), ""), cuda);
}

struct CudaCase {
    const char* name;
    std::vector<std::string> dirs;   // created under the root
    std::vector<std::string> files;  // created under the root
    // Relative to the root; none when no folder qualifies.
    std::optional<std::string> found;
};

class CudaRuntime : public ::testing::TestWithParam<CudaCase> {};

// Folder names are ranked as text, highest first, so 9.0 comes before 13.0 because '9' sorts after
// '1'. A folder that really holds the runtime library beats that order. The layout is built in an
// empty root, so toolkits installed on the machine have no influence.
TEST_P(CudaRuntime, HighestVersionFirst) {
    test::TempDir root;
    for (const auto& d : GetParam().dirs) fs::create_directories(root / d);
    for (const auto& f : GetParam().files) root.write(f);
    auto got = find_cuda_runtime_dir(root.path());
    if (!GetParam().found) {
        EXPECT_FALSE(got);
    } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, root / *GetParam().found);
    }
}

// The toolkits' layouts differ: /usr/local/cuda-V/lib64, and on Windows CUDA\vV\bin\x64 (bin
// before CUDA 13), where every folder is a toolkit.
const std::vector<CudaCase> kPosixCudaCases = {
    CudaCase{"TextOrderNotNumeric", {"cuda-9.0/lib64", "cuda-13.0/lib64"}, {}, "cuda-9.0/lib64"},
    CudaCase{"RuntimeLibraryPreferred",
             {"cuda-9.0/lib64", "cuda-13.0/lib64"},
             {"cuda-13.0/lib64/libcudart.so.13"},
             "cuda-13.0/lib64"},
    CudaCase{"WithoutLibraryFolderSkipped", {"cuda-9.0", "cuda-12.4/lib64"}, {}, "cuda-12.4/lib64"},
    CudaCase{"OtherNamesIgnored", {"zcuda/lib64", "lib/lib64"}, {}, std::nullopt},
    CudaCase{"FilesIgnored", {}, {"cuda-12"}, std::nullopt},
    CudaCase{"NothingThere", {}, {}, std::nullopt}};
// Creating v13.0/bin/x64 creates bin as well, so both are candidates there: x64 is taken first,
// unless the runtime library lies in bin. v12.4/bin has no x64 below it and is taken itself. The
// name of the toolkit's folder does not matter here, unlike in the POSIX table, where zcuda is
// ignored.
const std::vector<CudaCase> kWindowsCudaCases = {
    CudaCase{"TextOrderNotNumeric", {"v9.0/bin/x64", "v13.0/bin/x64"}, {}, "v9.0/bin/x64"},
    CudaCase{"RuntimeLibraryPreferred",
             {"v9.0/bin/x64", "v13.0/bin/x64"},
             {"v13.0/bin/x64/cudart64_13.dll"},
             "v13.0/bin/x64"},
    CudaCase{"WithoutLibraryFolderSkipped", {"v9.0", "v12.4/bin/x64"}, {}, "v12.4/bin/x64"},
    CudaCase{"X64BeforeBin", {"v13.0/bin/x64"}, {}, "v13.0/bin/x64"},
    CudaCase{"BinOfAnOlderToolkit", {"v12.4/bin"}, {}, "v12.4/bin"},
    CudaCase{"RuntimeLibraryInBinPreferred", {"v13.0/bin/x64"}, {"v13.0/bin/cudart64_13.dll"}, "v13.0/bin"},
    CudaCase{"AnyFolderNameIsAToolkit", {"zcuda/bin/x64"}, {}, "zcuda/bin/x64"},
    CudaCase{"FilesIgnored", {}, {"v12"}, std::nullopt},
    CudaCase{"NothingThere", {}, {}, std::nullopt}};

// Both tables are compiled on every system, and only the one for the current system is run.
INSTANTIATE_TEST_SUITE_P(Cases, CudaRuntime, ::testing::ValuesIn(test::per_system(kPosixCudaCases, kWindowsCudaCases)),
                         test::CaseName());

// A root that does not exist gives an empty result and no exception, since most machines have no
// toolkit.
TEST(CudaRuntime, RootThatCannotBeListed) { EXPECT_FALSE(find_cuda_runtime_dir("/nonexistent/voxtrell/root")); }

// A journal keeps the arguments as JSON: a batch taken up again asks for the same transcripts.
TEST(Records, TranscriptOptionsSurviveTheirJson) {
    TranscribeArgs a;
    a.files = {"a.wav"};
    a.language = "auto";
    a.model = "ggml-small.en-tdrz.bin";
    a.formats = {"srt"};
    a.vad = false;
    // A letter outside ASCII and a pair of quotes, so the prompt survives only if it is encoded
    // and escaped properly.
    a.prompt = "Zoë \"Q\"";
    a.max_line = 42;
    a.loop_guard = false;
    a.speakers = "turns";
    TranscribeArgs back;
    // The arguments go through text and not just through a JSON value, as they would when written
    // to a file and read again.
    from_json(json::parse(ojson(a).dump()), back);
    // Switched off is not the same as not set: an optional holding false must not come back empty.
    EXPECT_EQ(back.vad, std::optional(false));
    EXPECT_EQ(back.prompt, a.prompt);
    EXPECT_EQ(back.max_line, 42);
    EXPECT_FALSE(back.loop_guard);
    EXPECT_EQ(back.speakers, "turns");
}

// The records are compared as text because the order of the members is part of what is promised.
// Values that are missing appear as null and lists without entries as [], so a reader finds the
// same members in every record.
TEST(Records, MembersInOrder) {
    // The initialiser stops at history_id; detected_language and notes keep their defaults and are
    // still written, as null and [].
    FileResult failed{"a.mp3", false, FileStatus::failed, "", {}, "CPU", 0, "File not found", std::nullopt};
    EXPECT_EQ(
        ojson(failed).dump(),
        R"({"input":"a.mp3","ok":false,"status":"failed","text":"","outputs":[],"engine":"CPU","seconds":0.0,"error":"File not found","history_id":null,"detected_language":null,"notes":[]})");
    FileResult ok{"b.wav",      true, FileStatus::done,       "hi\n", {"b.txt"}, "GPU", 1.5, std::nullopt,
                  "20261215-1", "de", {"Repeated text found"}};
    EXPECT_EQ(
        ojson(ok).dump(),
        R"({"input":"b.wav","ok":true,"status":"done","text":"hi\n","outputs":["b.txt"],"engine":"GPU","seconds":1.5,"error":null,"history_id":"20261215-1","detected_language":"de","notes":["Repeated text found"]})");
    FileResult cancelled{"c.ogg", false, FileStatus::cancelled, "", {}, "CPU", 0, "Cancelled", std::nullopt};
    EXPECT_EQ(ojson(cancelled)["status"], "cancelled");
    // Without an estimate eta_seconds is null and not left out.
    EXPECT_EQ(ojson(ProgressPayload{1, 3, "c.ogg", 5.0f, "converting", std::nullopt}).dump(),
              R"({"index":1,"total":3,"input":"c.ogg","percent":5.0,"stage":"converting","eta_seconds":null})");
    // The estimate is rounded to whole seconds: 89.6 is sent as 90, without a decimal point.
    EXPECT_EQ(ojson(ProgressPayload{1, 3, "c.ogg", 50.05f, "transcribing", 89.6})["eta_seconds"].dump(), "90");
}

// These five have no default to fall back on. Other options, such as vad or the prompt, are not in
// this object, and reading it still succeeds.
TEST(Records, ArgsNeedAllFiveFields) {
    json full = {{"files", {"a"}}, {"language", "en"}, {"model", "m"}, {"formats", {"txt"}}, {"prefer_gpu", true}};
    auto args = full.get<TranscribeArgs>();
    EXPECT_EQ(args.files, std::vector<std::string>{"a"});
    EXPECT_TRUE(args.prefer_gpu);
    for (const char* field : {"files", "language", "model", "formats", "prefer_gpu"}) {
        // A fresh copy for each pass, so exactly one field is missing at a time.
        json partial = full;
        partial.erase(field);
        EXPECT_THROW(partial.get<TranscribeArgs>(), json::exception) << field;
    }
    // A field of the wrong type is refused like a missing one; the string "yes" is not taken for
    // true.
    json wrong = full;
    wrong["prefer_gpu"] = "yes";
    EXPECT_THROW(wrong.get<TranscribeArgs>(), json::exception);
}

}  // namespace
}  // namespace vx
