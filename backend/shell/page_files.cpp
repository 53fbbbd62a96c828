/*
 * Turns a request URI of the page origin into a response from the embedded assets. The URI is
 * reduced to an absolute path, the path is looked up, and its extension selects the MIME type;
 * anything that fails on the way becomes a 404.
 */
#include "shell/page_files.hpp"

#include <array>
#include <utility>

#include "shell/assets.hpp"

namespace vx::shell {

namespace {

std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot in a directory name is no extension: "/v1.2/readme" gives an empty result,
    // "/v1.2/a.js" gives "js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

// Everything of the page origin that is not a page file: the host, the query and the fragment.
std::string_view path_of(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return {};
    std::string_view rest = uri.substr(origin.size());
    // "/app.js?v=2#top" is looked up as "/app.js".
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    if (rest.empty() || rest == "/") return "/index.html";
    // "https://app.example" must not pass for "https://app"
    if (rest.front() != '/') return {};
    return rest;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    // The size must equal the number of rows: a spare slot would hold an empty extension and match
    // paths that have none.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types = {{
        {"html", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"json", "application/json"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
    }};
    // The comparison is case-sensitive, so "PNG" gets the fallback type.
    auto ext = extension_of(path);
    for (const auto& [e, mime] : types)
        if (e == ext) return mime;
    return "application/octet-stream";
}

PageResponse resolve_page_request(std::string_view uri, std::string_view origin) {
    std::string_view path = path_of(uri, origin);
    const assets::Asset* asset = path.empty() ? nullptr : assets::find(path);
    if (!asset) return {404, "text/plain", {}};
    return {200, mime_type_for(path), {asset->data, asset->size}};
}

}  // namespace vx::shell
