#pragma once
// The app-private origin voxtrell://app/ that serves the page files embedded in the executable.
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/page_files.hpp"

namespace vx::shell {

inline constexpr const char* kPageScheme = "voxtrell";
inline constexpr std::string_view kPageOrigin = "voxtrell://app";
inline constexpr const char* kPageUrl = "voxtrell://app/index.html";

// Answers one request URI of the page scheme from the embedded table.
inline PageResponse resolve_page_request(std::string_view uri) { return resolve_page_request(uri, kPageOrigin); }

// Registers the scheme on the context as secure and CORS-enabled, so that module scripts load.
void register_page_scheme(WebKitWebContext* context);

}  // namespace vx::shell
