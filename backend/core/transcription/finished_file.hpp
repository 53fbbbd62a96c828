#pragma once
// What a file leaves once the engine is through with it: its transcripts where the user asked for
// them, and its document in the history.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "platform/paths.hpp"
#include "transcript/document.hpp"

namespace vx {

// Where the engine writes a file's transcripts when its full JSON is only for the history: inside
// the batch's private folder, so that the JSON never lands beside the input.
fs::path private_engine_base(const fs::path& temp_dir, std::size_t index, const std::string& input);

struct PlacedTranscripts {
    std::vector<std::string> outputs;                          // one per asked format, in order
    std::vector<std::pair<std::string, std::string>> written;  // format, path as placed
    std::optional<transcript::Document> document;              // from the engine's full JSON
};
// Checks what the engine wrote for one file at `engine_base` in the private folder (`written`:
// the files it wrote there) and places every asked format at `base` + "." + format, all or none:
// each is written beside its final name and flushed before the first is renamed over that name,
// so a link there is replaced, never written through, and on any failure the files already there
// stay as they were. A transcript counts as written whole when it is a regular file, the full JSON
// (when the engine wrote one) reads as a document, and no transcript of a document with words is
// empty. The error is the file's, for the user.
std::expected<PlacedTranscripts, std::string> place_transcripts(const fs::path& engine_base,
                                                                const std::vector<std::string>& written,
                                                                const std::vector<std::string>& formats,
                                                                const fs::path& base);
// Whether the engine went round in a loop: the same text three times in a row, or one text taking
// more than half of some minute of the audio. Case and blanks do not count; empty text never repeats.
bool has_repeated_text(const transcript::Document& d);
// The document of the engine's full JSON at `engine_base` + ".json"; nullopt when there is none.
std::optional<transcript::Document> engine_document(const fs::path& engine_base);

// Removes what the engine wrote at `engine_base` in the private folder, in every format.
void remove_engine_files(const fs::path& engine_base, const std::vector<std::string>& formats);

// What a WAV file's header says; nullopt when it cannot be read.
struct WavInfo {
    int channels = 0;
    double seconds = 0;
};
std::optional<WavInfo> wav_info(const fs::path& wav);
// Seconds of audio in a WAV file, from its header; nullopt when the header cannot be read.
std::optional<double> wav_seconds(const fs::path& wav);

struct FinishedFile {
    std::string input;
    std::vector<std::pair<std::string, std::string>> outputs;  // format, path as written
    std::vector<std::string> formats;                          // as asked
    std::string model;
    std::string language;
    transcript::Document document;  // from the engine's -ojf output
    std::optional<double> duration;
};
// Keeps the file's document in the history and returns the entry's id; nullopt when the entry
// cannot be written. The transcripts are on disk either way, so this never fails the file.
std::optional<std::string> keep_in_history(const AppHandle& app, FinishedFile file);

}  // namespace vx
