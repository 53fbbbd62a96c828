#include "platform/http.hpp"

#include <algorithm>
#include <charconv>

namespace vx::platform {

std::string stall_text(std::chrono::seconds limit) {
    return "no data for " + std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
}

}  // namespace vx::platform
