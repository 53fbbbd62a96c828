/*
 * Turns a Document into the bytes of a transcript format. render picks the writer by name, and the
 * writers here walk the segments in order, skip those with blank text and build their result in
 * memory. Text first passes through the helper that suits the format: one_line where a segment
 * must stay on one line, cue_text where an empty line would end a cue. JSON is instead gathered as
 * a tree and printed by print_engine_style. The export options reach only html and docx.
 */
#include "transcript/writers.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace vx::transcript {

namespace {

// Line breaks are not removed, only blanks and tabs. Callers that put a speaker and a blank in
// front use it to avoid a double blank: " Hello" becomes "(Ann) Hello".
std::string_view without_leading_blanks(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
        t.remove_prefix(1);
    return t;
}

// Only these four bytes count as blank, and an empty text does too. A no-break space is other
// bytes in UTF-8 and therefore counts as text.
bool is_empty_text(std::string_view t) { return t.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A segment whose text was emptied is no cue or line of its own; the engine's own segments
// always carry text.
bool written(const Segment& s) { return !is_empty_text(s.text); }

// One line per segment in txt and lrc: line breaks a person typed become blanks.
std::string one_line(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' || t[i] == '\n') {
            // CR LF is one break and gives one blank: "a\r\nb" becomes "a b", while "a\n\nb" gets
            // two.
            if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
            out += ' ';
        } else {
            out += t[i];
        }
    }
    return out;
}

// A cue ends at its first empty line, so a cue's text keeps single line breaks only.
std::string cue_text(std::string_view t) {
    // Breaks at the start, at the end and in a row are dropped: "\nHi\r\n\r\nthere\n" becomes
    // "Hi\nthere".
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '\r') {
            // The CR of a pair is dropped because its LF follows in the next round; a lone CR
            // turns into LF and then meets the same test for empty lines.
            if (i + 1 < t.size() && t[i + 1] == '\n') continue;
            c = '\n';
        }
        if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The engine puts "(speaker N)" before a diarised segment's text; a named speaker goes the same way.
std::string with_speaker(const Segment& s, std::string_view text) {
    // Without a speaker the text keeps its leading blanks; write_txt strips them itself.
    if (!s.speaker) return std::string(text);
    return "(" + *s.speaker + ") " + std::string(without_leading_blanks(text));
}

std::string number(std::int64_t v) { return std::to_string(v); }

// As a C++ stream prints a float by default (six significant digits).
std::string float_text(double v) {
    char buf[32];
    // Narrowed to float first, so the digits come from the value at that precision: 0.987654321
    // prints as 0.987654, and 0.5 as 0.5.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(static_cast<float>(v)));
    return buf;
}

// JSON string contents: the engine escapes quotes and backslashes only; control characters are
// escaped as well so that the file stays JSON.
void escape_json(std::string& out, std::string_view s) {
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
}

// The engine's layout: a tab per level, one member per line, `"name": value`.
void print_engine_style(std::string& out, const char* name, const ojson& v, int indent, bool last) {
    // Calls itself for each member, one level deeper. `name` is null for array elements and the
    // outermost value, and `last` leaves out the comma that JSON does not allow after a final
    // member.
    out.append(static_cast<std::size_t>(indent), '\t');
    if (name) {
        out += '"';
        escape_json(out, name);
        out += "\": ";
    }
    const char* end = last ? "\n" : ",\n";
    if (v.is_object() || v.is_array()) {
        out += v.is_object() ? "{\n" : "[\n";
        std::size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
            // key() throws on an array iterator, so it is asked of objects only. The string is
            // kept in a local because the call below passes a pointer into it.
            const std::string key = v.is_object() ? it.key() : std::string();
            print_engine_style(out, v.is_object() ? key.c_str() : nullptr, *it, indent + 1, i + 1 == v.size());
        }
        out.append(static_cast<std::size_t>(indent), '\t');
        out += v.is_object() ? "}" : "]";
    } else if (v.is_string()) {
        out += '"';
        escape_json(out, v.get_ref<const std::string&>());
        out += '"';
    } else if (v.is_number_float()) {
        out += float_text(v.get<double>());
    } else {
        // Integers, booleans and null; offsets take this way, while the probabilities go through
        // float_text.
        out += v.dump();
    }
    out += end;
}

// The same span twice, as text and as plain milliseconds. A negative time shows as 00:00:00,000 in
// the text but keeps its value in the offsets.
ojson times(std::int64_t from, std::int64_t to) {
    return {{"timestamps", {{"from", timestamp(from, true)}, {"to", timestamp(to, true)}}},
            {"offsets", {{"from", from}, {"to", to}}}};
}

}  // namespace

bool is_export_format(std::string_view format) {
    return std::ranges::find(kTranscriptFormats, format) != kTranscriptFormats.end() ||
           std::ranges::find(kExportOnlyFormats, format) != kExportOnlyFormats.end();
}

std::string timestamp(std::int64_t ms, bool comma) {
    ms = std::max<std::int64_t>(ms, 0);
    // For 3,723,045 ms: 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 45 left over, so
    // "01:02:03,045". Hours do not wrap and may take more than two digits.
    const std::int64_t hr = ms / 3'600'000, min = ms / 60'000 % 60, sec = ms / 1000 % 60, rest = ms % 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%03" PRId64, hr, min, sec,
                  comma ? ',' : '.', rest);
    return buf;
}

std::string write_txt(const Document& d) {
    std::string out;
    for (const auto& s : d.segments) {
        if (!written(s)) continue;
        // The view points into the temporary that one_line returns, so it is copied into a string
        // before the expression ends.
        out += s.speaker ? with_speaker(s, one_line(s.text)) : std::string(without_leading_blanks(one_line(s.text)));
        out += '\n';
    }
    return out;
}

std::string write_srt(const Document& d) {
    std::string out;
    std::size_t n = 0;
    for (const auto& s : d.segments) {
        if (!written(s)) continue;
        // Counts the cues written, not the segments, so a skipped segment leaves no gap: of three
        // with the second blank, the cues are 1 and 2.
        out += number(static_cast<std::int64_t>(++n)) + "\n";
        out += timestamp(s.start, true) + " --> " + timestamp(s.end, true) + "\n";
        out += with_speaker(s, cue_text(s.text)) + "\n\n";
    }
    return out;
}

std::string write_vtt(const Document& d) {
    std::string out = "WEBVTT\n\n";
    for (const auto& s : d.segments) {
        if (!written(s)) continue;
        out += timestamp(s.start, false) + " --> " + timestamp(s.end, false) + "\n";
        std::string text = cue_text(s.text);
        // WebVTT has its own voice tag for a speaker, as in "<v Ann> Hello", so with_speaker is
        // not used here.
        if (s.speaker) text = "<v " + *s.speaker + "> " + std::string(without_leading_blanks(text));
        out += text + "\n\n";
    }
    return out;
}

std::string write_lrc(const Document& d) {
    std::string out = "[by:whisper.cpp]\n";
    for (const auto& s : d.segments) {
        if (!written(s)) continue;
        const std::int64_t ms = std::max<std::int64_t>(s.start, 0);
        char buf[48];
        // No hours field, so minutes run past 59, and hundredths are cut, not rounded: 3,723,045
        // ms gives [62:03.04].
        std::snprintf(buf, sizeof buf, "[%02" PRId64 ":%02" PRId64 ".%02" PRId64 "]", ms / 60'000, ms / 1000 % 60,
                      ms % 1000 / 10);
        out += buf + with_speaker(s, one_line(s.text)) + "\n";
    }
    return out;
}

std::string write_csv(const Document& d) {
    // One segment with a speaker gives the whole file the extra column; rows without one then hold
    // "" there, so each row has as many fields as the header.
    const bool speakers = std::ranges::any_of(d.segments, [](const Segment& s) { return s.speaker.has_value(); });
    // A quote inside is doubled, as in "say ""hi""". Commas and line breaks may stand within the
    // quotes, so the text goes in as it is.
    auto quoted = [](std::string_view t) {
        std::string q = "\"";
        for (char c : t) {
            if (c == '"') q += '"';
            q += c;
        }
        return q + "\"";
    };
    std::string out = speakers ? "start,end,speaker,text\n" : "start,end,text\n";
    for (const auto& s : d.segments) {
        if (!written(s)) continue;
        out += number(s.start) + "," + number(s.end) + ",";
        if (speakers) out += quoted(s.speaker.value_or("")) + ",";
        out += quoted(s.text) + "\n";
    }
    return out;
}

std::string write_json(const Document& d) {
    // What the engine reported besides the segments is carried over; its "transcription" is left
    // out because the one below is built from the document as it stands now.
    ojson top = ojson::object();
    if (d.engine.is_object())
        for (auto it = d.engine.begin(); it != d.engine.end(); ++it)
            if (it.key() != "transcription") top[it.key()] = it.value();
    // The document's language only fills in for a missing "result" and never replaces the
    // engine's.
    if (!top.contains("result") && d.language) top["result"] = {{"language", *d.language}};
    ojson transcription = ojson::array();
    for (const auto& s : d.segments) {
        if (!written(s)) continue;
        ojson seg = times(s.start, s.end);
        seg["text"] = s.text;
        ojson tokens = ojson::array();
        for (const auto& w : s.words) {
            ojson t = {{"text", w.text}};
            ojson span = times(w.start, w.end);
            t["timestamps"] = std::move(span["timestamps"]);
            t["offsets"] = std::move(span["offsets"]);
            t["p"] = static_cast<double>(static_cast<float>(w.probability));
            tokens.push_back(std::move(t));
        }
        // Set even when the segment has no words, as an empty array, whereas "speaker" appears
        // only where there is one.
        seg["tokens"] = std::move(tokens);
        if (s.speaker) seg["speaker"] = *s.speaker;
        transcription.push_back(std::move(seg));
    }
    top["transcription"] = std::move(transcription);
    std::string out;
    print_engine_style(out, nullptr, top, 0, true);
    return out;
}

std::expected<std::string, std::string> render(const Document& d, std::string_view format,
                                               const ExportOptions& options) {
    // Names match exactly, in lower case. An unknown one is an error, not an empty result.
    if (format == "txt") return write_txt(d);
    if (format == "srt") return write_srt(d);
    if (format == "vtt") return write_vtt(d);
    if (format == "json") return write_json(d);
    if (format == "lrc") return write_lrc(d);
    if (format == "csv") return write_csv(d);
    if (format == "html") return write_html(d, options);
    if (format == "docx") return write_docx(d, options);
    return std::unexpected("Unknown transcript format: " + std::string(format));
}

}  // namespace vx::transcript
