#pragma once
// What a file leaves once the engine is through with it: its transcripts where the user asked for
// them, and its document in the history.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "platform/paths.hpp"

namespace vx {

// Where the engine writes a file's transcripts when its full JSON is only for the history: inside
// the batch's private folder, so that the JSON never lands beside the input.
fs::path private_engine_base(const fs::path& temp_dir, std::size_t index, const std::string& input);

// Moves a transcript out of the private folder, replacing an older one; across file systems the
// copy is written durably before the private one goes.
std::expected<void, std::string> move_transcript(const fs::path& from, const fs::path& to);

// Seconds of audio in a WAV file, from its header; nullopt when the header cannot be read.
std::optional<double> wav_seconds(const fs::path& wav);

struct FinishedFile {
    std::string input;
    std::vector<std::pair<std::string, std::string>> outputs;  // format, path as written
    std::vector<std::string> formats;                          // as asked
    std::string model;
    std::string language;
    fs::path full_json;  // the engine's -ojf output
    std::optional<double> duration;
};
// Keeps the file's document in the history and returns the entry's id; nullopt when the engine's
// JSON is missing or unreadable (older engines) or the entry cannot be written. The transcripts
// are on disk either way, so none of this fails the file.
std::optional<std::string> keep_in_history(const AppHandle& app, const FinishedFile& file);

}  // namespace vx
