#include "shell/gtk/page_scheme.hpp"

#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gobject.hpp"
#include "transcript/history.hpp"
#include "transcript/media.hpp"

// A stream of at most `remaining` bytes of the stream under it: a range of a media file goes out
// as it is read, never as a copy of the whole file.
struct VxRangeStream {
    GFilterInputStream parent;
    guint64 remaining;
};
struct VxRangeStreamClass {
    GFilterInputStreamClass parent_class;
};
G_DEFINE_TYPE(VxRangeStream, vx_range_stream, G_TYPE_FILTER_INPUT_STREAM)

static gssize vx_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                   GError** error) {
    auto* self = reinterpret_cast<VxRangeStream*>(stream);
    if (self->remaining == 0) return 0;
    count = gsize(std::min<guint64>(count, self->remaining));
    GInputStream* base = g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream));
    const gssize n = g_input_stream_read(base, buffer, count, cancellable, error);
    if (n > 0) self->remaining -= guint64(n);
    return n;
}
static void vx_range_stream_class_init(VxRangeStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = vx_range_stream_read;
}
static void vx_range_stream_init(VxRangeStream* self) { self->remaining = 0; }

namespace vx::shell {

namespace {

constexpr std::string_view kNotFound = "Not Found";

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 403:
            return "Forbidden";
        case 416:
            return "Range Not Satisfiable";
        default:
            return "Not Found";
    }
}

using Headers = std::vector<std::pair<const char*, std::string>>;

void respond(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status, const std::string& mime,
             const Headers& extra = {}) {
    auto response = GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(body, length));
    webkit_uri_scheme_response_set_status(response.get(), guint(status), reason_phrase(status));
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    // The page's own fetch() and the media loader see only these headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    for (const auto& [name, value] : extra)
        soup_message_headers_replace(headers, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A body from memory that lives as long as the program.
GObjectRef<GInputStream> static_body(std::span<const unsigned char> data) {
    return GObjectRef<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(data.data(), gssize(data.size()), nullptr));
}

std::span<const unsigned char> not_found_text() {
    return {reinterpret_cast<const unsigned char*>(kNotFound.data()), kNotFound.size()};
}

void answer(WebKitURISchemeRequest* request, const PageResponse& page) {
    auto data = page.status == 200 ? std::span<const unsigned char>(page.body) : not_found_text();
    respond(request, static_body(data).get(), gint64(data.size()), page.status,
            std::string(page.status == 200 ? page.mime : "text/plain"));
}

void refuse(WebKitURISchemeRequest* request, int status, const Headers& extra = {}) {
    respond(request, static_body({}).get(), 0, status, "text/plain", extra);
}

void answer_media(WebKitURISchemeRequest* request, const AppHandle& app) {
    auto dir = transcript::history_dir(app);
    if (!dir) return refuse(request, 404);
    auto file = media::resolve(*dir, webkit_uri_scheme_request_get_uri(request));
    if (!file) return refuse(request, file.error().status);
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    const auto part = media::answer_range(range ? std::optional<std::string_view>(range) : std::nullopt, file->size);
    if (part.status == 416) return refuse(request, 416, {{"Content-Range", part.content_range}});

    auto gfile = GObjectRef<GFile>::adopt(g_file_new_for_path(file->path.c_str()));
    auto opened = GObjectRef<GFileInputStream>::adopt(g_file_read(gfile.get(), nullptr, nullptr));
    if (!opened || (part.first > 0 &&
                    !g_seekable_seek(G_SEEKABLE(opened.get()), goffset(part.first), G_SEEK_SET, nullptr, nullptr)))
        return refuse(request, 404);
    auto body = GObjectRef<GInputStream>::adopt(
        G_INPUT_STREAM(g_object_new(vx_range_stream_get_type(), "base-stream", opened.get(), nullptr)));
    reinterpret_cast<VxRangeStream*>(body.get())->remaining = part.length;
    Headers extra = {{"Accept-Ranges", "bytes"}};
    if (part.status == 206) extra.emplace_back("Content-Range", part.content_range);
    respond(request, body.get(), gint64(part.length), part.status, std::string(file->mime), extra);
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

void register_media_scheme(WebKitWebContext* context, const AppHandle& app) {
    webkit_web_context_register_uri_scheme(
        context, media::kScheme,
        [](WebKitURISchemeRequest* request, gpointer handle) {
            answer_media(request, *static_cast<const AppHandle*>(handle));
        },
        const_cast<AppHandle*>(&app), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, media::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, media::kScheme);
}

}  // namespace vx::shell
