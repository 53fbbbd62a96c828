// What the batch hands the engine: where transcripts go, the task, the threads and the GPU build,
// and targets that cannot be written.
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/pipe.hpp"
#include "support/system.hpp"
#include "settings.hpp"
#include "transcription/batch.hpp"
#include "transcription_batch_fixture.hpp"
#include "transcription_fixture.hpp"

namespace vx {
namespace {

using test::EngineStage;
using test::kText;
using test::TranscribeBatch;

// The index in front of each temporary name keeps converted files apart: both inputs and the
// repeated path have the stem talk, yet they become voxtrell_0_talk.wav, voxtrell_1_talk.wav and
// voxtrell_2_talk.wav. The transcripts are kept apart by folder, and by a number only where folder
// and stem both match.
TEST_F(TranscribeBatch, SameStemsAndRepeatedPaths) {
    if (auto why = no_media(); !why.empty()) GTEST_SKIP() << why;
    install_engine("cpu");
    install_model();
    install_real_ffmpeg();
    auto a = speech("speech.mp3", "a/talk.mp3"), b = speech("speech.ogg", "b/talk.ogg");
    auto results = transcribe_ok(args({a.string(), b.string(), a.string()}));
    ASSERT_EQ(results.size(), 3u);
    std::vector<std::string> temp_names, outputs;
    // Names are gathered over every recorded run, so the check holds whether the batch starts the
    // engine once or once per file.
    for (const auto& run : stage->runs())
        for (const auto& wav : test::audio_args(run))
            temp_names.push_back(fs::path(wav).filename().string());
    for (const auto& r : results)
        outputs.push_back(r.outputs.at(0));
    EXPECT_EQ(temp_names,
              (std::vector<std::string>{"voxtrell_0_talk.wav", "voxtrell_1_talk.wav", "voxtrell_2_talk.wav"}));
    // The repeated path gets a name of its own, so its transcript does not replace the first one's.
    EXPECT_EQ(outputs, (std::vector<std::string>{(tmp / "rec/a/talk.txt").string(), (tmp / "rec/b/talk.txt").string(),
                                                 (tmp / "rec/a/talk (2).txt").string()}));
}

TEST_F(TranscribeBatch, SameStemBesideTheInputsKeepsEveryTranscript) {
    install_engine("cpu");
    install_model();
    // The names differ only in the case of the extension, so neither needs converting and both
    // want talk.txt in the same folder. Where the file system ignores case they are even one file,
    // and the batch must still answer with two results.
    auto a = silence("talk.wav"), b = silence("talk.WAV");
    stage->script({{"segments", {"first"}}});
    json call = args({a.string(), b.string()});
    auto first = transcribe_ok(call);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].outputs, std::vector<std::string>{(tmp / "rec/talk.txt").string()});
    EXPECT_EQ(first[1].outputs, std::vector<std::string>{(tmp / "rec/talk (2).txt").string()});
    // A scripted segment comes back with a blank before it and a line end after it, so "first" is
    // read as " first\n".
    EXPECT_EQ(first[0].text, " first\n");
    EXPECT_EQ(first[1].text, " first\n");
}

// With an output folder, inputs from different folders compete for one name. a/talk.wav comes
// first and keeps talk, b/talk.wav becomes talk (2), and b/other.wav clashes with nothing and
// stays other. The number belongs to the base name, so all six formats of one input share it.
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
        // The lists are compared whole, so the outputs must also come in the order in which the
        // formats were asked for.
        EXPECT_EQ(results[i].outputs, want);
        for (const auto& o : want)
            EXPECT_TRUE(fs::is_regular_file(o)) << o;
        EXPECT_EQ(results[i].text, kText);
    }
    // An output folder replaces the place beside the input; no second copy may be left there.
    EXPECT_FALSE(fs::exists(tmp / "rec/a/talk.txt"));
    EXPECT_FALSE(fs::exists(tmp / "rec/b/talk.txt"));
    auto runs = stage->runs();
    ASSERT_EQ(runs.size(), 1u);  // one engine process for the batch
    // The engine writes into the batch's private folder only; the transcripts are placed from there.
    std::vector<fs::path> given;
    // Stopping one short of the end keeps argv[i + 1] in range even if -of were the last argument.
    for (std::size_t i = 0; i + 1 < runs[0]["argv"].size(); ++i)
        if (runs[0]["argv"][i] == "-of") given.push_back(runs[0]["argv"][i + 1].get<std::string>());
    ASSERT_EQ(given.size(), 3u);
    // The value after -of is a base name inside the batch's folder, and that folder lies in
    // tmp/tmp. Two steps up from the base must therefore arrive there.
    for (const auto& engine_base : given)
        EXPECT_EQ(engine_base.parent_path().parent_path(), tmp / "tmp") << engine_base;
    // The private folder has to be gone once the call returns, or every batch would leave one
    // behind.
    EXPECT_EQ(temp_entries(), 0u);
}

// When error is set the whole call is expected to be refused, and translate_flag is not looked at.
struct TaskArgCase {
    const char* name;
    json task;  // null: the member is left out
    std::optional<std::string> error;
    bool translate_flag;
};

class TranscribeTask : public TranscribeBatch, public ::testing::WithParamInterface<TaskArgCase> {};

// An unknown task is an error of the call, not of one file: the reply carries no results and no
// engine may have been started. For a known task only the presence of -tr tells translating from
// transcribing.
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
    // Counting instead of searching also catches a flag that is passed twice.
    EXPECT_EQ(std::ranges::count(argv, "-tr"), c.translate_flag ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscribeTask,
                         ::testing::Values(TaskArgCase{"AbsentIsTranscribe", nullptr, std::nullopt, false},
                                           TaskArgCase{"Transcribe", "transcribe", std::nullopt, false},
                                           TaskArgCase{"Translate", "translate", std::nullopt, true},
                                           TaskArgCase{"UnknownTaskFailsTheCall", "summarise",
                                                       "Unknown task: summarise", false}),
                         test::CaseName());

struct UnwritableCase {
    const char* name;
    // Joined to the temporary directory before the call, so file.txt/out asks for a folder below a
    // regular file.
    std::optional<std::string> output_dir;  // relative to the temporary directory; none: beside the input
    std::string shown;                      // the folder the message names
};

class UnwritableTarget : public TranscribeBatch, public ::testing::WithParamInterface<UnwritableCase> {};

// The target is checked before converting or transcribing, so a long recording is not worked
// through only to fail at the last step. The first file always has the bad target; the second,
// fine.wav, shows whether the failure stays with the file it belongs to.
TEST_P(UnwritableTarget, FailsTheFileBeforeAnyWork) {
    const auto& c = GetParam();
    install_engine("cpu");
    install_model();
    // Speech that would need converting where the converter can be had: nothing may be converted.
    const bool media = no_media().empty();
    if (media) install_real_ffmpeg();
    // A regular file in the place of a parent folder: nothing can be created below it, whatever
    // the permissions.
    tmp.write("file.txt", "a regular file");
    auto input = media ? speech("speech.mp3", "locked/talk.mp3") : silence("locked/talk.wav");
    auto fine = silence("fine.wav");
    // The lock comes after the inputs are written, since speech and silence have to put a file
    // into the same folder first.
    std::optional<test::ReadOnlyFolder> lock;
    if (!c.output_dir) {
        lock.emplace(tmp / "rec/locked");
        if (!lock->ok()) GTEST_SKIP() << "no folder can be made read-only here: " << test::why_not_here();
    }
    json call = args({input.string(), fine.string()});
    if (c.output_dir) call["args"]["output_dir"] = (tmp / *c.output_dir).string();
    auto results = transcribe_ok(call);
    // Only the batch has to meet the read-only folder, so the lock ends before the first check
    // that could leave the test.
    lock.reset();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].error, "Cannot write transcripts to " + (tmp / c.shown).string());
    EXPECT_EQ(results[0].seconds, 0.0);
    // The only progress seen for the first file is preparing at 0, so neither converting nor
    // transcribing was announced for it.
    EXPECT_EQ(test::stages_of(app, 0), (std::vector<std::pair<std::string, double>>{{"preparing", 0}}));
    EXPECT_EQ(temp_entries(), 0u);  // nothing was converted
    // Each file is judged on its own: the next one beside its input goes through, one bound for
    // the same folder fails the same way.
    if (c.output_dir) EXPECT_EQ(results[1].error, results[0].error);
    else EXPECT_TRUE(results[1].ok) << results[1].error.value_or("");
    // Beside the inputs only the first file fails and one run remains for fine.wav. With a bad
    // output folder no file is left to transcribe, and the engine must not be started at all.
    EXPECT_EQ(stage->runs().size(), c.output_dir ? 0u : 1u);
}

// A missing output folder is an error too; it is not created on the way. The NUL row gives the
// length 6 because a string built from the bare literal would end after "rec", and the message
// must show the whole name that was asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableTarget,
    ::testing::Values(UnwritableCase{"ReadOnlyFolderBesideTheInput", std::nullopt, "rec/locked"},
                      UnwritableCase{"OutputFolderUnderARegularFile", "file.txt/out", "file.txt/out"},
                      UnwritableCase{"OutputFolderMissing", "no-such-folder", "no-such-folder"},
                      // The system would stop reading at the NUL and write into the folder above.
                      UnwritableCase{"OutputFolderWithNul", std::string("rec\0/x", 6), std::string("rec\0/x", 6)}),
    test::CaseName());

// Without a setting the engine gets one thread per physical core, but at most 8: 4 cores give 4
// and 16 cores give 8. The limit holds for the default only, so an explicit 12 is passed on
// unchanged.
TEST_F(TranscribeBatch, EngineThreads) {
    install_engine("cpu");
    install_model();
    const int listed = test::physical_cores();
    // A count of 0 means the cores could not be listed; the expected value then rests on the
    // number of hardware threads.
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
        // The recorded runs add up over the loop, so the last one belongs to the call just made.
        auto argv = stage->runs().back()["argv"].get<std::vector<std::string>>();
        auto t = std::ranges::find(argv, "-t");
        ASSERT_NE(t, argv.end());
        EXPECT_EQ(t[1], c.passed);
    }
    // 0 and 257 lie just outside the range from 1 to 256. A number in quotes and a fraction are
    // refused as well, not converted or rounded.
    for (const json& bad : {json(0), json(-2), json(257), json("4"), json(2.5)}) {
        json a = args({silence("a.wav").string()});
        a["args"]["threads"] = bad;
        auto reply = app.call("transcribe", a);
        ASSERT_FALSE(reply) << bad.dump();
        EXPECT_TRUE(reply.error().starts_with("invalid args `args` for command `transcribe`: ")) << reply.error();
        EXPECT_NE(reply.error().find("threads must be a whole number from 1 to 256"), std::string::npos)
            << reply.error();
    }
}

// label is what the user is told and ran is the build that was started. They can differ: a gpu
// build run with -ng still counts as CPU.
struct GpuCase {
    const char* name;
    bool prefer_gpu;
    std::optional<std::string> smi_output;  // nullopt: no nvidia-smi at all
    std::vector<std::string> builds;
    const char* label;
    const char* ran;  // build that ran
    bool no_gpu_flag;
    bool smi_asked;
    // The default lets rows that have nothing to do with Vulkan leave this member out.
    std::optional<std::string> vulkan = std::nullopt;  // what vulkaninfo --summary says; nullopt: none
};

const std::string kRadeon = test::vulkan_summary({{"INTEGRATED_GPU", "AMD Radeon 780M", "radv", "Mesa 24.0.5"}});
// A Vulkan device that is the processor itself. It is listed like a card, but its type is CPU, so
// it must not lead to the GPU build.
const std::string kLlvmpipe = test::vulkan_summary({{"CPU", "llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe", "Mesa"}});

class GpuDecision : public TranscribeBatch, public ::testing::WithParamInterface<GpuCase> {};

// Each row sets up the builds and the tools that report a GPU, runs one file, and reads the
// decision from three places: the label in the result, the path of the program that ran, and -ng
// at the end of its arguments.
TEST_P(GpuDecision, ChoosesBuildAndLabel) {
    const auto& c = GetParam();
    for (const auto& b : c.builds)
        install_engine(b);
    install_model();
    // The choice alone: the check before trusting a GPU has its own table.
    ASSERT_TRUE(save_settings(app, {{"gpu_check", false}}));
    // The fake nvidia-smi is given this path for its arguments. Whether the file exists at the end
    // tells if the program was asked, which must not happen when the GPU is not preferred.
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
    // -ng is expected as the last argument, and wherever the label is CPU, even for the cpu build.
    EXPECT_EQ(argv.back() == "-ng", c.no_gpu_flag);
    EXPECT_EQ(fs::exists(smi_args), c.smi_asked);
}

// The GPU is used only if it is preferred, a tool reports one and the gpu build is there. A blank
// name from nvidia-smi counts as no GPU. When gpu is the only build, it runs on the processor with
// -ng instead of failing the file.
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

}  // namespace
}  // namespace vx
