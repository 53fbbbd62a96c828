#pragma once
// The history: one JSON file per finished transcript in the per-user data folder, so that past
// work can be reviewed, corrected and exported after a restart.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "transcript/document.hpp"

namespace vx::transcript {

namespace fs = std::filesystem;

struct OutputRecord {
    std::string path;
    std::string format;
    // The file as Voxtrell or the engine last left it; another stamp on disk means someone else
    // changed it since. Null when there was no file.
    std::optional<std::string> stamp;
};

struct HistoryEntry {
    std::string id;
    std::string input;
    std::vector<OutputRecord> outputs;
    std::vector<std::string> formats;
    std::string model;
    std::string language;                          // as asked: a code or "auto"
    std::optional<std::string> detected_language;  // what the engine heard, when it said
    std::string date;                              // UTC, ISO 8601
    double duration = 0;                           // seconds of media
    Document document;
};

// The metadata the list shows, with the start of the text.
ojson summary_json(const HistoryEntry& e, bool has_recovery);
ojson to_json(const HistoryEntry& e);
std::expected<HistoryEntry, std::string> entry_from_json(const ojson& j);

// Ids are also file names: letters, digits, '-' and '_' only.
bool is_valid_history_id(std::string_view id);
// Sorts by creation time; unique thanks to its random tail.
std::string new_history_id();
std::string utc_now_iso8601();

// An opaque text for the file at `p` as it is now; nullopt when nothing is there.
std::optional<std::string> stamp_of(const fs::path& p);

std::optional<fs::path> history_dir(const AppHandle& app);
fs::path entry_path(const fs::path& dir, std::string_view id);
fs::path recovery_path(const fs::path& dir, std::string_view id);

// Written durably: a crash leaves the old entry or the new one whole.
std::expected<void, std::string> write_entry(const fs::path& dir, const HistoryEntry& e);
std::expected<HistoryEntry, std::string> read_entry(const fs::path& dir, std::string_view id);

struct Skipped {
    std::string file;
    std::string reason;
};
struct HistoryListing {
    std::vector<ojson> entries;  // summaries, newest first
    std::vector<Skipped> skipped;
};
HistoryListing list_entries(const fs::path& dir);

// Adds a finished transcript; the outputs' stamps are taken now. Returns the new id.
std::expected<std::string, std::string> add_to_history(const AppHandle& app, HistoryEntry entry);

}  // namespace vx::transcript
