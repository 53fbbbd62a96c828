#pragma once
// The published ggml models: their names, sizes and SHA-1 digests, as the model repository lists them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// What a model file is for: speech to text, or telling speech from silence.
inline constexpr std::string_view kKindSpeech = "speech";
inline constexpr std::string_view kKindVad = "vad";

struct PublishedModel {
    std::string name;          // short name: the file is "ggml-" + name + ".bin"
    std::uint64_t size_mb = 0; // MiB, as published
    std::string sha1;          // 40 lower-case hex digits
    std::string kind = std::string(kKindSpeech);
    // Where its publisher keeps it, when not with the speech models: base URL + file name.
    std::string source = {};
};
using Catalogue = std::vector<PublishedModel>;

// The built-in table.
const Catalogue& published_models();

// A JSON array of {name, size_mb, sha1, kind?} that replaces the built-in table (mirrors, tests);
// without "kind" a voice detector is known by its name.
std::expected<Catalogue, std::string> parse_catalogue(std::string_view json_text);

// A catalogue file is read whole; thousands of models take a few hundred KiB.
inline constexpr std::uint64_t kMaxCatalogueBytes = std::uint64_t{64} << 20;
// parse_catalogue() of a regular file of at most kMaxCatalogueBytes; a pipe or device is refused
// unread, so that it cannot block the caller.
std::expected<Catalogue, std::string> read_catalogue_file(const std::filesystem::path& file);

// Letters, digits, '.', '-' and '_' only, and no "..": such a name cannot change the URL it is
// fetched from nor the path it is stored at.
bool is_valid_model_name(std::string_view name);

// Voice detectors share the model folders and the "ggml-*.bin" names: "ggml-silero-…".
bool is_vad_model_file(std::string_view file);

// Where a model file is fetched: a mirror given to the application serves every file; otherwise
// a model's own source, else the speech models' home.
std::string model_url(std::string_view base_url, const PublishedModel* published, std::string_view file);

const PublishedModel* find_published(const Catalogue& catalogue, std::string_view name);

}  // namespace vx
