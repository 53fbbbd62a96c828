#pragma once
// Whether this machine's GPU build can be trusted: a short sample run on the GPU and on the CPU,
// the verdict kept in the settings per device, engine file, driver and model, and what a GPU run
// that failed says on the file it failed.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "environment.hpp"
#include "transcription/engine_run.hpp"

namespace vx {

// The sample: the first seconds of the batch's first file.
inline constexpr int kGpuCheckSampleMs = 10'000;

struct GpuVerdict {
    // What it holds for; another value in any of these asks for a new check.
    std::string device;
    std::string engine;        // the GPU build's path
    std::string engine_stamp;  // its size and time of change
    std::string driver;
    std::string model;  // the model file's path
    std::string model_stamp;
    bool working = false;
    std::string reason;  // why not, for the user ("the engine crashed"); empty when working
    bool operator==(const GpuVerdict&) const = default;
};
void to_json(ojson& j, const GpuVerdict& v);
// "Radeon 780M — working", "Radeon 780M — not used: the engine crashed"
std::string verdict_text(const GpuVerdict& v);

// The verdict's key for running `gpu` with `model`, not yet judged.
GpuVerdict verdict_key(const GpuChoice& gpu, const fs::path& model);
// The kept verdict for exactly this key.
std::optional<GpuVerdict> kept_verdict(AppHandle& app, const GpuVerdict& key);
// The newest kept verdict for this device and engine, whatever the model: what the environment shows.
std::optional<GpuVerdict> latest_verdict(AppHandle& app, const GpuChoice& gpu);
// "gpu_check": false in the settings turns the check off.
bool gpu_check_wanted(AppHandle& app);

// Why a GPU run of a file failed, in words for its result ("the engine crashed").
std::string gpu_failure_reason(const EngineFailure& failure);

// Runs the sample of `wav` through the CPU build (`cpu`, for reference) and the GPU build
// (`gpu`), each within a time limit, and keeps the verdict. nullopt when `control` was cancelled
// meanwhile: nothing was judged.
std::optional<GpuVerdict> check_gpu(AppHandle& app, const GpuVerdict& key, const EngineSetup& gpu,
                                    const EngineSetup& cpu, const fs::path& wav, const fs::path& temp_dir,
                                    RunControl& control);

// The check_gpu command: the check on the first seconds of `file` with `model`, whatever was kept
// before; an error when there is no GPU, no GPU build, no CPU build or no such model, or when
// it was cancelled.
std::expected<GpuVerdict, std::string> check_gpu_command(AppHandle& app, std::string file, std::string model);

}  // namespace vx
