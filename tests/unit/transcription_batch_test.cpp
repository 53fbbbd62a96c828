// The transcribe command through the dispatcher: lookups, the GPU decision, conversion with the
// real ffmpeg on real speech, per-file failures and the results.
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
#include "transcription.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::EngineStage;

class TranscribeBatch : public test::EnvSandbox {
protected:
    void SetUp() override {
        test::real_ffmpeg();  // looked up before the sandbox narrows PATH
        test::speech_dir();
        EnvSandbox::SetUp();
        fs::create_directories(tmp / "tmp");
        stage.emplace(tmp.path(), env);
    }

    void install_engine(const std::string& build) const {
        fs::path p = res() / "resources" / "engine" / build / platform::program_file_name("whisper-cli");
        fs::create_directories(p.parent_path());
        fs::copy_file(test::fake_engine(), p);
    }
    // Why real speech and the real converter cannot be had here; empty when they can.
    static std::string no_media() {
        if (test::real_ffmpeg() && !test::speech_dir().empty()) return "";
        return "no espeak-ng or ffmpeg for this system here (Debian has none for Windows, and the Linux ones "
               "that Wine would start cannot be waited for)";
    }
    // Why a shell script cannot stand in for the converter here; empty when it can.
    static std::string no_scripts() { return test::shell_scripts_run() ? "" : test::why_not_here(); }
    void install_model() const { tmp.write("data/models/ggml-x.bin", test::kModelBytes); }
    void install_real_ffmpeg() const {
        ASSERT_TRUE(test::real_ffmpeg());
        fs::create_symlink(*test::real_ffmpeg(), bin() / "ffmpeg");
    }
    // A copy of the real speech in `source` (speech.wav, .mp3 or .ogg) at rec/`name`.
    fs::path speech(const std::string& source, const std::string& name) const {
        if (test::speech_dir().empty()) throw std::runtime_error("espeak-ng or ffmpeg missing");
        fs::path p = tmp / ("rec/" + name);
        fs::create_directories(p.parent_path());
        fs::copy_file(test::speech_dir() / source, p, fs::copy_options::overwrite_existing);
        return p;
    }
    fs::path silence(const std::string& name) const { return tmp.write("rec/" + name, test::wav_bytes(1.0)); }

    static json args(std::vector<std::string> files, bool prefer_gpu = false, std::string model = "ggml-x.bin") {
        return {{"args",
                 {{"files", std::move(files)},
                  {"language", "en"},
                  {"model", std::move(model)},
                  {"formats", {"txt"}},
                  {"prefer_gpu", prefer_gpu}}}};
    }
    std::vector<FileResult> transcribe_ok(const json& a) {
        auto r = app.call("transcribe", a);
        if (!r) throw std::runtime_error(r.error());
        std::vector<FileResult> out;
        for (const auto& j : *r) {
            FileResult f{j["input"], j["ok"], j["text"], j["outputs"], j["engine"], j["seconds"], std::nullopt};
            if (!j["error"].is_null()) f.error = j["error"];
            out.push_back(std::move(f));
        }
        return out;
    }
    // voxtrell-invoke transcribing with this sandbox's resources and data, its stdout piped, in a
    // process group of its own (as a shell's job is), with no terminal input.
    platform::Process start_invoke(const json& transcribe_args) const {
        platform::ProcessSpec spec{VOXTRELL_INVOKE,
                                   {"--resource-dir", res().string(), "--data-dir", data().string(), "transcribe",
                                    transcribe_args.dump()},
                                   {},
                                   true,
                                   false,
                                   true};
        spec.null_stdin = true;
        auto proc = platform::spawn(spec);
        if (!proc) throw std::runtime_error(proc.error());
        return std::move(*proc);
    }
    // Everything in TMPDIR: the batch's private directory must be gone.
    std::size_t temp_entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp / "tmp"), fs::directory_iterator()));
    }

    std::optional<EngineStage> stage;
    test::SandboxApp app{res(), data()};
};

const std::string kText = " Hello from the speech engine.\n This is the second segment.\n";

TEST_F(TranscribeBatch, ThreeFilesWithTheSecondMissing) {
    install_engine("cpu");
    install_model();
    auto a = silence("a.wav"), c = silence("c.wav");
    std::string missing = (tmp / "rec/missing.wav").string();
    auto reply = app.call("transcribe", args({a.string(), missing, c.string()}));
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 3u);
    EXPECT_EQ((*reply)[1].dump(), (ojson{{"input", missing}, {"ok", false}, {"text", ""}, {"outputs", ojson::array()},
                                         {"engine", "CPU"}, {"seconds", 0.0}, {"error", "File not found"}})
                                      .dump());
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ((*reply)[i]["ok"], true);
        EXPECT_EQ((*reply)[i]["text"], kText);
        EXPECT_EQ((*reply)[i]["error"], nullptr);
        EXPECT_GT((*reply)[i]["seconds"].get<double>(), 0.0);
    }
    EXPECT_EQ((*reply)[2]["outputs"], json({(tmp / "rec/c.txt").string()}));

    using Stages = std::vector<std::pair<std::string, double>>;
    Stages processed = {{"preparing", 0},     {"transcribing", 10},    {"transcribing", 33.14},
                        {"transcribing", 57.17}, {"transcribing", 81.2}, {"transcribing", 99}, {"done", 100}};
    EXPECT_EQ(test::stages_of(app, 0), processed);
    EXPECT_EQ(test::stages_of(app, 1), (Stages{{"preparing", 0}}));
    EXPECT_EQ(test::stages_of(app, 2), processed);
    // Files strictly one after another.
    std::vector<std::uint64_t> order;
    for (const auto& e : app.events_named("vx-progress"))
        if (order.empty() || order.back() != e.payload["index"]) order.push_back(e.payload["index"]);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(app.events_named("vx-progress")[0].payload.dump(),
              (ojson{{"index", 0}, {"total", 3}, {"input", a.string()}, {"percent", 0.0}, {"stage", "preparing"}}).dump());
}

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
    EXPECT_EQ(results[0].outputs, std::vector<std::string>{(tmp / "rec" / c.stem).string() + ".txt"});

    auto runs = stage->runs();
    ASSERT_EQ(runs.size(), 1u);
    fs::path wav = runs[0]["argv"][4].get<std::string>();
    bool saw_converting = false;
    for (const auto& [s, p] : test::stages_of(app, 0)) saw_converting = saw_converting || (s == "converting" && p == 5);
    EXPECT_EQ(saw_converting, c.converted);
    if (c.converted) {
        EXPECT_EQ(wav.filename(), std::string("voxtrell_0_") + c.stem + ".wav");
        EXPECT_EQ(wav.parent_path().parent_path(), tmp / "tmp");
        EXPECT_EQ(runs[0]["wav"], (json{{"rate", 16000}, {"channels", 1}, {"bits", 16}}));
    } else {
        EXPECT_EQ(wav, input);
        EXPECT_EQ(runs[0]["wav"]["rate"], 22050);  // espeak-ng's own rate, untouched
    }
    EXPECT_EQ(temp_entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeechConversion,
    ::testing::Values(ConversionCase{"UpperCaseWavGoesUnchanged", "speech.wav", "LECTURE.WAV", false, "LECTURE"},
                      ConversionCase{"WaveIsConverted", "speech.mp3", "clip.wave", true, "clip"},
                      ConversionCase{"NoExtensionIsConverted", "speech.ogg", "talk", true, "talk"},
                      ConversionCase{"TranscriptsBesideTheInput", "speech.mp3", "talk.final.mp3", true, "talk.final"}),
    test::CaseName());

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
    EXPECT_EQ(test::stages_of(app, 0), (std::vector<std::pair<std::string, double>>{{"preparing", 0}}));
    EXPECT_TRUE(results[1].ok);
}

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
    fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() +
                                                                   "'\n" + GetParam().script + "\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    auto input = speech("speech.mp3", "clip.mp3");
    auto results = transcribe_ok(args({input.string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, GetParam().error);
    EXPECT_EQ(results[0].seconds, 0.0);
    EXPECT_TRUE(stage->runs().empty());

    std::vector<std::string> argv;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) argv.push_back(line);
    ASSERT_EQ(argv.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
              (std::vector<std::string>{"-nostdin", "-y", "-loglevel", "error", "-i", input.string(), "-ar", "16000",
                                        "-ac", "1", "-c:a", "pcm_s16le"}));
    EXPECT_EQ(fs::path(argv.back()).filename(), "voxtrell_0_clip.wav");
    EXPECT_FALSE(fs::exists(argv.back()));
    EXPECT_EQ(temp_entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenConverter,
                         ::testing::Values(
                             ConverterCase{"ExitsNonZero", "exit 1", "Audio conversion failed (ffmpeg)"},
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

TEST_F(TranscribeBatch, RealConverterSaysWhy) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    fs::path input = tmp.write("rec/notes.bin", "hello, this is text and not audio\n");
    auto results = transcribe_ok(args({input.string()}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, "Audio conversion failed (ffmpeg): " + input.string() +
                                    ": Invalid data found when processing input");
    EXPECT_EQ(temp_entries(), 0u);
}

// A key typed into the terminal that runs the command line must not reach the converter.
TEST_F(TranscribeBatch, ConverterGetsNoStandardInput) {
    if (auto why = no_scripts() + no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    fs::path seen = tmp / "ffmpeg-stdin";
    fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg", "#!/bin/sh\nread -r key; printf '%s' \"$key\" > '" +
                                                                   seen.string() + "'\nexit 1\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    int keys[2];
    ASSERT_TRUE(test::make_pipe(keys));
    ASSERT_EQ(::write(keys[1], "q\n", 2), 2);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(keys[0], STDIN_FILENO);
    auto results = transcribe_ok(args({speech("speech.mp3", "clip.mp3").string()}));
    ::dup2(saved, STDIN_FILENO);
    for (int fd : {saved, keys[0], keys[1]}) ::close(fd);
    ASSERT_EQ(results.size(), 1u);
    std::ifstream in(seen);
    ASSERT_TRUE(in);
    std::string key(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(key, "");
}

TEST_F(TranscribeBatch, LongInputNameConverts) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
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
    auto a = silence("a.wav");
    // The part before the NUL names a real file; the path as a whole names none.
    auto results = transcribe_ok(args({a.string() + std::string(1, '\0') + ".mp3"}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, "File not found");
    EXPECT_TRUE(stage->runs().empty());
    EXPECT_FALSE(fs::exists(tmp / "rec/a.txt"));
}

struct SpecialFileCase {
    const char* name;
    std::function<std::optional<fs::path>(const fs::path& dir)> make;  // the input, made inside `dir`; none: no such thing here
};

class SpecialFileInput : public TranscribeBatch, public ::testing::WithParamInterface<SpecialFileCase> {};

// Such inputs would hold the converter or the engine for ever (a FIFO nobody writes) or make no sense.
TEST_P(SpecialFileInput, FailsAtOnce) {
    install_engine("cpu");
    install_model();
    fs::create_directories(tmp / "rec");
    const auto made = GetParam().make(tmp / "rec");
    if (!made) GTEST_SKIP() << "no such file here: " << test::why_not_here();
    const fs::path& input = *made;
    // A converter that notes it ran, where a script can be one; elsewhere there is none to start.
    fs::path ran = tmp / "ffmpeg-ran";
    if (test::shell_scripts_run()) {
        fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg", "#!/bin/sh\ntouch '" + ran.string() + "'\nexit 1\n");
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }
    auto results = transcribe_ok(args({input.string(), silence("after.wav").string()}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].error, "Not a regular file");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(results[1].ok);
    EXPECT_EQ(stage->runs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialFileInput,
    ::testing::Values(SpecialFileCase{"Fifo",
                                      [](const fs::path& d) -> std::optional<fs::path> {
                                          if (!test::make_fifo(d / "pipe.wav")) return std::nullopt;
                                          return d / "pipe.wav";
                                      }},
                      SpecialFileCase{"FifoNeedingConversion",
                                      [](const fs::path& d) -> std::optional<fs::path> {
                                          if (!test::make_fifo(d / "pipe.mp3")) return std::nullopt;
                                          return d / "pipe.mp3";
                                      }},
                      SpecialFileCase{"Directory",
                                      [](const fs::path& d) -> std::optional<fs::path> {
                                          fs::create_directories(d / "folder.mp3");
                                          return d / "folder.mp3";
                                      }},
                      SpecialFileCase{"Device", [](const fs::path&) { return test::device_file(); }},
                      SpecialFileCase{"LinkToDevice",
                                      [](const fs::path& d) -> std::optional<fs::path> {
                                          const auto device = test::device_file();
                                          if (!device || !test::make_symlink(*device, d / "zero.wav")) return std::nullopt;
                                          return d / "zero.wav";
                                      }},
                      SpecialFileCase{"Socket",
                                      [](const fs::path& d) -> std::optional<fs::path> {
                                          if (!test::make_socket_file(d / "sock.mp3")) return std::nullopt;
                                          return d / "sock.mp3";
                                      }}),
    test::CaseName());

TEST_F(TranscribeBatch, EngineErrorKeepsTheBatchGoing) {
    install_engine("cpu");
    install_model();
    stage->script({{"fail_on", ".wav"}});
    auto results = transcribe_ok(args({silence("a.wav").string(), silence("b.wav").string()}));
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Engine exited with an error");
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_EQ(r.text, "");
        EXPECT_GT(r.seconds, 0.0);  // the engine ran
    }
    for (const auto& e : app.events_named("vx-progress")) EXPECT_NE(e.payload["stage"], "done");
}

TEST_F(TranscribeBatch, SameStemsAndRepeatedPaths) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    auto a = speech("speech.mp3", "a/talk.mp3"), b = speech("speech.ogg", "b/talk.ogg");
    auto results = transcribe_ok(args({a.string(), b.string(), a.string()}));
    ASSERT_EQ(results.size(), 3u);
    std::vector<std::string> temp_names, outputs;
    for (const auto& run : stage->runs())
        for (const auto& wav : test::audio_args(run)) temp_names.push_back(fs::path(wav).filename().string());
    for (const auto& r : results) outputs.push_back(r.outputs.at(0));
    EXPECT_EQ(temp_names, (std::vector<std::string>{"voxtrell_0_talk.wav", "voxtrell_1_talk.wav", "voxtrell_2_talk.wav"}));
    // The repeated path gets a name of its own, so its transcript does not replace the first one's.
    EXPECT_EQ(outputs, (std::vector<std::string>{(tmp / "rec/a/talk.txt").string(), (tmp / "rec/b/talk.txt").string(),
                                                 (tmp / "rec/a/talk (2).txt").string()}));
}

TEST_F(TranscribeBatch, SameStemBesideTheInputsKeepsEveryTranscript) {
    install_engine("cpu");
    install_model();
    auto a = silence("talk.wav"), b = silence("talk.WAV");
    stage->script({{"segments", {"first"}}});
    json call = args({a.string(), b.string()});
    auto first = transcribe_ok(call);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].outputs, std::vector<std::string>{(tmp / "rec/talk.txt").string()});
    EXPECT_EQ(first[1].outputs, std::vector<std::string>{(tmp / "rec/talk (2).txt").string()});
    EXPECT_EQ(first[0].text, " first\n");
    EXPECT_EQ(first[1].text, " first\n");
}

TEST_F(TranscribeBatch, OutputFolderTakesEveryFormatWithNumberedClashes) {
    install_engine("cpu");
    install_model();
    fs::create_directories(tmp / "out");
    auto a = silence("a/talk.wav"), b = silence("b/talk.wav"), c = silence("b/other.wav");
    json call = args({a.string(), b.string(), c.string()});
    call["args"]["formats"] = {"txt", "json", "lrc", "csv", "srt", "vtt"};
    call["args"]["output_dir"] = (tmp / "out").string();
    auto results = transcribe_ok(call);
    ASSERT_EQ(results.size(), 3u);
    const std::vector<std::string> bases = {"talk", "talk (2)", "other"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(results[i].ok) << results[i].error.value_or("");
        std::vector<std::string> want;
        for (const char* ext : {"txt", "json", "lrc", "csv", "srt", "vtt"})
            want.push_back((tmp / "out" / bases[i]).string() + "." + ext);
        EXPECT_EQ(results[i].outputs, want);
        for (const auto& o : want) EXPECT_TRUE(fs::is_regular_file(o)) << o;
        EXPECT_EQ(results[i].text, kText);
    }
    EXPECT_FALSE(fs::exists(tmp / "rec/a/talk.txt"));
    EXPECT_FALSE(fs::exists(tmp / "rec/b/talk.txt"));
    auto runs = stage->runs();
    ASSERT_EQ(runs.size(), 1u);  // one engine process for the batch
    std::vector<std::string> given;
    for (std::size_t i = 0; i + 1 < runs[0]["argv"].size(); ++i)
        if (runs[0]["argv"][i] == "-of") given.push_back(runs[0]["argv"][i + 1]);
    EXPECT_EQ(given, (std::vector<std::string>{(tmp / "out/talk").string(), (tmp / "out/talk (2)").string(),
                                               (tmp / "out/other").string()}));
}

struct TaskArgCase {
    const char* name;
    json task;  // null: the member is left out
    std::optional<std::string> error;
    bool translate_flag;
};

class TranscribeTask : public TranscribeBatch, public ::testing::WithParamInterface<TaskArgCase> {};

TEST_P(TranscribeTask, ReachesTheEngine) {
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    json call = args({silence("a.wav").string()});
    if (!c.task.is_null()) call["args"]["task"] = c.task;
    auto reply = app.call("transcribe", call);
    if (c.error) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), *c.error);
        EXPECT_TRUE(stage->runs().empty());
        return;
    }
    ASSERT_TRUE(reply) << reply.error();
    auto runs = stage->runs();
    ASSERT_EQ(runs.size(), 1u);
    auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::ranges::count(argv, "-tr"), c.translate_flag ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeTask,
    ::testing::Values(TaskArgCase{"AbsentIsTranscribe", nullptr, std::nullopt, false},
                      TaskArgCase{"Transcribe", "transcribe", std::nullopt, false},
                      TaskArgCase{"Translate", "translate", std::nullopt, true},
                      TaskArgCase{"UnknownTaskFailsTheCall", "summarise", "Unknown task: summarise", false}),
    test::CaseName());

struct UnwritableCase {
    const char* name;
    std::optional<std::string> output_dir;  // relative to the temporary directory; none: beside the input
    std::string shown;                      // the folder the message names
};

class UnwritableTarget : public TranscribeBatch, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableTarget, FailsTheFileBeforeAnyWork) {
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    // Speech that would need converting where the converter can be had: nothing may be converted.
    const bool media = no_media().empty();
    if (media) install_real_ffmpeg();
    tmp.write("file.txt", "a regular file");
    auto input = media ? speech("speech.mp3", "locked/talk.mp3") : silence("locked/talk.wav");
    auto fine = silence("fine.wav");
    std::optional<test::ReadOnlyFolder> lock;
    if (!c.output_dir) {
        lock.emplace(tmp / "rec/locked");
        if (!lock->ok()) GTEST_SKIP() << "no folder can be made read-only here: " << test::why_not_here();
    }
    json call = args({input.string(), fine.string()});
    if (c.output_dir) call["args"]["output_dir"] = (tmp / *c.output_dir).string();
    auto results = transcribe_ok(call);
    lock.reset();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].error, "Cannot write transcripts to " + (tmp / c.shown).string());
    EXPECT_EQ(results[0].seconds, 0.0);
    EXPECT_EQ(test::stages_of(app, 0), (std::vector<std::pair<std::string, double>>{{"preparing", 0}}));
    EXPECT_EQ(temp_entries(), 0u);  // nothing was converted
    // Each file is judged on its own: the next one beside its input goes through, one bound for
    // the same folder fails the same way.
    if (c.output_dir) EXPECT_EQ(results[1].error, results[0].error);
    else EXPECT_TRUE(results[1].ok) << results[1].error.value_or("");
    EXPECT_EQ(stage->runs().size(), c.output_dir ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableTarget,
    ::testing::Values(UnwritableCase{"ReadOnlyFolderBesideTheInput", std::nullopt, "rec/locked"},
                      UnwritableCase{"OutputFolderUnderARegularFile", "file.txt/out", "file.txt/out"},
                      UnwritableCase{"OutputFolderMissing", "no-such-folder", "no-such-folder"},
                      // The system would stop reading at the NUL and write into the folder above.
                      UnwritableCase{"OutputFolderWithNul", std::string("rec\0/x", 6), std::string("rec\0/x", 6)}),
    test::CaseName());

TEST_F(TranscribeBatch, EndingTheAppEndsTheEngine) {
    install_engine("cpu");
    install_model();
    stage->script({{"delay_ms", 600000}});
    std::optional<Result> reply;
    std::thread caller([&] { reply = app.call("transcribe", args({silence("a.wav").string()}), std::chrono::seconds(300)); });
    // The stand-in has printed all its progress and now sits on its transcripts.
    while (test::stages_of(app, 0).size() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::kill_all_children();
    caller.join();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((**reply)[0]["error"], "Engine exited with an error");
}

// Polls until `ready` holds; the limit only keeps a broken build from hanging the suite.
template <class F>
bool eventually(F ready) {
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Process ids the stand-ins noted: engine starts ("pid"), hangs ("hung"), SIGTERMs ("terminated").
std::vector<int> noted(const EngineStage& stage, const char* key) {
    std::vector<int> out;
    for (const auto& run : stage.runs())
        if (run.contains(key)) out.push_back(run[key]);
    return out;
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
        fs::path ffmpeg = tmp.write("app/resources/ffmpeg/ffmpeg", "#!/bin/sh\necho partial > \"${13}\"\necho $$ > '" +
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
        ASSERT_TRUE(eventually([&] { return fs::exists(converter_pid_file()) && fs::file_size(converter_pid_file()) > 0; }));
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
        EXPECT_EQ(r[0]["text"], kText);
        EXPECT_EQ(r[0]["outputs"], json({(tmp / "rec/a.txt").string(), (tmp / "rec/a.srt").string()}));
    }
    for (std::size_t i = current; i < 3; ++i) {
        EXPECT_EQ(r[i]["ok"], false);
        EXPECT_EQ(r[i]["error"], "Cancelled");
        EXPECT_EQ(r[i]["outputs"], json::array());
    }
    auto last = test::stages_of(capp, current);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().first, "cancelled");
    for (std::size_t i = current + 1; i < 3; ++i) EXPECT_TRUE(test::stages_of(capp, i).empty()) << i;

    // Nothing left: no child, no temporary file, no transcript of this run under b's or c's name,
    // and the earlier subtitles untouched.
    for (int pid : noted(*stage, "pid")) EXPECT_TRUE(test::process_gone(pid)) << pid;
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
                                           CancelCase{"AfterTheEngineWroteOneTranscript", CancelPoint::engine_after_txt, true},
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
    for (const auto& r : *reply) EXPECT_EQ(r["error"], "Cancelled");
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
    std::thread caller([&] { first = app.call("transcribe", args({silence("a.wav").string()}), std::chrono::seconds(300)); });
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
    for (int pid : noted(*stage, "pid")) EXPECT_TRUE(test::process_gone(pid)) << pid;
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
    for (const auto& e : fs::directory_iterator(tmp / "tmp")) before.insert(e.path().filename().string());
    // The killed run's own start already took the old unowned one; its directory is still there.
    EXPECT_FALSE(before.contains("voxtrell-abc123"));
    ASSERT_EQ(before.size(), 5u) << "the killed run left its directory";

    auto next = platform::run_capture(VOXTRELL_INVOKE, {"--exe", exe.string(), "--data-dir", data().string(),
                                                        "cancel_transcribe"});
    ASSERT_TRUE(next);
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(tmp / "tmp")) after.insert(e.path().filename().string());
    EXPECT_EQ(after, (std::set<std::string>{live->path().filename().string(), "voxtrell-my-notes", "voxtrell-def456",
                                            "voxtrell-lnk789"}));
    EXPECT_TRUE(fs::exists(live->path() / ".owner"));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_TRUE(fs::exists(exe));
}

// ---- one engine process for the batch ----

// What a batch told the page and returned, per file, without the times.
struct BatchTrace {
    json results;
    std::vector<std::vector<std::pair<std::string, double>>> stages;
    std::vector<std::vector<std::string>> segments;
    bool operator==(const BatchTrace&) const = default;
};
void PrintTo(const BatchTrace& t, std::ostream* os) {
    json j = {{"results", t.results}, {"stages", t.stages}, {"segments", t.segments}};
    *os << j.dump(1);
}

struct BatchCase {
    const char* name;
    std::vector<std::string> files;  // under rec/; "*.mp3" real speech, "*.wav" silence, "noise.wav" not audio
    json script;                     // the engine's behaviour besides how many files it takes
    std::size_t batch_starts;        // engine starts when it takes several files
    std::uintmax_t run_audio_bytes = 0;  // audio one engine start takes; 0: as shipped
};

class OneEngineProcess : public TranscribeBatch, public ::testing::WithParamInterface<BatchCase> {
protected:
    BatchTrace run_case(const json& extra) {
        const auto& c = GetParam();
        if (c.run_audio_bytes) app.run_audio_bytes = c.run_audio_bytes;
        fs::remove_all(tmp / "rec");
        std::vector<std::string> paths;
        for (const auto& f : c.files) {
            fs::path p = tmp / ("rec/" + f);
            if (f.starts_with("missing")) {
            } else if (f.ends_with(".mp3")) speech("speech.mp3", f);
            else if (f == "noise.wav") tmp.write("rec/" + f, "not a RIFF file at all, but long enough to be read");
            else silence(f);
            paths.push_back(p.string());
        }
        json script = c.script;
        script.update(extra);
        stage->script(script);
        app.clear_events();
        json a = args(paths);
        a["args"]["formats"] = {"txt", "srt"};
        auto reply = app.call("transcribe", a);
        if (!reply) throw std::runtime_error(reply.error());
        BatchTrace t;
        t.results = *reply;
        for (auto& r : t.results) r.erase("seconds");
        for (std::size_t i = 0; i < paths.size(); ++i) {
            t.stages.push_back(test::stages_of(app, i));
            std::vector<std::string> segs;
            for (const auto& e : app.events_named("vx-segment"))
                if (e.payload[0] == i) segs.push_back(e.payload[1]);
            t.segments.push_back(segs);
        }
        EXPECT_EQ(temp_entries(), 0u);
        return t;
    }
    std::size_t starts() const { return test::test_engine_starts(*stage); }
};

TEST_P(OneEngineProcess, SameFilesEventsAndResultsAsOneProcessPerFile) {
    const auto& c = GetParam();
    const bool converts = std::ranges::any_of(c.files, [](const std::string& f) { return f.ends_with(".mp3"); });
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
    const auto bases = output_bases(inputs, std::nullopt);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const json& r = batch.results[i];
        if (r["ok"] != true) continue;
        const fs::path& base = bases[i];
        EXPECT_EQ(r["outputs"], json({base.string() + ".txt", base.string() + ".srt"}));
        EXPECT_EQ(r["text"], test::read_file(base.string() + ".txt"));
    }
    // Progress within a file never goes back, and only "done" reaches 100.
    for (const auto& stages : batch.stages)
        for (std::size_t k = 1; k < stages.size(); ++k) {
            EXPECT_LE(stages[k - 1].second, stages[k].second);
            EXPECT_TRUE(stages[k].second < 100 || stages[k].first == "done");
        }
}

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
    EXPECT_EQ(given, (std::vector<std::vector<std::string>>{{a.string(), b.string(), c.string()}, {a.string()}, {b.string()}}));
}

TEST_F(TranscribeBatch, EngineThreads) {
    install_engine("cpu");
    install_model();
    const int listed = test::physical_cores();
    const int physical = listed == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : listed;
    struct Case {
        json threads;  // absent when null
        std::string passed;
    };
    for (const auto& c : {Case{nullptr, std::to_string(std::min(physical, 8))}, Case{1, "1"}, Case{12, "12"}}) {
        SCOPED_TRACE(c.threads.dump());
        json a = args({silence("a.wav").string()});
        if (!c.threads.is_null()) a["args"]["threads"] = c.threads;
        auto reply = app.call("transcribe", a);
        ASSERT_TRUE(reply) << reply.error();
        auto argv = stage->runs().back()["argv"].get<std::vector<std::string>>();
        auto t = std::ranges::find(argv, "-t");
        ASSERT_NE(t, argv.end());
        EXPECT_EQ(t[1], c.passed);
    }
    for (const json& bad : {json(0), json(-2), json(257), json("4"), json(2.5)}) {
        json a = args({silence("a.wav").string()});
        a["args"]["threads"] = bad;
        auto reply = app.call("transcribe", a);
        ASSERT_FALSE(reply) << bad.dump();
        EXPECT_TRUE(reply.error().starts_with("invalid args `args` for command `transcribe`: ")) << reply.error();
        EXPECT_NE(reply.error().find("threads must be a whole number from 1 to 256"), std::string::npos) << reply.error();
    }
}

struct GpuCase {
    const char* name;
    bool prefer_gpu;
    std::optional<std::string> smi_output;  // nullopt: no nvidia-smi at all
    std::vector<std::string> builds;
    const char* label;
    const char* ran;  // build that ran
    bool no_gpu_flag;
    bool smi_asked;
    std::optional<std::string> vulkan = std::nullopt;  // what vulkaninfo --summary says; nullopt: none
};

const std::string kRadeon = test::vulkan_summary({{"INTEGRATED_GPU", "AMD Radeon 780M", "radv", "Mesa 24.0.5"}});
const std::string kLlvmpipe = test::vulkan_summary({{"CPU", "llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe", "Mesa"}});

class GpuDecision : public TranscribeBatch, public ::testing::WithParamInterface<GpuCase> {};

TEST_P(GpuDecision, ChoosesBuildAndLabel) {
    const auto& c = GetParam();
    for (const auto& b : c.builds) install_engine(b);
    install_model();
    fs::path smi_args = tmp / "smi-args";
    if (c.smi_output) {
        install_fake("nvidia-smi", "nvidia-smi");
        env.set("VOXTRELL_FAKE_SMI_OUTPUT", *c.smi_output);
        env.set("VOXTRELL_FAKE_SMI_ARGS", smi_args.string());
    }
    if (c.vulkan) {
        install_fake("vulkaninfo", "vulkaninfo");
        env.set("VOXTRELL_FAKE_VULKANINFO_OUTPUT", *c.vulkan);
        // What tells a shipped Vulkan build from a CUDA one, which an AMD card could not run.
        tmp.write("app/resources/engine/gpu/" + test::per_system<std::string>("libggml-vulkan.so", "ggml-vulkan.dll"));
    }
    auto results = transcribe_ok(args({silence("a.wav").string()}, c.prefer_gpu));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].engine, c.label);
    auto runs = stage->runs();
    ASSERT_EQ(runs.size(), 1u);
    auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv[0], (res() / "resources" / "engine" / c.ran / platform::program_file_name("whisper-cli")).string());
    EXPECT_EQ(argv.back() == "-ng", c.no_gpu_flag);
    EXPECT_EQ(fs::exists(smi_args), c.smi_asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuDecision,
    ::testing::Values(
        GpuCase{"GpuNameAndGpuBuild", true, "NVIDIA GeForce RTX 4090\n", {"cpu", "gpu"}, "GPU", "gpu", false, true},
        GpuCase{"NoNvidiaSmi", true, std::nullopt, {"cpu", "gpu"}, "CPU", "cpu", true, false},
        GpuCase{"BlankGpuName", true, "  \n", {"cpu", "gpu"}, "CPU", "cpu", true, true},
        GpuCase{"GpuNameButOnlyCpuBuild", true, "NVIDIA T4\n", {"cpu"}, "CPU", "cpu", true, true},
        GpuCase{"NotPreferredOnlyGpuBuild", false, "NVIDIA T4\n", {"gpu"}, "CPU", "gpu", true, false},
        GpuCase{"PreferredNoGpuOnlyGpuBuild", true, std::nullopt, {"gpu"}, "CPU", "gpu", true, false},
        GpuCase{"NotPreferredIgnoresTheGpu", false, "NVIDIA T4\n", {"cpu", "gpu"}, "CPU", "cpu", true, false},
        GpuCase{"VulkanGpuAndGpuBuild", true, std::nullopt, {"cpu", "gpu"}, "GPU", "gpu", false, false, kRadeon},
        GpuCase{
            "OnlyTheProcessorsVulkanDevice", true, std::nullopt, {"cpu", "gpu"}, "CPU", "cpu", true, false, kLlvmpipe}),
    test::CaseName());

struct WholeCallCase {
    const char* name;
    bool files;
    bool engine;
    bool model;
    const char* model_name;
    const char* message;
    std::vector<std::string> formats = {"txt"};
};

class WholeCallFailure : public TranscribeBatch, public ::testing::WithParamInterface<WholeCallCase> {};

TEST_P(WholeCallFailure, FailsBeforeAnyEvent) {
    const auto& c = GetParam();
    if (c.engine) install_engine("cpu");
    if (c.model) install_model();
    std::vector<std::string> files;
    if (c.files) files.push_back(silence("a.wav").string());
    json a = args(files, false, c.model_name);
    a["args"]["formats"] = c.formats;
    auto reply = app.call("transcribe", a);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.message);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(stage->runs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeCallFailure,
    ::testing::Values(
        WholeCallCase{"NoFilesFirst", false, false, false, "ggml-x.bin", "No files selected."},
        WholeCallCase{"NoEngineBeforeNoModel", true, false, false, "ggml-x.bin",
                      "No transcription engine found (whisper-cli.exe missing)."},
        WholeCallCase{"ModelNameAsSent", true, true, true, "ggml-Tiny Model.bin",
                      "Model not found: ggml-Tiny Model.bin. Download it first."},
        WholeCallCase{"NoFormatBeforeAnyLookup", true, false, false, "ggml-x.bin", "No output format selected.", {}},
        WholeCallCase{"UnknownFormatNamed", true, true, true, "ggml-x.bin", "Unknown output format: docx",
                      {"txt", "docx"}},
        WholeCallCase{"FormatNamesAreExact", true, true, true, "ggml-x.bin", "Unknown output format: TXT", {"TXT"}}),
    test::CaseName());

TEST_F(TranscribeBatch, ArgsWithoutPreferGpuAreRefused) {
    install_engine("cpu");
    install_model();
    json a = args({silence("a.wav").string()});
    a["args"].erase("prefer_gpu");
    auto reply = app.call("transcribe", a);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("invalid args `args` for command `transcribe`: ")) << reply.error();
    EXPECT_TRUE(app.events().empty());
}

TEST_F(TranscribeBatch, EndToEndThroughTheCommandLineFrontEnd) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    // The tree layout a developer has: VOXTRELL_HOME/whisper.cpp/build-cpu/bin/whisper-cli.
    const fs::path bin = tree() / "build-cpu" / platform::build_tree_bin_dir();
    fs::create_directories(bin);
    fs::copy_file(test::fake_engine(), bin / platform::program_file_name("whisper-cli"));
    install_model();
    install_real_ffmpeg();
    auto input = speech("speech.mp3", "talk.mp3");
    json a = args({input.string()})["args"];
    a["formats"] = {"txt", "srt"};
    auto proc = start_invoke(json{{"args", a}});
    platform::PipeReader out(proc.take_stdout());
    std::vector<json> lines;
    read_lines(out, [&](std::string_view l) { lines.push_back(json::parse(l)); });
    EXPECT_EQ(proc.wait(), 0);

    ASSERT_FALSE(lines.empty());
    std::vector<std::string> stages;
    std::size_t segments = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i]["event"] == "vx-progress") stages.push_back(lines[i]["payload"]["stage"]);
        if (lines[i]["event"] == "vx-segment") ++segments;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "converting", "transcribing", "transcribing",
                                                "transcribing", "transcribing", "transcribing", "done"}));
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
