/*
 * Turns transcripts into Document values and back into JSON. document_from_json() reads the stored
 * form strictly and refuses bad members with a message naming the place, while
 * document_from_engine_json() first mends the engine's output and then fills gaps with defaults.
 * Both pass each segment through reconcile_words(), so on return the joined word texts equal the
 * segment's text. Times are whole milliseconds, and the helpers for reading them refuse negative
 * values and those beyond kMaxTimeMs.
 */
#include "transcript/document.hpp"

#include <algorithm>
#include <cmath>

#include "json_util.hpp"

namespace vx::transcript {

namespace {

// Beyond any media a person transcribes, and far from overflowing the writers' arithmetic.
constexpr std::int64_t kMaxTimeMs = std::int64_t(1000) * 60 * 60 * 24 * 365;

// ASCII blanks only; any other space character counts as part of a word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Special tokens ([_BEG_], [_TT_150], [_SOT_]...) carry no text of the speech.
bool is_special_token(std::string_view t) { return t.size() >= 3 && t.starts_with("[_") && t.ends_with("]"); }

// The engine's JSON made parseable: control characters inside strings escaped, and the words a
// C++ stream prints for non-finite floats ("nan", "-inf") turned into null.
std::string mend_engine_json(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The escaped character is copied along with its backslash, so that an escaped quote
            // does not end the string.
            if (c == '\\' && i + 1 < text.size()) {
                out += c;
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[(c >> 4) & 0xF];
                out += kHex[c & 0xF];
            } else {
                out += c;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            continue;
        }
        // An 'n' may also begin "null"; it matches neither word below and is copied unchanged.
        if (c == 'n' || c == 'i' ||
            ((c == '-' || c == '+') && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'i'))) {
            // Steps over a sign, so that "-inf" is replaced as a whole; a minus left before null
            // would not be JSON.
            std::size_t k = (c == '-' || c == '+') ? i + 1 : i;
            for (std::string_view word : {"nan", "inf"}) {
                if (text.compare(k, word.size(), word) == 0) {
                    out += "null";
                    // Left on the last character consumed, as the outer loop adds one. For
                    // "-nan(ind)" the loop below carries it to the closing bracket, while "nan,"
                    // stops before the comma.
                    i = k + word.size() - 1;
                    // "-nan(ind)" and "infinity" spellings
                    while (i + 1 < text.size() && (std::isalnum(static_cast<unsigned char>(text[i + 1])) ||
                                                   text[i + 1] == '(' || text[i + 1] == ')'))
                        ++i;
                    // Leaves both inner scopes and skips the plain copy below, which would add a
                    // stray character after the null.
                    goto next;
                }
            }
        }
        out += c;
    next:;
    }
    return out;
}

// Gives nothing for a missing, non-numeric, negative or too large time. The range is tested before
// rounding, as converting an out-of-range double is not defined. Fractions are rounded: 12.6 gives
// 13.
std::optional<std::int64_t> time_member(const ojson& parent, const char* name) {
    auto it = parent.find(name);
    if (it == parent.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v) || v < 0 || v > double(kMaxTimeMs)) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(v));
}

struct Span {
    std::int64_t from = 0, to = 0;
};
// Needs both ends. An end before its start is raised to it, so 500 to 300 becomes 500 to 500 and
// callers can rely on from <= to.
std::optional<Span> offsets_of(const ojson& o) {
    auto it = o.find("offsets");
    if (it == o.end() || !it->is_object()) return std::nullopt;
    auto from = time_member(*it, "from");
    auto to = time_member(*it, "to");
    if (!from || !to) return std::nullopt;
    return Span{*from, std::max(*from, *to)};
}

// Missing and non-string members both come back empty, which callers treat as absent.
std::string string_member(const ojson& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sub-word tokens join the word before them; a token starting with a blank starts a word.
std::vector<Word> words_from_tokens(const ojson& tokens, const Segment& seg) {
    std::vector<Word> words;
    if (!tokens.is_array()) return words;
    bool open_timed = false;
    for (const auto& tok : tokens) {
        if (!tok.is_object()) continue;
        std::string text = string_member(tok, "text");
        if (text.empty() || is_special_token(text)) continue;
        auto span = offsets_of(tok);
        double p = 1.0;
        if (auto it = tok.find("p"); it != tok.end() && it->is_number()) p = std::clamp(it->get<double>(), 0.0, 1.0);
        // The first token opens a word even without a blank, as there is none to join.
        if (words.empty() || is_blank(text.front())) {
            words.push_back(Word{std::move(text), span ? span->from : seg.start, span ? span->to : seg.end, p});
            open_timed = span.has_value();
            continue;
        }
        Word& w = words.back();
        w.text += text;
        w.probability = std::min(w.probability, p);
        if (span) {
            if (!open_timed) w.start = span->from;
            w.end = span->to;
            open_timed = true;
        }
    }
    // The start goes first, because the end is then held between it and the segment's end; this
    // keeps start <= end.
    for (auto& w : words) {
        w.start = std::clamp(w.start, seg.start, seg.end);
        w.end = std::clamp(w.end, w.start, seg.end);
    }
    return words;
}

// No separator is added, since each word carries its own leading blanks.
std::string joined(const std::vector<Word>& words) {
    std::string s;
    for (const auto& w : words)
        s += w.text;
    return s;
}

// "00:01:02,345" or "00:01:02.345".
std::optional<std::int64_t> parse_timestamp(std::string_view t) {
    int h = 0, m = 0, s = 0, ms = 0;
    char sep = 0;
    // Copied into a string because sscanf needs a terminating NUL, which a view does not promise.
    if (std::sscanf(std::string(t).c_str(), "%d:%d:%d%c%d", &h, &m, &s, &sep, &ms) != 5) return std::nullopt;
    if (h < 0 || m < 0 || s < 0 || ms < 0) return std::nullopt;
    return ((std::int64_t(h) * 60 + m) * 60 + s) * 1000 + ms;
}

// Positions are counted from 1 in messages, from 0 in the code.
std::string where(std::size_t seg) { return "segment " + std::to_string(seg + 1); }
std::string where(std::size_t seg, std::size_t word) { return where(seg) + ", word " + std::to_string(word + 1); }

// Stricter than time_member(): 12.6 is refused here, not rounded. An unsigned value too large for
// the signed type turns negative when converted and so fails the first test.
std::expected<std::int64_t, std::string> checked_time(const ojson& o, const char* name, const std::string& place) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > kMaxTimeMs)
        return std::unexpected("The transcript's " + place + " has no valid `" + name + "` (whole milliseconds)");
    return it->get<std::int64_t>();
}

}  // namespace

// Absent speakers and languages are written as null, which document_from_json() reads back as
// absent.
ojson to_json(const Document& d) {
    ojson segments = ojson::array();
    for (const auto& s : d.segments) {
        ojson words = ojson::array();
        for (const auto& w : s.words)
            words.push_back({{"text", w.text}, {"start", w.start}, {"end", w.end}, {"probability", w.probability}});
        segments.push_back({{"start", s.start},
                            {"end", s.end},
                            {"text", s.text},
                            {"speaker", s.speaker ? ojson(*s.speaker) : ojson(nullptr)},
                            {"words", std::move(words)}});
    }
    return {{"version", kDocumentVersion},
            {"language", d.language ? ojson(*d.language) : ojson(nullptr)},
            {"segments", std::move(segments)},
            {"engine", d.engine}};
}

std::expected<Document, std::string> document_from_json(const ojson& j) {
    if (!j.is_object()) return std::unexpected(std::string("The transcript is not a JSON object"));
    auto version = j.find("version");
    if (version == j.end() || !version->is_number_integer() || version->get<std::int64_t>() != kDocumentVersion)
        return std::unexpected("The transcript is not of version " + std::to_string(kDocumentVersion));
    Document d;
    // A language or engine member of the wrong type is ignored, unlike the members of a segment,
    // whose faults end the reading.
    if (auto it = j.find("language"); it != j.end() && it->is_string()) d.language = it->get<std::string>();
    if (auto it = j.find("engine"); it != j.end() && it->is_object()) d.engine = *it;
    auto segs = j.find("segments");
    if (segs == j.end() || !segs->is_array()) return std::unexpected(std::string("The transcript has no segments"));
    d.segments.reserve(segs->size());
    for (std::size_t i = 0; i < segs->size(); ++i) {
        const ojson& o = (*segs)[i];
        if (!o.is_object()) return std::unexpected("The transcript's " + where(i) + " is not an object");
        Segment s;
        auto start = checked_time(o, "start", where(i));
        if (!start) return std::unexpected(start.error());
        auto end = checked_time(o, "end", where(i));
        if (!end) return std::unexpected(end.error());
        if (*end < *start) return std::unexpected("The transcript's " + where(i) + " ends before it starts");
        s.start = *start;
        s.end = *end;
        auto text = o.find("text");
        if (text == o.end() || !text->is_string())
            return std::unexpected("The transcript's " + where(i) + " has no text");
        s.text = text->get<std::string>();
        if (auto sp = o.find("speaker"); sp != o.end() && !sp->is_null()) {
            if (!sp->is_string())
                return std::unexpected("The transcript's " + where(i) + " has a speaker that is not text");
            // An empty name means no speaker, the same as null.
            if (!sp->get<std::string>().empty()) s.speaker = sp->get<std::string>();
        }
        if (auto ws = o.find("words"); ws != o.end() && !ws->is_null()) {
            if (!ws->is_array())
                return std::unexpected("The transcript's " + where(i) + " has words that are not a list");
            s.words.reserve(ws->size());
            for (std::size_t k = 0; k < ws->size(); ++k) {
                const ojson& w = (*ws)[k];
                // find() is asked of objects only; for anything else the end iterator stands in
                // and the next test refuses the word.
                auto wt = w.is_object() ? w.find("text") : w.end();
                if (!w.is_object() || wt == w.end() || !wt->is_string())
                    return std::unexpected("The transcript's " + where(i, k) + " has no text");
                auto ws_ = checked_time(w, "start", where(i, k));
                if (!ws_) return std::unexpected(ws_.error());
                auto we = checked_time(w, "end", where(i, k));
                if (!we) return std::unexpected(we.error());
                double p = 1.0;
                if (auto pi = w.find("probability"); pi != w.end() && pi->is_number()) p = pi->get<double>();
                // Written as a negation so that NaN, which fails both comparisons, is refused as
                // well.
                if (!(p >= 0 && p <= 1))
                    return std::unexpected("The transcript's " + where(i, k) + " has a probability outside 0 to 1");
                // A word that ends before it starts is shortened to nothing at its start, whereas
                // a segment like that is refused above.
                s.words.push_back(Word{wt->get<std::string>(), *ws_, std::max(*ws_, *we), p});
            }
        }
        // The text wins over the words: when the two differ, as after an edit of the text alone,
        // the words are rebuilt from it.
        reconcile_words(s);
        d.segments.push_back(std::move(s));
    }
    return d;
}

std::expected<Document, std::string> document_from_engine_json(std::string_view text) {
    auto parsed = parse_bounded<ojson>(mend_engine_json(text));
    if (parsed.too_deep || parsed.value.is_discarded() || !parsed.value.is_object())
        return std::unexpected(std::string("The engine's JSON output cannot be read"));
    ojson& j = parsed.value;
    auto transcription = j.find("transcription");
    if (transcription == j.end() || !transcription->is_array())
        return std::unexpected(std::string("The engine's JSON output has no transcription"));
    Document d;
    if (auto r = j.find("result"); r != j.end() && r->is_object()) {
        std::string lang = string_member(*r, "language");
        if (!lang.empty()) d.language = lang;
    }
    // Carries over from segment to segment: 0 or 1 for whoever is speaking now.
    int turn_speaker = 0;
    for (const auto& o : *transcription) {
        if (!o.is_object()) continue;
        Segment s;
        // Numeric offsets are preferred; the written timestamps are read only when those are
        // missing or unusable.
        if (auto span = offsets_of(o)) {
            s.start = span->from;
            s.end = span->to;
        } else if (auto ts = o.find("timestamps"); ts != o.end() && ts->is_object()) {
            auto from = parse_timestamp(string_member(*ts, "from"));
            auto to = parse_timestamp(string_member(*ts, "to"));
            // An unreadable start counts as 0 and an unreadable end as the start, which leaves a
            // segment of no length instead of dropping its text.
            s.start = std::min(from.value_or(0), kMaxTimeMs);
            s.end = std::clamp(to.value_or(s.start), s.start, kMaxTimeMs);
        }
        s.text = string_member(o, "text");
        // The engine numbers a stereo recording's channels 0 and 1 ("?" when it cannot tell);
        // a person counts from 1. A model that marks turns says where the other one takes over.
        if (std::string sp = string_member(o, "speaker"); sp == "0" || sp == "1")
            s.speaker = sp == "0" ? "Speaker 1" : "Speaker 2";
        else if (!sp.empty() && sp != "?") s.speaker = sp;
        // Replaces a speaker set above. The flag speaks of the next segment, so the switch comes
        // after the assignment: false, true, false gives Speaker 1, Speaker 1, Speaker 2.
        if (auto turn = o.find("speaker_turn_next"); turn != o.end() && turn->is_boolean()) {
            s.speaker = turn_speaker == 0 ? "Speaker 1" : "Speaker 2";
            if (turn->get<bool>()) turn_speaker = 1 - turn_speaker;
        }
        if (auto tokens = o.find("tokens"); tokens != o.end()) s.words = words_from_tokens(*tokens, s);
        reconcile_words(s);
        d.segments.push_back(std::move(s));
    }
    // What remains of the engine's output is kept with the document, without the bulky list just
    // converted. This has to come last, as the loop's references point into `j`.
    j.erase("transcription");
    d.engine = std::move(j);
    return d;
}

// Makes the words spell the segment's text again and keeps the timing of those that did not
// change. Words already in agreement are left untouched; a segment without words gets its text
// split and spread evenly over its time.
void reconcile_words(Segment& s) {
    if (joined(s.words) == s.text) return;
    // The new text's words, each with the blanks before it.
    std::vector<std::string> pieces;
    // Each round takes blanks and then non-blanks, so " new  word" gives " new" and "  word".
    // Blanks at the very end form a last piece of their own, and the pieces together are the text
    // exactly.
    for (std::size_t i = 0; i < s.text.size();) {
        std::size_t j = i;
        while (j < s.text.size() && is_blank(s.text[j]))
            ++j;
        while (j < s.text.size() && !is_blank(s.text[j]))
            ++j;
        pieces.push_back(s.text.substr(i, j - i));
        i = j;
    }
    // Words are compared without their leading blanks, so a change of spacing alone does not cost
    // a word its times.
    auto bare = [](std::string_view t) {
        std::size_t b = 0;
        while (b < t.size() && is_blank(t[b]))
            ++b;
        return t.substr(b);
    };
    const std::size_t n = pieces.size(), m = s.words.size();
    // Longest common run of unchanged words; a text too long to match cell by cell keeps none.
    std::vector<std::optional<std::size_t>> match(n);
    // The table takes four bytes a cell, so the limit, reached at 2000 by 2000 words, holds it to
    // about 16 MB.
    if (n > 0 && m > 0 && n * m <= 4'000'000) {
        // Cell (i, k) counts the most words that pieces from i on and old words from k on share in
        // order. The extra row and column stay 0, so the look-ups at i + 1 and k + 1 need no test
        // at the edge.
        std::vector<std::uint32_t> len((n + 1) * (m + 1), 0);
        auto at = [&](std::size_t i, std::size_t k) -> std::uint32_t& { return len[i * (m + 1) + k]; };
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t k = m; k-- > 0;)
                at(i, k) = bare(pieces[i]) == bare(s.words[k].text) ? at(i + 1, k + 1) + 1
                                                                    : std::max(at(i + 1, k), at(i, k + 1));
        // Walks the table from the front, stepping to the side that loses no match. With old "a b
        // c" and new "a x c", "a" and "c" are matched, and "x" stays open.
        for (std::size_t i = 0, k = 0; i < n && k < m;) {
            if (bare(pieces[i]) == bare(s.words[k].text)) {
                match[i] = k;
                ++i;
                ++k;
            } else if (at(i + 1, k) >= at(i, k + 1)) {
                ++i;
            } else {
                ++k;
            }
        }
    }
    std::vector<Word> words(n);
    for (std::size_t i = 0; i < n;) {
        if (match[i]) {
            const Word& old = s.words[*match[i]];
            // The text comes from the new piece, with its spacing; times and probability come from
            // the old word.
            words[i] = Word{pieces[i], old.start, old.end, old.probability};
            ++i;
            continue;
        }
        // A run of new words shares the time between the words around it.
        std::size_t j = i;
        while (j < n && !match[j])
            ++j;
        // The word before a run is a matched one and already filled in; at either edge of the
        // segment its own start or end is used.
        std::int64_t from = i > 0 ? words[i - 1].end : s.start;
        std::int64_t to = j < n ? s.words[*match[j]].start : s.end;
        // Old word times may lie outside the segment or out of order; after both clamps from <= to
        // holds, and the shares cannot be negative.
        from = std::clamp(from, s.start, s.end);
        to = std::clamp(to, from, s.end);
        const std::int64_t count = static_cast<std::int64_t>(j - i);
        for (std::size_t k = i; k < j; ++k) {
            const std::int64_t idx = static_cast<std::int64_t>(k - i);
            // Multiplying before dividing makes each end equal the next start and the last end
            // equal `to`. Three words between 1000 and 2000 get 1000 to 1333, 1333 to 1666 and
            // 1666 to 2000.
            words[k] = Word{pieces[k], from + (to - from) * idx / count, from + (to - from) * (idx + 1) / count, 1.0};
        }
        i = j;
    }
    s.words = std::move(words);
}

}  // namespace vx::transcript
