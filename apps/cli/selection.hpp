#pragma once
// Which inputs a headless run transcribes: its shard of the sorted list, and the ones whose
// transcripts are not current yet.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::cli {

struct Shard {
    std::size_t index = 1;  // K, from 1
    std::size_t count = 1;  // N
};
// "K/N" with 1 <= K <= N; the error says what is wrong.
std::expected<Shard, std::string> parse_shard(std::string_view text);
// Sorts the inputs (byte order) and keeps those whose position i (from 0) has i mod N + 1 == K, so
// every machine that sorts the same list agrees on the slices without talking to the others.
std::vector<std::string> shard_of(std::vector<std::string> inputs, const Shard& shard);

// The transcript files a run would write for `input`, one per format.
std::vector<std::filesystem::path> expected_outputs(const std::string& input, const std::vector<std::string>& formats,
                                                    const std::optional<std::filesystem::path>& output_dir);
// The same for each of `inputs`, named as a run of the whole `set` names them.
std::vector<std::vector<std::filesystem::path>> expected_outputs(
    const std::vector<std::string>& inputs, const std::vector<std::string>& set,
    const std::vector<std::string>& formats, const std::optional<std::filesystem::path>& output_dir);
// True when every one of `outputs` is a regular file (links followed) not older than `input`.
bool outputs_current(const std::string& input, const std::vector<std::filesystem::path>& outputs);

// The file name the transcribe command looks up: a catalogue name "base.en" becomes
// "ggml-base.en.bin"; a name ending in ".bin" is taken as it is.
std::string model_file_name(const std::string& model);

}  // namespace vx::cli
