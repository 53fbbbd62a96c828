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

struct EnvInfo {
    bool gpu = false;
    std::optional<std::string> gpu_name;
    bool gpu_engine = false;
    bool cpu_engine = false;
    bool ffmpeg = false;
    std::vector<ModelEntry> models;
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
std::optional<fs::path> find_engine(const AppHandle& app, bool gpu);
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
