/*
 * Runs one blocking GET through libcurl and turns its callbacks into calls of the request's
 * handlers and one typed result. http_get keeps a Transfer on its stack and hands its address to
 * the callbacks, which run on the calling thread inside curl_easy_perform, so the Transfer needs
 * no lock. Headers collect first, the first body piece delivers the head, and on_data then gets
 * that piece and those after it. A callback that stops the transfer records why in the Transfer,
 * and http_get looks there before it looks at curl's own code.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "version.hpp"

namespace vx::platform {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

struct Transfer {
    const HttpRequest* req = nullptr;
    CURL* curl = nullptr;
    HttpHead head;
    bool head_delivered = false;
    std::optional<std::string> abort_text;
    // The stall clock runs only while connected: before that the connect limit decides.
    bool connected = false;
    Clock::time_point last_byte{};
    bool stalled = false;
    // Optional because PaceWatch has no default constructor; http_get fills it before the transfer
    // starts, and the callbacks dereference it unchecked.
    std::optional<PaceWatch> pace;
    bool too_slow = false;
    bool cancelled = false;

    void heard() { last_byte = Clock::now(); }
    // Once seen, a cancel stays recorded, so http_get reports it even if the flag is cleared
    // meanwhile.
    bool cancel_requested() {
        if (req->cancel && req->cancel->load()) cancelled = true;
        return cancelled;
    }
};

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->heard();
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->head.headers.clear();  // a new response in a redirect chain
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        // A repeated name keeps its last value; HttpHead::header finds a name only by its
        // lower-case form.
        t->head.headers[name] = trim(line.substr(colon + 1));
    }
    return size * n;
}

bool deliver_head(Transfer& t) {
    if (t.head_delivered) return true;
    // Set before the handler runs, so on_head is called once even when it aborts.
    t.head_delivered = true;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
    if (t.req->on_head) t.abort_text = t.req->on_head(t.head);
    return !t.abort_text;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->heard();
    t->pace->add(size * n);
    // This return makes curl_easy_perform fail; the cause is already in the Transfer by then.
    if (t->cancel_requested()) return CURL_WRITEFUNC_ERROR;
    if (!deliver_head(*t)) return CURL_WRITEFUNC_ERROR;
    if (t->req->on_data) {
        t->abort_text = t->req->on_data(std::span<const char>(data, size * n));
        if (t->abort_text) return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
}

// Called for every connection made or reused, redirects included, before the request goes out.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->heard();
    // Each redirect starts a new window, so bytes and time spent on the previous response don't
    // count.
    t->pace->start(Clock::now());
    return CURL_PREREQFUNC_OK;
}

// Called about once a second even when nothing arrives, so stalls and cancels are noticed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel_requested()) return 1;
    if (t->connected && Clock::now() - t->last_byte >= t->req->stall_timeout) {
        t->stalled = true;
        return 1;
    }
    // No test of connected is needed here: PaceWatch answers false until on_connected starts it.
    if (t->pace->too_slow(Clock::now())) {
        t->too_slow = true;
        return 1;
    }
    return 0;
}

}  // namespace

std::expected<HttpHead, HttpError> http_get(const HttpRequest& req) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{false, "could not create an HTTP handle"});
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& h : req.headers) {
        // Appending returns the list's head, which is the same pointer once the list exists.
        // Ownership is therefore released before reset, or reset would free the list it is about
        // to hold. If appending fails, the old list is still owned and gets freed.
        curl_slist* l = curl_slist_append(headers.get(), h.c_str());
        if (!l) return std::unexpected(HttpError{false, "out of memory"});
        (void)headers.release();
        headers.reset(l);
    }

    Transfer t;
    t.req = &req;
    t.curl = curl.get();
    t.pace.emplace(req.min_rate);
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, req.fail_on_error ? 1L : 0L);
    // Model and release hosts answer with redirects to their storage.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, req.buffer_size);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Nothing may wait for ever: a connection that cannot be made, and a peer that stops sending.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this line on_progress would not run, and a stall
    // or a cancel during silence would go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The recorded causes are read before rc, which for these stops would only say that a callback
    // aborted or a write failed. A cancel wins over the others.
    if (t.cancelled) return std::unexpected(HttpError{t.head_delivered, "cancelled", HttpFailure::cancelled, status});
    if (t.stalled)
        return std::unexpected(
            HttpError{t.head_delivered, stall_text(req.stall_timeout), HttpFailure::stalled, status});
    if (t.too_slow)
        return std::unexpected(HttpError{t.head_delivered, too_slow_text(req.min_rate), HttpFailure::too_slow, status});
    if (t.abort_text) return std::unexpected(HttpError{true, *t.abort_text, HttpFailure::handler, status});
    if (rc != CURLE_OK) {
        // The buffer starts out empty, so a zero first byte means curl wrote no detail and the
        // general text for the code is used.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // HTTP errors are failures of the request itself, whatever curl had read by then.
        bool after_head = t.head_delivered && rc != CURLE_HTTP_RETURNED_ERROR;
        return std::unexpected(HttpError{after_head, text, HttpFailure::request, status});
    }
    // For an empty body on_write never ran, so on_head gets its call here; after a body this
    // returns true at once.
    if (!deliver_head(t)) return std::unexpected(HttpError{true, *t.abort_text, HttpFailure::handler, status});
    return t.head;
}

}  // namespace vx::platform
