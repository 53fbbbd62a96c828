#pragma once
// Model management: the catalogue of published models, verified and resumable downloads,
// cancelling them, and deleting downloaded models.
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vx {

struct CatalogueEntry {
    std::string name;
    std::string file;
    std::uint64_t size_mb = 0;
    std::string sha1;
    bool english_only = false;
    bool quantized = false;
    bool installed = false;
    std::optional<std::string> path;
    bool downloaded = false;  // the file is in the per-user models directory, so it may be deleted
    // Where the file was found: "resources" (shipped), "user" (downloaded), "whisper.cpp" (the tree).
    std::optional<std::string> found_in;
    std::string kind = "speech";  // or "vad": the voice detector
};
void to_json(ojson& j, const CatalogueEntry& e);

// Whether a file begins the way every ggml model file does.
bool looks_like_model(const fs::path& p);

// ---- commands ----
std::expected<std::vector<CatalogueEntry>, std::string> list_catalogue(AppHandle& app);
std::expected<std::string, std::string> download_model(AppHandle& app, std::string name);
std::expected<bool, std::string> cancel_download(AppHandle& app);
std::expected<void, std::string> delete_model(AppHandle& app, std::string file);
// A model file of the user's own, checked to be one the engine reads (the ggml magic and a
// whisper header), copied into the per-user models folder as "ggml-<name>.bin"; gives
// {file, path, size_mb}.
std::expected<ojson, std::string> add_model(AppHandle& app, std::string path);
// The name a model file gets there: "ggml-<stem>.bin", with what a model name cannot hold as '-'.
std::string added_model_name(const std::string& path);

}  // namespace vx
