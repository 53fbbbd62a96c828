#pragma once
// Directories, discovery of engine builds, GPU and ffmpeg, and the models installed in the model folders.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vx {

struct ModelEntry {
    std::string file;
    std::string label;
    std::uint64_t size_mb = 0;
};
void to_json(ojson& j, const ModelEntry& m);

// The graphics interface a GPU build of the engine drives.
enum class GpuApi { cuda, vulkan };
std::string_view gpu_api_name(GpuApi api);  // "cuda", "vulkan"

// A graphics card (or a GPU built into the processor) that a GPU build can run on.
struct GpuDevice {
    std::string name;
    std::string kind;    // "discrete", "integrated" or "virtual"
    GpuApi api;          // the build that reaches it: CUDA for what nvidia-smi lists, else Vulkan
    std::string driver;  // the driver's version as Vulkan reports it; empty from nvidia-smi
    bool operator==(const GpuDevice&) const = default;
};
void to_json(ojson& j, const GpuDevice& d);

struct GpuEngine {
    fs::path path;
    GpuApi api;
    bool operator==(const GpuEngine&) const = default;
};

struct EnvInfo {
    bool gpu = false;
    std::optional<std::string> gpu_name;
    std::vector<GpuDevice> gpu_devices;
    bool gpu_engine = false;
    std::optional<GpuApi> gpu_build;
    bool cpu_engine = false;
    bool ffmpeg = false;
    std::vector<ModelEntry> models;
    // The newest kept check of the GPU that would run (its verdict as JSON), or null.
    ojson gpu_check = nullptr;
    int cpu_threads = 1;  // what the CPU build runs with when the user chose no number
    bool vad = false;     // the voice detector is installed: silence can be skipped
};
void to_json(ojson& j, const EnvInfo& e);

// ---- directories (recomputed on every call, nothing cached) ----
fs::path whisper_root();                                  // application home + "whisper.cpp"
fs::path user_models_dir(const AppHandle& app);           // created on every resolution
std::vector<fs::path> model_dirs(const AppHandle& app);   // shipped, user, tree
bool present(const fs::path& p);                          // metadata readable, links followed

// ---- probes: "not found" is an empty optional, never an error ----
// A GPU probe that has not answered within `limit` counts as no GPU.
std::optional<std::string> query_gpu_name(std::chrono::milliseconds limit);
// The engine's program as this system names it: whisper-cli (whisper-cli.exe on Windows).
fs::path engine_file_name();
// The graphics devices of `vulkaninfo --summary`, without the processor's software renderers.
std::vector<GpuDevice> parse_vulkan_summary(std::string_view out);
std::vector<GpuDevice> query_vulkan_devices(std::chrono::milliseconds limit);
// What nvidia-smi lists first, then the Vulkan devices it did not; both probes run at once.
std::vector<GpuDevice> query_gpu_devices(std::chrono::milliseconds limit);
// The shipped GPU build, then the tree's build for `first` (the API of the GPU found first),
// then the tree's other GPU build; CUDA before Vulkan when no GPU was found.
std::optional<GpuEngine> find_gpu_engine(const AppHandle& app, std::optional<GpuApi> first = std::nullopt);
// The device a GPU build runs on: a CUDA build needs one of nvidia-smi's.
std::optional<GpuDevice> device_for(const std::vector<GpuDevice>& devices, GpuApi api);
std::optional<fs::path> find_engine(const AppHandle& app, bool gpu);
// A GPU run, when the user wants one and the machine has a GPU and a build that reaches it.
struct GpuChoice {
    GpuDevice device;
    GpuEngine engine;
};
std::optional<GpuChoice> choose_gpu(const AppHandle& app);
std::optional<fs::path> find_ffmpeg(const AppHandle& app);
std::vector<ModelEntry> list_models(const AppHandle& app);
// The files behind list_models, in the order found (before sorting); first directory wins.
struct FoundModel {
    std::string name;  // file name as text
    fs::path path;
    std::uint64_t size = 0;
};
std::vector<FoundModel> scan_models(const AppHandle& app);
// "ggml-*.bin" without "for-tests": the names the scan lists.
bool is_model_file_name(std::string_view name);
std::optional<fs::path> find_model(const AppHandle& app, const std::string& file_name);

// ---- commands ----
std::expected<EnvInfo, std::string> detect_env(AppHandle& app);

}  // namespace vx
