#pragma once
// Small helpers for values that cross to the page as JSON.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract.hpp"

namespace vx {

// Deeper text (the page can send any) is refused where it is first parsed.
using contract::kMaxJsonNesting;

template <class J>
struct BoundedJson {
    J value;  // is_discarded() when the text is not JSON
    // When nested too deeply: the way from the top to the first deep part, one entry per level
    // below the top: the member's name, or "" for an array element.
    std::optional<std::vector<std::string>> too_deep;
};

// Parses like J::parse(text, nullptr, false), except that containers below kMaxJsonNesting levels
// are never built (the parser keeps its own stack, so it does not recurse either).
template <class J>
BoundedJson<J> parse_bounded(std::string_view text) {
    using E = typename J::parse_event_t;
    BoundedJson<J> out;
    struct Open {
        bool object;
        std::string name;  // in its parent
    };
    std::vector<Open> open;  // the containers being built, outermost first
    std::string last_key;
    typename J::parser_callback_t keep = [&](int depth, E event, J& parsed) {
        switch (event) {
            case E::key:
                last_key = parsed.template get<std::string>();
                return true;
            case E::object_start:
            case E::array_start: {
                std::string name = !open.empty() && open.back().object ? last_key : std::string();
                if (depth < kMaxJsonNesting) {
                    open.push_back({event == E::object_start, std::move(name)});
                    return true;
                }
                if (!out.too_deep) {
                    out.too_deep.emplace();
                    for (std::size_t i = 1; i < open.size(); ++i) out.too_deep->push_back(open[i].name);
                    out.too_deep->push_back(std::move(name));
                }
                return false;  // neither built nor reported when it ends
            }
            case E::object_end:
            case E::array_end:
                open.pop_back();
                return true;
            default:
                return true;
        }
    };
    out.value = J::parse(text, keep, false);
    return out;
}

// A 32-bit value written with the fewest digits that read back as the same float: the JSON
// writer prints doubles, and the double nearest 50.05f would come out as 50.04999923706055.
inline nlohmann::ordered_json float_json(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
    if (ec != std::errc()) return static_cast<double>(value);
    *end = '\0';
    return std::strtod(buf, nullptr);
}

// Text as UTF-8 the JSON writer accepts: every invalid byte sequence (its longest valid-looking
// prefix) becomes U+FFFD, as outside programs and file systems may hand over any bytes.
inline std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char b = byte(i + k);
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        }
        if (k == len) out.append(in.substr(i, len));
        else out += kReplacement;
        i += k;
    }
    return out;
}

inline bool is_valid_utf8(std::string_view in) { return utf8_lossy(in) == in; }

// Unicode White_Space: outside programs pad their output with more than ASCII blanks.
inline bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point at byte `i` of valid UTF-8; returns it and its length. A sequence cut
// short by the end of `s` reads as U+FFFD of one byte rather than past the end.
inline std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + need > s.size()) return {0xFFFD, 1};
    if (c < 0xE0) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
    if (c < 0xF0) return {char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    return {char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
}

// `s` without white space at either end; `s` must be valid UTF-8.
inline std::string trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_at(s, begin);
        if (!is_unicode_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(decode_at(s, start).first)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace vx
