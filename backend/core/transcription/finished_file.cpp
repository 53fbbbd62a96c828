/*
 * Turns what the engine left in the batch's private folder into the transcripts the user asked
 * for, and a finished file into a history entry. Placing reads the full JSON first, since its
 * document decides whether an empty transcript is believable, then stages each format and renames
 * them at the end. The engine's files may be removed only after placing and after any other read
 * of the JSON, as all of these work from the same base path. The functions share no state between
 * calls.
 */
#include "transcription/finished_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <set>

#include "platform/files.hpp"
#include "transcript/history.hpp"
#include "transcription/conversion.hpp"

namespace vx {

namespace {

// A transcript of a few hours is a few MB and the engine's full JSON some tens: anything past this
// is no transcript of ours.
constexpr std::uint64_t kMaxTranscriptBytes = std::uint64_t(1) << 30;
// Less room than this left on a disk after a short transcript: it ran full.
constexpr std::uintmax_t kNearlyFullBytes = 64 * 1024;

// Builds the value from the highest byte down, so the host's byte order does not matter: 44 AC 00
// 00 gives 0xAC44, 44100. The cast keeps bytes above 0x7F from being sign-extended into the upper
// bits.
std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

// The name must end in ".wav": its last four characters are cut unchecked, and the formats' own
// extensions are appended to what remains.
fs::path private_engine_base(const fs::path& temp_dir, std::size_t index, const std::string& input) {
    std::string name = temp_wav_name(index, input);
    name.resize(name.size() - std::strlen(".wav"));
    return temp_dir / platform::path_from_utf8(name);
}

namespace {

bool has_words(const transcript::Document& d) {
    return std::ranges::any_of(d.segments, [](const transcript::Segment& s) {
        return s.text.find_first_not_of(" \t\r\n") != std::string::npos;
    });
}

// The engine ignores its own write errors and says nothing: a full disk is the usual cause of a
// transcript cut short, and the one worth naming.
std::string incomplete(const fs::path& engine_base, const std::string& format) {
    std::string message = "Engine wrote an incomplete " + format + " transcript";
    // The message names the folder that holds the private one, a place the user can recognise and
    // clear.
    const fs::path area = engine_base.parent_path().parent_path();
    std::error_code ec;
    const auto space = fs::space(engine_base.parent_path(), ec);
    if (!ec && space.available < kNearlyFullBytes)
        message += " (the disk holding " + platform::path_to_utf8(area) + " is full)";
    return message;
}

}  // namespace

std::expected<PlacedTranscripts, std::string> place_transcripts(const fs::path& engine_base,
                                                                const std::vector<std::string>& written,
                                                                const std::vector<std::string>& formats,
                                                                const fs::path& base) {
    // Paths are compared as UTF-8 text, so `written` has to spell the engine's base exactly as
    // this conversion does.
    const std::string from = platform::path_to_utf8(engine_base);
    const std::string to = platform::path_to_utf8(base);
    auto wrote = [&](const std::string& f) { return std::ranges::find(written, from + "." + f) != written.end(); };
    PlacedTranscripts placed;
    // An older engine writes no full JSON: then there is nothing to check the others against.
    if (wrote("json")) {
        auto text = platform::read_regular_file(platform::path_from_utf8(from + ".json"), kMaxTranscriptBytes);
        // A failed read is put into the same type as a failed parse, so one check covers both and
        // the user gets the same message.
        auto document = text ? transcript::document_from_engine_json(*text)
                             : std::expected<transcript::Document, std::string>(std::unexpected(text.error().text));
        if (!document) return std::unexpected(incomplete(engine_base, "json"));
        placed.document = std::move(*document);
    }
    // False without a full JSON too, and then an empty transcript is accepted, as nothing shows
    // that words are missing.
    const bool words = placed.document && has_words(*placed.document);
    std::vector<platform::StagedFile> staged;
    std::set<std::string> seen;
    const std::string folder = platform::path_to_utf8(base.parent_path());
    for (const auto& f : formats) {
        const std::string target = to + "." + f;
        // Recorded before the duplicate check, so a format asked twice appears twice in both lists
        // although it is staged once.
        placed.outputs.push_back(target);
        placed.written.emplace_back(f, target);
        if (!seen.insert(f).second) continue;  // asked twice, placed once
        if (!wrote(f)) return std::unexpected("Engine wrote no " + f + " transcript");
        auto data = platform::read_regular_file(platform::path_from_utf8(from + "." + f), kMaxTranscriptBytes);
        if (!data || (data->empty() && words)) return std::unexpected(incomplete(engine_base, f));
        auto file =
            platform::StagedFile::write(platform::path_from_utf8(target), *data, platform::NewFileAccess::shared);
        if (!file) return std::unexpected("Cannot write transcripts to " + folder + ": " + file.error());
        staged.push_back(std::move(*file));
    }
    // Reached only when every format was found, read and staged, so a missing or cut-short one
    // returns before the first rename.
    for (auto& file : staged)
        if (auto done = file.commit(); !done)
            return std::unexpected("Cannot write transcripts to " + folder + ": " + done.error());
    return placed;
}

void remove_engine_files(const fs::path& engine_base, const std::vector<std::string>& formats) {
    const std::string from = platform::path_to_utf8(engine_base);
    for (const auto& f : formats)
        (void)platform::remove_file(platform::path_from_utf8(from + "." + f));
}

namespace {

// Lowers ASCII letters and joins runs of blanks: "  Thank \n You " becomes "thank you". A space is
// added only ahead of a later character, so none trails. Other bytes, UTF-8 included, pass
// unchanged.
std::string comparable(std::string_view text) {
    std::string out;
    bool blank = true;
    for (char c : text) {
        const bool is_blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (is_blank) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

bool has_repeated_text(const transcript::Document& d) {
    constexpr std::int64_t kMinute = 60000;
    std::vector<std::string> texts;
    texts.reserve(d.segments.size());
    for (const auto& s : d.segments)
        texts.push_back(comparable(s.text));
    // Written as i + 2 < size because size() - 2 would wrap round for fewer than three segments.
    for (std::size_t i = 0; i + 2 < texts.size(); ++i)
        if (!texts[i].empty() && texts[i] == texts[i + 1] && texts[i] == texts[i + 2]) return true;
    // One text's time within the minute from each of its starts.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].empty()) continue;
        // Times are in milliseconds. Three equal texts of 11 s each, with others between them,
        // fill 33000 of the 60000 that follow the first start; twice that is 66000, so it counts
        // as a loop. Exactly 30 s does not.
        const std::int64_t until = d.segments[i].start + kMinute;
        std::int64_t filled = 0;
        // Stops at the first segment starting past the minute, which relies on segments being in
        // order of start. One that runs over the edge counts only up to it.
        for (std::size_t j = i; j < texts.size() && d.segments[j].start < until; ++j)
            if (texts[j] == texts[i]) filled += std::min(d.segments[j].end, until) - d.segments[j].start;
        if (2 * filled > kMinute) return true;
    }
    return false;
}

// A JSON that does not parse gives nullopt just as an absent one does. The extension is appended
// as text, so a dot inside the base name is kept.
std::optional<transcript::Document> engine_document(const fs::path& engine_base) {
    auto text = platform::read_regular_file(platform::path_from_utf8(platform::path_to_utf8(engine_base) + ".json"),
                                            kMaxTranscriptBytes);
    if (!text) return std::nullopt;
    auto d = transcript::document_from_engine_json(*text);
    return d ? std::optional(std::move(*d)) : std::nullopt;
}

std::optional<WavInfo> wav_info(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::array<char, 12> riff{};
    if (!in.read(riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::optional<std::uint32_t> byte_rate;
    WavInfo info;
    // A WAV has a handful of chunks before its data; a file with more is not worth walking.
    for (int chunk = 0; chunk < 64; ++chunk) {
        std::array<char, 8> head{};
        if (!in.read(head.data(), head.size())) return std::nullopt;
        const std::uint32_t size = le32(head.data() + 4);
        if (std::memcmp(head.data(), "fmt ", 4) == 0) {
            std::array<char, 16> fmt{};
            if (size < fmt.size() || !in.read(fmt.data(), fmt.size())) return std::nullopt;
            info.channels = static_cast<unsigned char>(fmt[2]) | (static_cast<unsigned char>(fmt[3]) << 8);
            byte_rate = le32(fmt.data() + 8);
            // Skips what the chunk holds beyond the 16 bytes read, plus the pad byte after an odd
            // size: a size of 18 skips 2 more.
            in.seekg(static_cast<std::streamoff>(size - fmt.size() + (size & 1)), std::ios::cur);
            continue;
        }
        if (std::memcmp(head.data(), "data", 4) == 0) {
            // A data chunk ahead of the format chunk leaves no rate to divide by, and a zero rate
            // would make the length infinite or undefined.
            if (!byte_rate || *byte_rate == 0) return std::nullopt;
            // The length rests on the size the header states, not on the file's own: 320000 bytes
            // at 32000 a second give 10 s.
            info.seconds = static_cast<double>(size) / *byte_rate;
            return info;
        }
        // A size reaching past the end shows up as a failed read of the next chunk's head, which
        // ends in nullopt.
        in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    return std::nullopt;
}

std::optional<double> wav_seconds(const fs::path& wav) {
    auto info = wav_info(wav);
    return info ? std::optional(info->seconds) : std::nullopt;
}

std::optional<std::string> keep_in_history(const AppHandle& app, FinishedFile file) {
    transcript::HistoryEntry entry;
    entry.input = file.input;
    for (const auto& [format, path] : file.outputs)
        entry.outputs.push_back({path, format, std::nullopt});
    entry.formats = file.formats;
    entry.model = file.model;
    entry.language = file.language;
    // A known duration wins; otherwise the end of the last segment stands in, 12500 ms giving 12.5
    // s. This has to come before the document is moved into the entry.
    if (file.duration) {
        entry.duration = *file.duration;
    } else if (!file.document.segments.empty()) {
        entry.duration = static_cast<double>(file.document.segments.back().end) / 1000.0;
    }
    entry.document = std::move(file.document);
    auto id = transcript::add_to_history(app, std::move(entry));
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace vx
