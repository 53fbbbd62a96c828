// The GPU build on an AMD card, with a stand-in engine whose GPU path misbehaves in the ways real
// drivers and builds do: the check before trusting it, the verdict kept in the settings, and the
// CPU build taking over a file whose GPU run failed.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "environment.hpp"
#include "settings.hpp"
#include "support/system.hpp"
#include "transcription_batch_fixture.hpp"

namespace vx {
namespace {

const std::string kRadeonSummary =
    test::vulkan_summary({{"INTEGRATED_GPU", "AMD Radeon 780M", "radv", "Mesa 24.0.5", "24.0.5"}});

class GpuStage : public test::TranscribeBatch {
protected:
    void SetUp() override {
        TranscribeBatch::SetUp();
        install_engine("cpu");
        install_engine("gpu");
        // What tells a shipped Vulkan build from a CUDA one.
        tmp.write("app/resources/engine/gpu/" + test::per_system<std::string>("libggml-vulkan.so", "ggml-vulkan.dll"));
        install_fake("vulkaninfo", "vulkaninfo");
        env.set("VOXTRELL_FAKE_VULKANINFO_OUTPUT", kRadeonSummary);
        install_model();
    }
    // The engine starts of the check (its sample runs take only the first seconds).
    std::size_t sample_runs() const {
        std::size_t n = 0;
        for (const auto& run : stage->runs())
            for (const auto& a : run["argv"])
                if (a == "-d") ++n;
        return n;
    }
    static bool ran_on_gpu(const json& run) {
        const auto& argv = run["argv"];
        return std::find(argv.begin(), argv.end(), "-ng") == argv.end();
    }
    json transcribe_gpu(const std::vector<std::string>& names) {
        std::vector<std::string> files;
        for (const auto& n : names)
            files.push_back(silence(n).string());
        auto r = app.call("transcribe", args(files, true));
        if (!r) throw std::runtime_error(r.error());
        return *r;
    }
    json gpu_check_env() {
        auto e = app.call("detect_env");
        if (!e) return json("detect_env failed: " + e.error());
        return json::parse((*e)["gpu_check"].dump());
    }
    fs::path gpu_engine() const {
        return res() / "resources" / "engine" / "gpu" / platform::program_file_name("whisper-cli");
    }
};

struct CheckCase {
    const char* name;
    json gpu;            // how the GPU path of the build behaves
    const char* reason;  // the verdict's; "" when working; '#' stands for a whole number
    const char* engine;  // what the batch's files then ran on
};

// The GPU's limit grows with the CPU sample's time, so a hang names a number of seconds that
// depends on the machine's speed: '#' in the expected text matches any run of digits.
bool same_reason(std::string_view expected, std::string_view got) {
    const auto hole = expected.find('#');
    if (hole == std::string_view::npos) return expected == got;
    const auto head = expected.substr(0, hole), tail = expected.substr(hole + 1);
    if (got.size() <= head.size() + tail.size() || !got.starts_with(head) || !got.ends_with(tail)) return false;
    const auto number = got.substr(head.size(), got.size() - head.size() - tail.size());
    return number.find_first_not_of("0123456789") == std::string_view::npos;
}

class GpuCheck : public GpuStage, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(GpuCheck, JudgesTheSampleAndKeepsTheVerdict) {
    const auto& c = GetParam();
    app.check_limit = std::chrono::milliseconds(c.gpu.contains("hang_on") ? 1000 : 120000);
    stage->script({{"gpu", c.gpu}, {"term_note", true}});
    auto results = transcribe_gpu({"a.wav", "b.wav"});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_EQ(r["status"], "done") << r.dump();
        EXPECT_EQ(r["engine"], c.engine);
        EXPECT_EQ(r["text"], test::kText);
        EXPECT_EQ(r["notes"], json::array()) << r.dump();  // the check, not the file, found the fault
    }
    // The CPU's sample, then the GPU's, then one engine for both files.
    const auto runs = stage->runs();
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(sample_runs(), 2u);
    EXPECT_FALSE(ran_on_gpu(runs[0]));
    EXPECT_TRUE(ran_on_gpu(runs[1]));
    EXPECT_EQ(ran_on_gpu(runs.back()), std::string(c.engine) == "GPU");

    const json verdict = gpu_check_env();
    ASSERT_TRUE(verdict.is_object()) << verdict.dump();
    EXPECT_EQ(verdict["working"], std::string(c.reason).empty());
    EXPECT_PRED2(same_reason, c.reason, verdict["reason"].get<std::string>());
    EXPECT_PRED2(same_reason,
                 std::string(c.reason).empty() ? "AMD Radeon 780M \u2014 working"
                                               : "AMD Radeon 780M \u2014 not used: " + std::string(c.reason),
                 verdict["text"].get<std::string>());
    EXPECT_EQ(verdict["driver"], "Mesa 24.0.5 (24.0.5)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuCheck,
    ::testing::Values(
        CheckCase{"Works", json::object(), "", "GPU"},
        CheckCase{"Crashes", {{"crash_on", ".wav"}}, "the engine crashed", "CPU"},
        CheckCase{
            "PrintsExclamationMarks", {{"segments", {"!!!!!!!!", "!!!!"}}}, "the engine wrote only \"!!!!\"", "CPU"},
        CheckCase{"WritesNothing", {{"write", json::array()}}, "the engine wrote no transcript", "CPU"},
        CheckCase{"RunsOutOfMemory",
                  {{"stderr", {"ggml_vulkan: Device memory allocation of size 1073741824 failed."}}},
                  "the graphics card ran out of memory",
                  "CPU"},
        CheckCase{"HangsPastTheLimit", {{"hang_on", ".wav"}}, "the engine did not finish within # s", "CPU"},
        CheckCase{"ExitsWithAnError", {{"fail_on", ".wav"}}, "the engine failed with exit code 10", "CPU"}),
    test::CaseName());

TEST_F(GpuStage, TheVerdictIsReusedUntilTheEngineFileChanges) {
    stage->script({{"gpu", {{"crash_on", ".wav"}}}});
    transcribe_gpu({"a.wav"});
    EXPECT_EQ(sample_runs(), 2u);
    // Kept: the next batch goes to the CPU at once, without a check.
    auto again = transcribe_gpu({"b.wav"});
    EXPECT_EQ(sample_runs(), 2u);
    EXPECT_EQ(again[0]["engine"], "CPU");
    EXPECT_FALSE(ran_on_gpu(stage->runs().back()));
    // A new build of the engine (another file in its place) is checked again, and now works.
    fs::remove(gpu_engine());
    fs::copy_file(test::fake_engine(), gpu_engine());
    stage->script(json::object());
    auto rebuilt = transcribe_gpu({"c.wav"});
    EXPECT_EQ(sample_runs(), 4u);
    EXPECT_EQ(rebuilt[0]["engine"], "GPU");
    EXPECT_EQ(gpu_check_env()["working"], true);
    // Turned off, no check runs even for a model never checked.
    ASSERT_TRUE(save_settings(app, {{"gpu_check", false}}));
    tmp.write("data/models/ggml-y.bin", test::kModelBytes);
    auto r = app.call("transcribe", args({silence("d.wav").string()}, true, "ggml-y.bin"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sample_runs(), 4u);
    EXPECT_EQ((*r)[0]["engine"], "GPU");
}

TEST_F(GpuStage, CancellingTheBatchEndsTheCheckAndKeepsNoVerdict) {
    stage->script({{"gpu", {{"hang_on", ".wav"}}}});
    std::optional<Result> reply;
    std::thread caller([&] { reply = app.call("transcribe", args({silence("a.wav").string()}, true)); });
    ASSERT_TRUE(test::eventually([&] { return !test::noted(*stage, "hung").empty(); }));
    EXPECT_EQ(cancel_transcribe(app), true);
    caller.join();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((**reply)[0]["status"], "cancelled");
    EXPECT_TRUE(gpu_check_env().is_null());
}

// ---- a GPU run of a file that fails goes to the CPU build ----

struct FallbackCase {
    const char* name;
    json script;                       // the whole engine's, with its GPU path under "gpu"
    std::vector<const char*> engines;  // per file: what its transcript came from
    std::vector<const char*> notes;    // per file; "" for none
    std::vector<const char*> errors;   // per file; "" for none
};

class GpuFallback : public GpuStage, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(GpuFallback, TheFileGoesToTheCpuAndTheBatchGoesOn) {
    const auto& c = GetParam();
    stage->script(c.script);
    auto results = transcribe_gpu({"a.wav", "b.wav", "c.wav"});
    ASSERT_EQ(results.size(), 3u);
    // The live text of a file the CPU takes over starts again.
    std::vector<json> reset, went_to_cpu;
    for (const auto& e : app.events_named(contract::kEventSegmentsReset))
        reset.push_back(e.payload);
    for (std::size_t i = 0; i < 3; ++i)
        if (std::string(c.engines[i]) == "CPU") went_to_cpu.push_back(i);
    EXPECT_EQ(reset, went_to_cpu);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& r = results[i];
        EXPECT_EQ(r["engine"], c.engines[i]);
        EXPECT_EQ(r["notes"], *c.notes[i] ? json::array({c.notes[i]}) : json::array());
        EXPECT_EQ(r["error"], *c.errors[i] ? json(c.errors[i]) : json(nullptr));
        EXPECT_EQ(r["status"], *c.errors[i] ? "failed" : "done");
        if (!*c.errors[i]) {
            EXPECT_EQ(r["text"], test::kText);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuFallback,
    ::testing::Values(
        // The check passes on a.wav; the batch's one GPU process then dies on b.wav: a.wav, done
        // before, keeps its transcript, b.wav is done on the CPU, c.wav on the GPU again.
        FallbackCase{"CrashMidRun",
                     {{"gpu", {{"crash_on", "b.wav"}}}},
                     {"GPU", "CPU", "GPU"},
                     {"", "GPU run failed (the engine crashed); transcribed on the CPU", ""},
                     {"", "", ""}},
        FallbackCase{
            "TheCpuFailsToo",
            {{"fail_on", "c.wav"}},
            {"GPU", "GPU", "CPU"},
            {"", "", ""},
            {"", "",
             "GPU run failed (the engine failed with exit code 10), and on the CPU: Engine exited with an error"}}),
    test::CaseName());

TEST_F(GpuStage, AGpuRunWithoutATranscriptGoesToTheCpu) {
    // Checked and found working before; today the GPU path writes nothing for any file.
    ASSERT_TRUE(save_settings(app, {{"gpu_check", false}}));
    stage->script({{"gpu", {{"write", json::array()}}}});
    auto results = transcribe_gpu({"a.wav", "b.wav"});
    for (const auto& r : results) {
        EXPECT_EQ(r["status"], "done");
        EXPECT_EQ(r["engine"], "CPU");
        EXPECT_EQ(r["notes"], json::array({"GPU run failed (the engine wrote no transcript); transcribed on the CPU"}));
        EXPECT_EQ(r["text"], test::kText);
    }
}

}  // namespace
}  // namespace vx
