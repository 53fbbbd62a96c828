#pragma once
// Comparisons of ASCII text whose case does not count (file extensions, HTTP tokens).
#include <algorithm>
#include <string_view>

namespace vx {

inline bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace vx
