/*
 * Carries out the commands on stored transcripts, joining the history entries, their recovery
 * copies and the format writers. A command finds the history folder, checks what it was given, and
 * holds one shared mutex while it reads or writes an entry or recovery copy. Unsaved edits go
 * through save_recovery into a recovery copy, come back beside the saved document in
 * open_transcript, and are dropped by a complete save_transcript, by discard_recovery or together
 * with the entry. Failures are returned as text that names the file or id concerned.
 */
#include "transcript/transcript_commands.hpp"

#include <algorithm>
#include <mutex>

#include "contract.hpp"
#include "json_util.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "transcript/history.hpp"
#include "transcript/writers.hpp"

namespace vx {

using namespace transcript;

namespace {

// One writer at a time: a save, a recovery copy and a removal of one entry never interleave.
std::mutex& history_lock() {
    // Built on first use, which the language makes safe between threads. The mutex is not
    // recursive, so a helper called under it, such as read_recovery, must not lock it again.
    static std::mutex m;
    return m;
}

std::expected<fs::path, std::string> dir_of(const AppHandle& app) {
    auto dir = history_dir(app);
    if (!dir) return std::unexpected(std::string("There is no history: the per-user data folder is unknown"));
    return *dir;
}

std::string file_name(const std::string& path) {
    return platform::path_to_utf8(platform::path_from_utf8(path).filename());
}

bool contains(const std::optional<std::vector<std::string>>& list, const std::string& s) {
    // An absent list counts as an empty one. Paths are compared as exact text, so the caller has
    // to send them back just as open_transcript gave them.
    return list && std::ranges::find(*list, s) != list->end();
}

bool is_transcript_format(std::string_view f) {
    // Narrower than is_export_format: docx and html fail here, so a save neither checks nor
    // rewrites an output listed under one of them.
    return std::ranges::find(kTranscriptFormats, f) != kTranscriptFormats.end();
}

std::expected<Document, std::string> document_arg(const json& document) { return document_from_json(ojson(document)); }

// Every failure, from a missing file to a document of the wrong shape, comes out as nullopt, so a
// damaged copy never keeps the entry itself from opening. The size argument is 256 << 20 =
// 268,435,456 bytes. The caller holds history_lock.
std::optional<Document> read_recovery(const fs::path& dir, const std::string& id) {
    // Whatever else is in the copy's place (a folder, a pipe) is no copy, and must not stop the open.
    auto text = platform::read_regular_file(recovery_path(dir, id), std::uint64_t(256) << 20);
    if (!text) return std::nullopt;
    auto parsed = parse_bounded<ojson>(*text);
    if (parsed.too_deep || parsed.value.is_discarded()) return std::nullopt;
    auto d = document_from_json(parsed.value);
    if (!d) return std::nullopt;
    return *d;
}

}  // namespace

std::expected<ojson, std::string> list_history(AppHandle& app) {
    auto dir = dir_of(app);
    // Without a data folder the list is merely empty; the other commands fail in that case.
    if (!dir) return ojson{{"entries", ojson::array()}, {"skipped", ojson::array()}};
    std::lock_guard l(history_lock());
    auto listing = list_entries(*dir);
    ojson skipped = ojson::array();
    for (const auto& s : listing.skipped)
        skipped.push_back({{"file", s.file}, {"reason", s.reason}});
    return ojson{{"entries", std::move(listing.entries)}, {"skipped", std::move(skipped)}};
}

std::expected<ojson, std::string> open_transcript(AppHandle& app, std::string id) {
    auto dir = dir_of(app);
    if (!dir) return std::unexpected(dir.error());
    std::lock_guard l(history_lock());
    auto e = read_entry(*dir, id);
    if (!e) return std::unexpected(e.error());
    ojson out = summary_json(*e, false);
    ojson outputs = ojson::array();
    for (const auto& o : e->outputs) {
        // The stamp is taken afresh and compared as an optional. A deleted file has none, so it
        // shows as not existing and, if a stamp was recorded, as changed; with neither stamp
        // present it is unchanged.
        auto now = stamp_of(platform::path_from_utf8(o.path));
        outputs.push_back({{"path", o.path},
                           {"format", o.format},
                           {"stamp", now ? ojson(*now) : ojson(nullptr)},
                           {"exists", now.has_value()},
                           {"changed", now != o.stamp}});
    }
    out["outputs"] = std::move(outputs);
    out.erase("preview");
    // The recovery copy is handed over next to the saved document, not in its place, so the choice
    // between them stays with the caller.
    auto recovery = read_recovery(*dir, id);
    out["recovery"] = recovery ? transcript::to_json(*recovery) : ojson(nullptr);
    out["document"] = transcript::to_json(e->document);
    auto media = app.media_url(id);
    out["media_url"] = media ? ojson(*media) : ojson(nullptr);
    return out;
}

// Goes over the outputs twice: the first pass only compares stamps and gives up at the first
// unasked change, the second writes. After that come the entry and last the recovery copy, so a
// save that breaks off midway still leaves the unsaved work to be recovered.
std::expected<std::vector<std::string>, std::string> save_transcript(AppHandle& app, std::string id, json document,
                                                                     std::optional<std::vector<std::string>> overwrite,
                                                                     std::optional<std::vector<std::string>> keep) {
    auto dir = dir_of(app);
    if (!dir) return std::unexpected(dir.error());
    auto doc = document_arg(document);
    if (!doc) return std::unexpected(doc.error());
    // Held from reading the entry to writing it back; otherwise another save in between would be
    // lost under this one.
    std::lock_guard l(history_lock());
    auto e = read_entry(*dir, id);
    if (!e) return std::unexpected(e.error());
    // Nothing is written while any file would be overwritten unasked.
    for (const auto& o : e->outputs) {
        if (!is_transcript_format(o.format) || contains(overwrite, o.path) || contains(keep, o.path)) continue;
        // A file deleted since the last save also differs from its recorded stamp; naming it in
        // `overwrite` lets the second pass write it again.
        if (stamp_of(platform::path_from_utf8(o.path)) != o.stamp)
            return std::unexpected(file_name(o.path) + " was changed outside Voxtrell");
    }
    std::vector<std::string> written;
    std::optional<std::string> failure;
    for (auto& o : e->outputs) {
        // `keep` wins over `overwrite` when a path is in both. A kept file's recorded stamp stays
        // as it was, so the next save asks about it again.
        if (!is_transcript_format(o.format) || contains(keep, o.path)) continue;
        auto bytes = render(*doc, o.format);
        if (!bytes) continue;
        const fs::path p = platform::path_from_utf8(o.path);
        // A failed write does not stop the loop: the other outputs are still brought up to date,
        // and the first failure is the one reported.
        if (auto w = platform::replace_file_durably(p, *bytes); !w) {
            if (!failure) failure = "Cannot write " + file_name(o.path) + ": " + w.error();
            continue;
        }
        // Taken after the write, so this is the state the next save compares with.
        o.stamp = stamp_of(p);
        written.push_back(o.path);
    }
    // The entry follows even a partial save, so that the files written are not taken for
    // outside changes next time; the recovery copy stays until everything is saved.
    e->document = std::move(*doc);
    if (auto w = write_entry(*dir, *e); !w) return std::unexpected(w.error());
    if (failure) return std::unexpected(*failure);
    // A copy left behind would be offered at the next start as unsaved work, older than what was
    // just saved: the save says so instead of passing for a plain success.
    const fs::path recovery = recovery_path(*dir, id);
    // symlink_status looks at the name itself, so a link whose target is gone still counts as
    // present. An error other than "not found" also leads to the removal attempt, which then
    // reports the cause.
    std::error_code ec;
    if (fs::symlink_status(recovery, ec).type() != fs::file_type::not_found)
        if (auto r = platform::remove_file(recovery); !r)
            return std::unexpected(std::string(contract::kSavedButRecoveryLeft) + r.error());
    return written;
}

std::expected<std::string, std::string> export_transcript(AppHandle& app, std::string id, std::string format,
                                                          std::string path, std::optional<json> options,
                                                          std::optional<json> document) {
    if (!is_export_format(format)) return std::unexpected("Unknown transcript format: " + format);
    const fs::path target = platform::path_from_utf8(path);
    // A relative path would depend on the working directory of the process.
    if (path.empty() || !target.is_absolute())
        return std::unexpected(std::string("Export needs a full path to write to"));
    auto dir = dir_of(app);
    if (!dir) return std::unexpected(dir.error());
    HistoryEntry e;
    {
        // The lock covers the read alone; rendering and writing work on this private copy and hold
        // up no other command.
        std::lock_guard l(history_lock());
        auto read = read_entry(*dir, id);
        if (!read) return std::unexpected(read.error());
        e = std::move(*read);
    }
    // Replaces the document in the copy only, so exporting unsaved edits does not save them. The
    // entry is still needed for its input.
    if (document) {
        auto doc = document_arg(*document);
        if (!doc) return std::unexpected(doc.error());
        e.document = std::move(*doc);
    }
    std::error_code ec;
    if (fs::is_directory(target, ec)) return std::unexpected(file_name(path) + " is a folder");
    // Compares the files, not the spelling, so a link or a second path to the recording is caught
    // before it is overwritten. A target that does not exist yet gives false and passes.
    if (fs::equivalent(target, platform::path_from_utf8(e.input), ec))
        return std::unexpected(file_name(path) + " is the media file itself");
    ExportOptions opts;
    opts.title = file_name(e.input);
    // Only real booleans count: {"timestamps": false} turns them off, while "no" or a missing
    // member leaves the default, true.
    if (options && options->is_object()) {
        if (auto it = options->find("timestamps"); it != options->end() && it->is_boolean())
            opts.timestamps = it->get<bool>();
        if (auto it = options->find("speakers"); it != options->end() && it->is_boolean())
            opts.speakers = it->get<bool>();
    }
    auto bytes = render(e.document, format, opts);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto w = platform::replace_file_durably(target, *bytes); !w)
        return std::unexpected("Cannot write " + file_name(path) + ": " + w.error());
    return path;
}

std::expected<void, std::string> remove_history(AppHandle& app, std::string id) {
    auto dir = dir_of(app);
    if (!dir) return std::unexpected(dir.error());
    if (!is_valid_history_id(id)) return std::unexpected("No transcript with the id " + id);
    std::lock_guard l(history_lock());
    // Existence is asked only once the removal has failed, to tell an unknown entry from one that
    // cannot be removed.
    if (auto r = platform::remove_file(entry_path(*dir, id)); !r) {
        std::error_code ec;
        if (!fs::exists(entry_path(*dir, id), ec)) return std::unexpected("No transcript with the id " + id);
        return std::unexpected("Cannot remove the history entry: " + r.error());
    }
    (void)platform::remove_file(recovery_path(*dir, id));
    // The recovery copy's removal may fail unnoticed: often there is none, and without the entry
    // open_transcript never gets as far as reading it.
    return {};
}

std::expected<void, std::string> save_recovery(AppHandle& app, std::string id, json document) {
    auto dir = dir_of(app);
    if (!dir) return std::unexpected(dir.error());
    auto doc = document_arg(document);
    if (!doc) return std::unexpected(doc.error());
    std::lock_guard l(history_lock());
    std::error_code ec;
    // Checked under the lock, so a late recovery save cannot leave a copy for an entry that
    // remove_history has just taken away.
    if (!is_valid_history_id(id) || !fs::is_regular_file(entry_path(*dir, id), ec))
        return std::unexpected("No transcript with the id " + id);
    auto w = platform::replace_file_durably(recovery_path(*dir, id), transcript::to_json(*doc).dump() + "\n");
    if (!w) return std::unexpected("Cannot write the recovery copy: " + w.error());
    return {};
}

std::expected<void, std::string> discard_recovery(AppHandle& app, std::string id) {
    auto dir = dir_of(app);
    if (!dir) return std::unexpected(dir.error());
    if (!is_valid_history_id(id)) return std::unexpected("No transcript with the id " + id);
    std::lock_guard l(history_lock());
    std::error_code ec;
    // Having no copy is a success, so discarding twice does no harm.
    if (fs::exists(recovery_path(*dir, id), ec))
        if (auto r = platform::remove_file(recovery_path(*dir, id)); !r)
            return std::unexpected("Cannot remove the recovery copy: " + r.error());
    return {};
}

}  // namespace vx
