#pragma once
// The published ggml models: their names, sizes and SHA-1 digests, as the model repository lists them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

struct PublishedModel {
    std::string name;          // short name: the file is "ggml-" + name + ".bin"
    std::uint64_t size_mb = 0; // MiB, as published
    std::string sha1;          // 40 lower-case hex digits
};
using Catalogue = std::vector<PublishedModel>;

// The built-in table.
const Catalogue& published_models();

// A JSON array of {name, size_mb, sha1} that replaces the built-in table (mirrors, tests).
std::expected<Catalogue, std::string> parse_catalogue(std::string_view json_text);

// Letters, digits, '.', '-' and '_' only, and no "..": such a name cannot change the URL it is
// fetched from nor the path it is stored at.
bool is_valid_model_name(std::string_view name);

const PublishedModel* find_published(const Catalogue& catalogue, std::string_view name);

}  // namespace vx
