// A line the engine printed, read as the engine run reads it: a progress figure stays inside the
// engine's share of the bar, and a segment line is the line whole, only trimmed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contract.hpp"
#include "json_util.hpp"
#include "transcription/engine_output.hpp"

namespace {

void check_progress(std::string_view line) {
    auto percent = vx::parse_progress(line);
    auto marker = line.find("progress =");
    const bool digits_after =
        marker != std::string_view::npos && line.find_first_of("0123456789", marker) != std::string_view::npos;
    if (percent.has_value() != digits_after) std::abort();
    if (!percent) return;
    // As the parser computes the top: 100 times the share, then the start added.
    float top = 100.0f * vx::contract::kEngineShare;
    top += vx::contract::kPercentEngineStart;
    if (!std::isfinite(*percent) || *percent < vx::contract::kPercentEngineStart || *percent > top) std::abort();
}

void check_segment(std::string_view line) {
    const std::string valid = vx::utf8_lossy(line);  // the engine run hands over valid UTF-8 only
    const std::string trimmed = vx::trim_unicode(valid);
    auto segment = vx::parse_segment(valid);
    const bool looks_like_one = !trimmed.empty() && trimmed.front() == '[' && trimmed.find("-->") != std::string::npos;
    if (segment.has_value() != looks_like_one) std::abort();
    if (!segment) return;
    // Whole: the line with only blanks taken off either end, and nothing left to take.
    auto at = valid.find(*segment);
    if (at == std::string::npos || *segment != trimmed || vx::trim_unicode(*segment) != *segment) std::abort();
    if (!vx::trim_unicode(valid.substr(0, at)).empty() || !vx::trim_unicode(valid.substr(at + segment->size())).empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    check_progress(line);
    check_segment(line);
    return 0;
}
