#pragma once
// The commands over the history: list, open, save (every format at once), export, remove, and
// the recovery copies of unsaved corrections.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"

namespace vx {

// {"entries": [summary...] newest first, "skipped": [{"file", "reason"}...]}
std::expected<ojson, std::string> list_history(AppHandle& app);
// The entry with its document, each output's stamp and whether it changed outside, and the
// recovery copy's document (or null).
std::expected<ojson, std::string> open_transcript(AppHandle& app, std::string id);
// Rewrites every transcript of the entry from `document`, then the entry. A file changed outside
// since Voxtrell last wrote it fails the call, unless named in `overwrite` (write ours) or `keep`
// (leave theirs). Returns the paths written.
std::expected<std::vector<std::string>, std::string> save_transcript(AppHandle& app, std::string id, json document,
                                                                     std::optional<std::vector<std::string>> overwrite,
                                                                     std::optional<std::vector<std::string>> keep);
// Writes the entry's document (or `document`, the editor's unsaved state) in `format` to `path`.
std::expected<std::string, std::string> export_transcript(AppHandle& app, std::string id, std::string format,
                                                          std::string path, std::optional<json> options,
                                                          std::optional<json> document);
// The entry and its recovery copy only; transcripts stay.
std::expected<void, std::string> remove_history(AppHandle& app, std::string id);
std::expected<void, std::string> save_recovery(AppHandle& app, std::string id, json document);
std::expected<void, std::string> discard_recovery(AppHandle& app, std::string id);

}  // namespace vx
