#pragma once
// A streaming HTTP GET (libcurl on Linux, WinHTTP on Windows): the body is handed over in pieces, never held whole.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx::platform {

struct HttpHead {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; the final response's only
    std::optional<std::string> header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// The longest any connection may take to be made.
inline constexpr std::chrono::seconds kConnectLimit{30};

// The slowest pace a transfer may keep: fewer than `bytes_per_second` × `window` bytes in one
// window, counted from the connection, ends it. A peer that trickles a byte now and then escapes the
// stall rule, which only sees silence.
struct MinimumRate {
    std::uint64_t bytes_per_second = 1024;
    std::chrono::seconds window{60};
};

// Tells a transfer that keeps below a MinimumRate from one that goes on: windows follow one
// another from start(), each checked when it is over.
class PaceWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit PaceWatch(MinimumRate rate) : rate_(rate) {}
    void start(Clock::time_point now);  // a connection was made; again for each redirect
    void add(std::uint64_t bytes) { bytes_ += bytes; }
    // True once a window that has ended brought too few bytes; false before start().
    bool too_slow(Clock::time_point now);

private:
    MinimumRate rate_;
    bool started_ = false;
    Clock::time_point window_start_{};
    std::uint64_t bytes_ = 0;  // in the current window
};

// How a transfer that was too slow is described: "under 1 KiB/s for 60 seconds".
std::string too_slow_text(const MinimumRate& rate);

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    bool fail_on_error = true;         // statuses >= 400 fail the request before any body
    long buffer_size = 65536;
    // Making the connection (name, TCP, TLS) may take this long.
    std::chrono::seconds connect_timeout = kConnectLimit;
    // Once connected, the transfer ends when no byte arrives for this long.
    std::chrono::seconds stall_timeout{60};
    // Once connected, the transfer ends when it keeps below this pace for a whole window.
    MinimumRate min_rate;
    // Set from another thread to end the transfer.
    const std::atomic<bool>* cancel = nullptr;
    // Called once, before the first body piece (also for an empty body). A returned text aborts.
    std::function<std::optional<std::string>(const HttpHead&)> on_head;
    // Called per body piece. A returned text aborts the transfer with that text.
    std::function<std::optional<std::string>(std::span<const char>)> on_data;
};

enum class HttpFailure { request, handler, stalled, too_slow, cancelled };

struct HttpError {
    bool after_head = false;  // the response had started when it failed
    std::string text;         // the client's description, or the text a handler returned
    HttpFailure kind = HttpFailure::request;
    long status = 0;          // the final response's status when one arrived
};

std::expected<HttpHead, HttpError> http_get(const HttpRequest& request);

// How a stall is described: "no data for 60 seconds".
std::string stall_text(std::chrono::seconds limit);

// "Content-Length" read as an unsigned 64-bit decimal (digits, optional leading '+').
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value);

struct ContentRange {
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;  // "*": not known
};
// "Content-Range" of a partial response: "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*", in
// order and inside its total; anything else is nullopt.
std::optional<ContentRange> parse_content_range(const std::optional<std::string>& value);

}  // namespace vx::platform
