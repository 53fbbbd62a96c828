/*
 * Keeps each transcript as one JSON file named after its id and reads the files back singly or as
 * a list. add_to_history fills in a missing id and date, stamps the outputs and hands over to
 * write_entry, which serialises with to_json; read_entry goes the opposite way through
 * entry_from_json. Both ways of reading check the id before using it and demand that the file
 * names the same id. list_entries parses the same files without their documents and reports what
 * it cannot use instead of failing. Nothing is held in memory between calls, so the folder is the
 * only shared state.
 */
#include "transcript/history.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "json_util.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace vx::transcript {

namespace {

// Written into each entry and demanded on reading: after raising it, entry_from_json refuses the
// entries already on disk unless it is taught the old number.
constexpr int kEntryVersion = 1;
constexpr std::string_view kEntrySuffix = ".json";
// This also ends in kEntrySuffix, so whoever filters by that suffix has to rule recovery files out
// separately.
constexpr std::string_view kRecoverySuffix = ".recovery.json";
// Counted in bytes, so text outside ASCII gets fewer characters.
constexpr std::size_t kPreviewBytes = 200;
// Far beyond any real entry (a three-hour transcript is a few MB): a bigger file is not read.
constexpr std::uintmax_t kMaxEntryBytes = std::uintmax_t(256) << 20;

// Joins segments until the limit is reached, so a long transcript is not copied whole for a short
// preview.
std::string preview(const Document& d) {
    std::string out;
    for (const auto& s : d.segments) {
        // Leading blanks go because the join adds its own space; blank segments add nothing.
        const auto b = s.text.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        if (!out.empty()) out += ' ';
        out += s.text.substr(b);
        if (out.size() >= kPreviewBytes) break;
    }
    if (out.size() <= kPreviewBytes) return out;
    std::size_t cut = kPreviewBytes;
    // Bytes of the form 10xxxxxx continue a character. If a two-byte character sits at 199 and
    // 200, the cut moves from 200 to 199 and the whole character is left out. Reading out[cut] is
    // in range because the text is longer than the limit here.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut;  // whole characters
    return out.substr(0, cut) + "…";
}

// Writes an explicit null, so the key is present even without a value.
ojson optional_string(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

// The size is checked before anything is loaded, so an oversized file costs no memory.
std::expected<std::string, std::string> read_small_file(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::unexpected(ec.message());
    if (size > kMaxEntryBytes) return std::unexpected(std::string("too large"));
    std::string text;
    try {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::unexpected(std::string("cannot be opened"));
        // Stream buffer iterators copy the raw bytes; formatted reading would skip whitespace.
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) return std::unexpected(std::string("cannot be read"));
    } catch (const std::exception&) {
        // Running out of memory lands here too and becomes an ordinary error, so one file cannot
        // end a whole listing.
        return std::unexpected(std::string("cannot be read"));
    }
    return text;
}

// A missing key and a value of another type both read as empty; the caller decides whether empty
// is acceptable.
std::string string_or_empty(const ojson& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_valid_history_id(std::string_view id) {
    // No dot or slash gets through, so a path built from an id stays inside its folder. The ranges
    // are spelled out because isalnum depends on the locale.
    return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string utc_now_iso8601() {
    using namespace std::chrono;
    // Milliseconds, so that entries of one batch keep their order.
    const auto now = floor<milliseconds>(system_clock::now());
    // Splits the moment into its day and the time since that midnight, which the calendar types
    // below break into fields.
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{now - day};
    char buf[40];
    // Zero-padded fields of fixed width make the text sort like the time itself, which
    // list_entries relies on.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()),
                  static_cast<int>(hms.subseconds().count()));
    return buf;
}

std::string new_history_id() {
    const std::string date = utc_now_iso8601();  // 2026-12-15T05:30:00.123Z
    // The first 19 characters end at the seconds. Their 14 digits are kept and a dash goes in
    // after the date, giving 20261215-053000 for the example above.
    std::string id;
    for (char c : date.substr(0, 19))
        if (c >= '0' && c <= '9') id += c;
    id.insert(8, "-");
    std::random_device rd;
    char tail[16];
    // A dash, eight hex digits and the terminator take 10 of the 16 bytes. This tail tells ids
    // made within the same second apart.
    std::snprintf(tail, sizeof tail, "-%08x", static_cast<unsigned>(rd()));
    return id + tail;
}

// Device and inode are part of the text, so a file replaced by another of equal size and
// modification time still gets a different stamp.
std::optional<std::string> stamp_of(const fs::path& p) {
    auto s = platform::file_stamp(p);
    if (!s) return std::nullopt;
    return std::to_string(s->device) + "-" + std::to_string(s->inode) + "-" + std::to_string(s->size) + "-" +
           std::to_string(s->mtime_ns) + "-" + std::to_string(s->ctime_ns);
}

// Outputs are reduced to their paths here. to_json starts from this same object, so a key added
// here also lands in the entry files.
ojson summary_json(const HistoryEntry& e, bool has_recovery) {
    ojson outputs = ojson::array();
    for (const auto& o : e.outputs)
        outputs.push_back(o.path);
    return {{"id", e.id},
            {"input", e.input},
            {"outputs", std::move(outputs)},
            {"formats", e.formats},
            {"model", e.model},
            {"language", e.language},
            {"detected_language", optional_string(e.detected_language)},
            {"date", e.date},
            {"duration", e.duration},
            {"preview", preview(e.document)},
            {"recovery", has_recovery}};
}

ojson to_json(const HistoryEntry& e) {
    ojson j = {{"version", kEntryVersion}};
    // The flag passed is irrelevant, as its key is erased again below.
    ojson summary = summary_json(e, false);
    for (auto& [key, value] : summary.items()) j[key] = std::move(value);
    j.erase("recovery");  // a file of its own says that
    ojson outputs = ojson::array();
    for (const auto& o : e.outputs)
        outputs.push_back({{"path", o.path}, {"format", o.format}, {"stamp", optional_string(o.stamp)}});
    // The key already exists from the summary, so this replaces the bare paths with full records
    // and keeps its position.
    j["outputs"] = std::move(outputs);
    // Last, so that whoever reads only the metadata can stop before it.
    j["document"] = transcript::to_json(e.document);
    return j;
}

// Strict about version, id, input and document, lenient about the rest: other fields that are
// missing or of the wrong type keep their defaults.
std::expected<HistoryEntry, std::string> entry_from_json(const ojson& j) {
    // The object test comes first because value() throws on any other JSON type.
    if (!j.is_object() || j.value("version", 0) != kEntryVersion)
        return std::unexpected(std::string("not a Voxtrell history entry"));
    HistoryEntry e;
    e.id = string_or_empty(j, "id");
    e.input = string_or_empty(j, "input");
    if (!is_valid_history_id(e.id) || e.input.empty())
        return std::unexpected(std::string("not a Voxtrell history entry"));
    if (auto it = j.find("outputs"); it != j.end() && it->is_array())
        for (const auto& o : *it) {
            if (!o.is_object()) continue;
            OutputRecord r{string_or_empty(o, "path"), string_or_empty(o, "format"), std::nullopt};
            if (auto s = o.find("stamp"); s != o.end() && s->is_string()) r.stamp = s->get<std::string>();
            // A record without a path points at no file and is dropped; the others are kept.
            if (!r.path.empty()) e.outputs.push_back(std::move(r));
        }
    if (auto it = j.find("formats"); it != j.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_string()) e.formats.push_back(f.get<std::string>());
    e.model = string_or_empty(j, "model");
    e.language = string_or_empty(j, "language");
    // Null, missing and empty all end as nullopt.
    if (std::string d = string_or_empty(j, "detected_language"); !d.empty()) e.detected_language = d;
    e.date = string_or_empty(j, "date");
    if (auto it = j.find("duration"); it != j.end() && it->is_number()) e.duration = it->get<double>();
    // An entry without a document is accepted, which list_entries depends on; a malformed one
    // fails the whole entry.
    if (auto it = j.find("document"); it != j.end()) {
        auto d = document_from_json(*it);
        if (!d) return std::unexpected(d.error());
        e.document = std::move(*d);
    }
    return e;
}

std::optional<fs::path> history_dir(const AppHandle& app) {
    auto data = app.data_dir();
    if (!data) return std::nullopt;
    return *data / "history";
}

// Expects a valid id; read_entry and list_entries check theirs before they call this.
fs::path entry_path(const fs::path& dir, std::string_view id) {
    return dir / platform::path_from_utf8(std::string(id) + std::string(kEntrySuffix));
}
fs::path recovery_path(const fs::path& dir, std::string_view id) {
    return dir / platform::path_from_utf8(std::string(id) + std::string(kRecoverySuffix));
}

std::expected<void, std::string> write_entry(const fs::path& dir, const HistoryEntry& e) {
    std::error_code ec;
    // An existing folder is no error, so this can run before each write.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("Cannot create the history folder: " + ec.message());
    auto w = platform::replace_file_durably(entry_path(dir, e.id), to_json(e).dump(1, '\t') + "\n");
    if (!w) return std::unexpected("Cannot write the history: " + w.error());
    return {};
}

std::expected<HistoryEntry, std::string> read_entry(const fs::path& dir, std::string_view id) {
    if (!is_valid_history_id(id)) return std::unexpected("No transcript with the id " + std::string(id));
    const fs::path p = entry_path(dir, id);
    std::error_code ec;
    // The overload with ec returns false on failure instead of throwing, so an unreadable path
    // counts as absent.
    if (!fs::is_regular_file(p, ec)) return std::unexpected("No transcript with the id " + std::string(id));
    auto text = read_small_file(p);
    if (!text) return std::unexpected("The history entry " + std::string(id) + " " + text.error());
    auto parsed = parse_bounded<ojson>(*text);
    // Parse errors arrive as a discarded value rather than an exception; nesting that is too deep
    // gets the same message.
    if (parsed.too_deep || parsed.value.is_discarded())
        return std::unexpected("The history entry " + std::string(id) + " is not JSON");
    auto e = entry_from_json(parsed.value);
    if (!e) return std::unexpected("The history entry " + std::string(id) + " is " + e.error());
    // write_entry names the file after the id inside. A copied or renamed file would thus open
    // under one id and be saved over another.
    if (e->id != id) return std::unexpected("The history entry " + std::string(id) + " names another id");
    return e;
}

HistoryListing list_entries(const fs::path& dir) {
    HistoryListing out;
    auto listed = platform::list_directory(
        dir, [](std::string_view name) { return name.ends_with(kEntrySuffix) && !name.starts_with("."); });
    // A folder that cannot be listed gives an empty listing, not an error.
    if (!listed) return out;
    std::vector<std::pair<std::string, ojson>> found;  // date, summary
    for (const auto& f : *listed) {
        // Left out silently; otherwise the dot in "x.recovery" would get each one reported as
        // having an invalid id.
        if (std::string_view(f.name).ends_with(kRecoverySuffix)) continue;
        const std::string file = utf8_lossy(f.name);
        // The raw name is used for the id, the lossy one only for reports. "abc.json" has 8 bytes,
        // less 5 for the suffix leaves "abc".
        const std::string id = f.name.substr(0, f.name.size() - kEntrySuffix.size());
        if (!is_valid_history_id(id)) {
            out.skipped.push_back({file, "its name is no history id"});
            continue;
        }
        auto text = read_small_file(entry_path(dir, id));
        if (!text) {
            out.skipped.push_back({file, "it " + text.error()});
            continue;
        }
        auto parsed = parse_bounded<ojson>(*text);
        if (parsed.too_deep || parsed.value.is_discarded()) {
            out.skipped.push_back({file, "it is not JSON"});
            continue;
        }
        ojson j = std::move(parsed.value);
        // The list needs no document: it is checked when the transcript is opened.
        if (j.is_object()) j.erase("document");
        auto e = entry_from_json(j);
        if (!e) {
            out.skipped.push_back({file, "it is " + e.error()});
            continue;
        }
        if (e->id != id) {
            out.skipped.push_back({file, "it names another id"});
            continue;
        }
        std::error_code ec;
        const bool recovery = fs::is_regular_file(recovery_path(dir, id), ec);
        ojson summary = summary_json(*e, recovery);
        // With the document erased, summary_json could only build an empty preview; the one stored
        // when the entry was written takes its place.
        summary["preview"] = string_or_empty(j, "preview");
        // The id follows the date in the key, so entries with equal dates still have a fixed
        // order.
        found.emplace_back(e->date + " " + e->id, std::move(summary));
    }
    std::ranges::sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [key, summary] : found)
        out.entries.push_back(std::move(summary));
    return out;
}

std::expected<std::string, std::string> add_to_history(const AppHandle& app, HistoryEntry entry) {
    auto dir = history_dir(app);
    if (!dir) return std::unexpected(std::string("Cannot keep the transcript in the history: no data folder"));
    if (entry.id.empty()) entry.id = new_history_id();
    if (entry.date.empty()) entry.date = utc_now_iso8601();
    // A language the caller set wins; otherwise the document's own is taken, which may be unset as
    // well.
    if (!entry.detected_language) entry.detected_language = entry.document.language;
    // The outputs must be finished by now, since a later write would make them look changed by
    // someone else.
    for (auto& o : entry.outputs)
        o.stamp = stamp_of(platform::path_from_utf8(o.path));
    if (auto w = write_entry(*dir, entry); !w) return std::unexpected(w.error());
    return entry.id;
}

}  // namespace vx::transcript
