#pragma once
// The app-private origin voxtrell://app/ that serves the page files embedded in the executable.
#include <span>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace vx::shell {

inline constexpr const char* kPageScheme = "voxtrell";
inline constexpr const char* kPageUrl = "voxtrell://app/index.html";

struct PageResponse {
    int status;  // 200 or 404
    std::string_view mime;
    std::span<const unsigned char> body;
};

std::string_view mime_type_for(std::string_view path);
// Answers one request URI of the page scheme from the embedded table.
PageResponse resolve_page_request(std::string_view uri);

// Registers the scheme on the context as secure and CORS-enabled, so that module scripts load.
void register_page_scheme(WebKitWebContext* context);

}  // namespace vx::shell
