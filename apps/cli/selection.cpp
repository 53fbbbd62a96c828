/*
 * Cuts a list of inputs down to one K/N slice and tells finished transcriptions from pending ones
 * by comparing file times. A slice should come from parse_shard, because shard_of divides by its
 * count without checking it. The paths built by expected_outputs are in the form outputs_current
 * takes, one list per input. Nothing here is kept between calls.
 */
#include "selection.hpp"

#include <algorithm>
#include <charconv>

#include "platform/file_stamp.hpp"
#include "platform/paths.hpp"
#include "transcription/engine_command.hpp"

namespace vx::cli {

namespace {
std::optional<std::size_t> parse_count(std::string_view s) {
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end check is what rejects "2x". A sign, a leading space or a number too large for size_t
    // already sets ec.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

std::expected<Shard, std::string> parse_shard(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected("--shard takes K/N, for example 2/8 (got \"" + std::string(text) + "\")");
    auto k = parse_count(text.substr(0, slash));
    // Splitting at the first slash leaves "2/3" as the second part of "1/2/3", which parse_count
    // refuses; "2/" leaves an empty part, refused as well.
    auto n = parse_count(text.substr(slash + 1));
    if (!k || !n) return std::unexpected("--shard takes two whole numbers K/N (got \"" + std::string(text) + "\")");
    if (*n < 1 || *k < 1 || *k > *n)
        return std::unexpected("--shard K/N needs 1 <= K <= N (got \"" + std::string(text) + "\")");
    return Shard{*k, *n};
}

std::vector<std::string> shard_of(std::vector<std::string> inputs, const Shard& shard) {
    std::sort(inputs.begin(), inputs.end());
    std::vector<std::string> out;
    // With 2/3 and five inputs, positions 1 and 4 are kept, since 1 % 3 + 1 and 4 % 3 + 1 are both
    // 2. When N exceeds the number of inputs, the highest shards come out empty.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (i % shard.count + 1 == shard.index) out.push_back(std::move(inputs[i]));
    return out;
}

std::vector<std::filesystem::path> expected_outputs(const std::string& input, const std::vector<std::string>& formats,
                                                    const std::optional<std::filesystem::path>& output_dir) {
    return expected_outputs({input}, {}, formats, output_dir).front();
}

std::vector<std::vector<std::filesystem::path>> expected_outputs(
    const std::vector<std::string>& inputs, const std::vector<std::string>& set,
    const std::vector<std::string>& formats, const std::optional<std::filesystem::path>& output_dir) {
    std::optional<std::string> dir;
    if (output_dir) dir = platform::path_to_utf8(*output_dir);
    std::vector<std::vector<std::filesystem::path>> all;
    for (const auto& b : output_bases(inputs, dir, set)) {
        // The format is appended as text instead of replacing an extension, so a base "talk.v2"
        // with "srt" gives "talk.v2.srt" and keeps its own dot.
        const std::string base = platform::path_to_utf8(b);
        auto& out = all.emplace_back();
        for (const auto& f : formats)
            out.push_back(platform::path_from_utf8(base + "." + f));
    }
    return all;
}

bool outputs_current(const std::string& input, const std::vector<std::filesystem::path>& outputs) {
    auto in = platform::file_stamp(platform::path_from_utf8(input));
    // all_of is true for an empty list, so without this check an input with no expected outputs
    // would count as done.
    if (!in || outputs.empty()) return false;
    return std::all_of(outputs.begin(), outputs.end(), [&](const auto& o) {
        // A folder of that name is no transcript.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(o, ec)) return false;
        auto st = platform::file_stamp(o);
        // Equal times count as current; an output whose stamp cannot be read does not.
        return st && st->mtime_ns >= in->mtime_ns;
    });
}

std::string model_file_name(const std::string& model) {
    if (model.ends_with(".bin")) return model;
    return "ggml-" + model + ".bin";
}

}  // namespace vx::cli
