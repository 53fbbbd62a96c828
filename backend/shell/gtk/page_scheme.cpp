#include "shell/gtk/page_scheme.hpp"

#include <string>

#include "shell/gtk/gobject.hpp"

namespace vx::shell {

namespace {

constexpr std::string_view kNotFound = "Not Found";
// Media comes only from the window's own loopback server; the page's other loads are its own files.
constexpr const char* kPagePolicy = "media-src http://127.0.0.1:*";

void answer(WebKitURISchemeRequest* request, const PageResponse& page) {
    auto data = page.status == 200 ? std::span<const unsigned char>(page.body)
                                   : std::span<const unsigned char>(
                                         reinterpret_cast<const unsigned char*>(kNotFound.data()), kNotFound.size());
    // The embedded table lives as long as the program; the stream need not copy it.
    auto stream =
        GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_data(data.data(), gssize(data.size()), nullptr));
    auto response =
        GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), gint64(data.size())));
    webkit_uri_scheme_response_set_status(response.get(), guint(page.status), page.status == 200 ? "OK" : "Not Found");
    std::string mime(page.status == 200 ? page.mime : "text/plain");
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    // The page's own fetch() sees only these headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(data.size()).c_str());
    if (mime.starts_with("text/html")) soup_message_headers_replace(headers, "Content-Security-Policy", kPagePolicy);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(
        context, kPageScheme,
        [](WebKitURISchemeRequest* request, gpointer) {
            answer(request, resolve_page_request(webkit_uri_scheme_request_get_uri(request)));
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace vx::shell
