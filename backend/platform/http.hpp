#pragma once
// A streaming HTTP GET over libcurl: the body is handed over in pieces, never held whole.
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

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    bool fail_on_error = true;         // statuses >= 400 fail the request before any body
    long buffer_size = 65536;
    // Called once, before the first body piece (also for an empty body). A returned text aborts.
    std::function<std::optional<std::string>(const HttpHead&)> on_head;
    // Called per body piece. A returned text aborts the transfer with that text.
    std::function<std::optional<std::string>(std::span<const char>)> on_data;
};

struct HttpError {
    bool after_head = false;  // the response had started when it failed
    std::string text;         // the client's description, or the text a handler returned
};

std::expected<HttpHead, HttpError> http_get(const HttpRequest& request);

// "Content-Length" read as an unsigned 64-bit decimal (digits, optional leading '+').
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value);

}  // namespace vx::platform
