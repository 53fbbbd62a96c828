#include "transcription/engine_output.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "contract.hpp"
#include "json_util.hpp"

namespace vx {

std::optional<float> parse_progress(std::string_view line) {
    static constexpr std::string_view kMarker = "progress =";
    auto pos = line.find(kMarker);
    if (pos == std::string_view::npos) return std::nullopt;
    std::string digits;
    for (char c : line.substr(pos + kMarker.size()))
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.empty()) return std::nullopt;
    float p = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    if (ec == std::errc::result_out_of_range) p = std::numeric_limits<float>::infinity();
    // The engine's own figure can pass 100; the file's share of the bar must not.
    p = std::clamp(p, 0.0f, 100.0f);
    // Two statements so that nothing fuses the multiply and the add: the page sees 50.05 for 45.
    float scaled = p * contract::kEngineShare;
    return scaled + contract::kPercentEngineStart;
}

std::optional<std::string> parse_segment(std::string_view line) {
    std::string t = trim_unicode(line);
    if (t.empty() || t.front() != '[' || t.find("-->") == std::string::npos) return std::nullopt;
    return t;
}

}  // namespace vx
