/*
 * Holds the parts of an HTTP transfer that need no client library: the pace check, failure texts
 * and strict parsing of two numeric headers. PaceWatch sums bytes from start() until too_slow()
 * finds the window over, then fails the transfer or opens the next window. Malformed header values
 * give nullopt, never zero.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <charconv>

namespace vx::platform {

std::string stall_text(std::chrono::seconds limit) {
    return "no data for " + std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

void PaceWatch::start(Clock::time_point now) {
    started_ = true;
    window_start_ = now;
    bytes_ = 0;
}

bool PaceWatch::too_slow(Clock::time_point now) {
    // A window closes only when this is called, so a late check holds the bytes of a longer span
    // to the same threshold.
    if (!started_ || now - window_start_ < rate_.window) return false;
    const auto seconds = static_cast<std::uint64_t>(rate_.window.count());
    // With the defaults the threshold is 1024 × 60 = 61440 bytes: 61439 ends the transfer, 61440
    // opens a new window.
    if (bytes_ < rate_.bytes_per_second * seconds) return true;
    start(now);
    return false;
}

std::string too_slow_text(const MinimumRate& rate) {
    const std::uint64_t b = rate.bytes_per_second;
    const std::string pace = b % 1024 == 0 ? std::to_string(b / 1024) + " KiB/s" : std::to_string(b) + " bytes/s";
    return "under " + pace + " for " + std::to_string(rate.window.count()) +
           (rate.window.count() == 1 ? " second" : " seconds");
}

namespace {

// Digits alone, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view v) {
    if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    return parse_number(v);
}

std::optional<ContentRange> parse_content_range(const std::optional<std::string>& value) {
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    std::string_view v = std::string_view(*value).substr(6);
    auto dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    // For "bytes 0-499/1234" the dash is at 1 and the slash at 5 of the remaining text, giving 0
    // and 499.
    auto first = parse_number(v.substr(0, dash)), last = parse_number(v.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange r{*first, *last, std::nullopt};
    if (auto total = v.substr(slash + 1); total != "*") {
        r.total = parse_number(total);
        // Positions count from zero, so a last of 499 needs a total of at least 500.
        if (!r.total || *r.total <= *last) return std::nullopt;
    }
    return r;
}

}  // namespace vx::platform
