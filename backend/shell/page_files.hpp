#pragma once
// The page files embedded in the executable, answered by path under the page's own origin.
#include <span>
#include <string_view>

namespace vx::shell {

struct PageResponse {
    int status;  // 200 or 404
    std::string_view mime;
    std::span<const unsigned char> body;
};

std::string_view mime_type_for(std::string_view path);
// Answers one request URI under `origin` (the scheme and host, e.g. "voxtrell://app") from the
// embedded table; anything outside the origin is not found.
PageResponse resolve_page_request(std::string_view uri, std::string_view origin);

}  // namespace vx::shell
