#include "platform/http.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "platform/win32_text.hpp"
#include "version.hpp"

namespace vx::platform {

namespace {

struct InternetCloser {
    void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// WinHTTP's codes (12xxx) have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                               nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    std::string out = text.empty() ? std::string("network error") : win32::narrow(text);
    return out + " (WinHTTP error " + std::to_string(code) + ")";
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// The final response's header lines; WinHTTP has followed the redirects already.
std::map<std::string, std::string> response_headers(HINTERNET request) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    std::map<std::string, std::string> out;
    if (size == 0) return out;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                               &size, WINHTTP_NO_HEADER_INDEX))
        return out;
    raw.resize(size / sizeof(wchar_t));
    const std::string text = win32::narrow(raw);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        auto colon = line.find(':');
        if (line.starts_with("HTTP/") || colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out[name] = trim(line.substr(colon + 1));
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// What the transfer thread and the caller share. WinHTTP's calls block, and only a closed handle
// ends them early (Wine's not even that, until its own time limit): so they run on a thread of
// their own, and the caller watches the clock and the cancel flag and can leave at any moment.
// The handlers run on the caller's thread, one piece at a time, as with libcurl.
struct Exchange {
    std::mutex m;
    std::condition_variable cv;
    // transfer -> caller
    bool connected = false;  // the request went out: from here the stall clock runs
    Clock::time_point heard{};
    std::optional<HttpHead> head;  // waiting for the caller
    std::vector<char> piece;       // waiting for the caller while piece_ready
    bool piece_ready = false;
    bool finished = false;
    std::optional<HttpError> failure;
    std::uint64_t declared = 0, received = 0;
    // caller -> transfer
    bool abandoned = false;
    bool go_on = false;  // the head was taken and the body may follow
    HINTERNET request = nullptr;
    bool request_closed = false;
};

void close_request(Exchange& x) {
    if (x.request && !x.request_closed) {
        x.request_closed = true;
        ::WinHttpCloseHandle(x.request);
    }
}

struct Plan {
    std::wstring host, path;
    INTERNET_PORT port = 0;
    bool secure = false;
    std::vector<std::wstring> headers;
    bool fail_on_error = true;
    std::size_t buffer_size = 65536;
    int connect_ms = 0, stall_ms = 0;
};

HttpError failure_of(DWORD code, bool after_head, bool connected) {
    // Described as libcurl's path describes a connection that could not be made in time.
    if (code == ERROR_WINHTTP_TIMEOUT && !connected)
        return HttpError{after_head, "Timeout was reached (" + winhttp_error(code) + ")"};
    return HttpError{after_head, winhttp_error(code)};
}

// The connection is made (for each redirect too): from here the stall clock runs.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (!context || status != WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) return;
    auto* x = reinterpret_cast<Exchange*>(context);
    std::lock_guard lock(x->m);
    x->connected = true;
    x->heard = Clock::now();
}

void transfer(const std::shared_ptr<Exchange>& xp, Plan plan) {
    Exchange& x = *xp;
    auto finish = [&](std::optional<HttpError> failure) {
        std::lock_guard lock(x.m);
        close_request(x);
        x.failure = std::move(failure);
        x.finished = true;
        x.cv.notify_all();
    };
    const std::wstring agent = win32::widen(kUserAgent);
    Internet session(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return finish(failure_of(::GetLastError(), false, false));
    // Model and release hosts answer with redirects to their storage; https never drops to http.
    DWORD redirects = 10;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    // The caller ends a stall itself; the system's limits are only the transfer thread's way out.
    ::WinHttpSetTimeouts(session.get(), plan.connect_ms, plan.connect_ms, plan.stall_ms + 5000, plan.stall_ms + 5000);
    Internet connection(::WinHttpConnect(session.get(), plan.host.c_str(), plan.port, 0));
    if (!connection) return finish(failure_of(::GetLastError(), false, false));
    HINTERNET request = ::WinHttpOpenRequest(connection.get(), L"GET", plan.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, plan.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return finish(failure_of(::GetLastError(), false, false));
    {
        std::lock_guard lock(x.m);
        x.request = request;
        if (x.abandoned) return finish(std::nullopt);
    }
    ::WinHttpSetStatusCallback(request, &on_status, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
    for (const auto& line : plan.headers)
        if (!::WinHttpAddRequestHeaders(request, line.c_str(), DWORD(-1),
                                        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return finish(failure_of(::GetLastError(), false, false));
    auto connected = [&] {
        std::lock_guard lock(x.m);
        return x.connected;
    };
    if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              reinterpret_cast<DWORD_PTR>(&x)))
        return finish(failure_of(::GetLastError(), false, connected()));
    if (!::WinHttpReceiveResponse(request, nullptr)) return finish(failure_of(::GetLastError(), false, connected()));

    HttpHead head;
    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return finish(failure_of(::GetLastError(), false, true));
    head.status = static_cast<long>(status);
    head.headers = response_headers(request);
    if (plan.fail_on_error && status >= 400)
        return finish(HttpError{false, "The requested URL returned error: " + std::to_string(status),
                                HttpFailure::request, head.status});
    // WinHTTP stops at the announced length but may take a connection closed early for the end.
    const bool chunked = head.header("transfer-encoding").has_value();
    const std::uint64_t declared = chunked ? 0 : parse_content_length(head.header("content-length")).value_or(0);
    {
        std::unique_lock lock(x.m);
        x.heard = Clock::now();
        x.declared = declared;
        x.head = std::move(head);
        x.cv.notify_all();
        x.cv.wait(lock, [&] { return x.go_on || x.abandoned; });
        if (x.abandoned) return finish(std::nullopt);
    }
    std::vector<char> buf(plan.buffer_size);
    for (;;) {
        // Waits for some bytes only: a read of a whole buffer would hold back what has arrived.
        DWORD available = 0, n = 0;
        if (!::WinHttpQueryDataAvailable(request, &available)) return finish(failure_of(::GetLastError(), true, true));
        if (available > 0 &&
            !::WinHttpReadData(request, buf.data(), std::min<DWORD>(available, static_cast<DWORD>(buf.size())), &n))
            return finish(failure_of(::GetLastError(), true, true));
        std::unique_lock lock(x.m);
        if (x.abandoned) break;
        x.heard = Clock::now();
        if (n == 0) break;
        x.received += n;
        x.piece.assign(buf.data(), buf.data() + n);
        x.piece_ready = true;
        x.cv.notify_all();
        x.cv.wait(lock, [&] { return !x.piece_ready || x.abandoned; });
        if (x.abandoned) break;
    }
    finish(std::nullopt);
}

// Transfer threads still inside WinHTTP after their caller left. The process waits for them before
// it ends: Wine's WinHTTP, torn down under a thread still in a call, can keep the process from ending.
struct Lingering {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
};
Lingering& lingering() {
    static auto* l = new Lingering;  // never destroyed: threads may still reach it at exit
    return *l;
}
void wait_for_transfer_threads() {
    Lingering& l = lingering();
    std::unique_lock lock(l.m);
    // Each thread is bounded by its own limits (connect, stall + 5 s); this only caps the wait.
    l.cv.wait_for(lock, std::chrono::seconds(120), [&] { return l.running == 0; });
}

}  // namespace

std::expected<HttpHead, HttpError> http_get(const HttpRequest& req) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(&wait_for_transfer_threads); });
    const std::wstring url = win32::widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return std::unexpected(HttpError{false, winhttp_error(::GetLastError())});
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return std::unexpected(HttpError{false, "Unsupported protocol in " + req.url});
    Plan plan;
    plan.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    plan.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    plan.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (plan.path.empty()) plan.path = L"/";
    plan.port = parts.nPort;
    plan.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    for (const auto& h : req.headers) plan.headers.push_back(win32::widen(h));
    plan.fail_on_error = req.fail_on_error;
    plan.buffer_size = static_cast<std::size_t>(std::max(req.buffer_size, 1024L));
    auto ms = [](std::chrono::seconds s) {
        return static_cast<int>(std::clamp<std::int64_t>(s.count(), 1, 86400) * 1000);
    };
    plan.connect_ms = ms(req.connect_timeout);
    plan.stall_ms = ms(req.stall_timeout);

    auto xp = std::make_shared<Exchange>();
    Exchange& x = *xp;
    {
        std::lock_guard lock(lingering().m);
        ++lingering().running;
    }
    std::thread([xp, plan = std::move(plan)]() mutable {
        transfer(xp, std::move(plan));
        Lingering& l = lingering();
        std::lock_guard lock(l.m);
        --l.running;
        l.cv.notify_all();
    }).detach();

    std::unique_lock lock(x.m);
    bool head_taken = false;
    long status = 0;
    // Leaves the transfer thread to end on its own; it touches nothing of the caller's from here.
    auto leave = [&](HttpError e) -> std::expected<HttpHead, HttpError> {
        x.abandoned = true;
        close_request(x);
        x.cv.notify_all();
        e.status = status;
        return std::unexpected(std::move(e));
    };
    const Clock::time_point started = Clock::now();
    PaceWatch pace(req.min_rate);
    bool pace_started = false;
    for (;;) {
        x.cv.wait_for(lock, std::chrono::milliseconds(200), [&] {
            return x.finished || (x.head && !head_taken) || x.piece_ready || (req.cancel && req.cancel->load());
        });
        if (req.cancel && req.cancel->load()) return leave(HttpError{head_taken, "cancelled", HttpFailure::cancelled});
        // Checked before any piece is taken: a trickle keeps this loop busy and never idle.
        if (x.connected && !pace_started) {
            pace_started = true;
            pace.start(Clock::now());
        }
        if (pace.too_slow(Clock::now()))
            return leave(HttpError{head_taken, too_slow_text(req.min_rate), HttpFailure::too_slow});
        if (x.head && !head_taken) {
            head_taken = true;
            status = x.head->status;
            if (req.on_head) {
                const HttpHead head = *x.head;
                lock.unlock();
                auto abort = req.on_head(head);
                lock.lock();
                if (abort) return leave(HttpError{true, *abort, HttpFailure::handler});
            }
            x.go_on = true;
            x.cv.notify_all();
            continue;
        }
        if (x.piece_ready) {
            std::vector<char> piece = std::move(x.piece);
            x.piece_ready = false;
            x.cv.notify_all();
            pace.add(piece.size());
            if (req.on_data) {
                lock.unlock();
                auto abort = req.on_data(std::span<const char>(piece.data(), piece.size()));
                lock.lock();
                if (abort) return leave(HttpError{true, *abort, HttpFailure::handler});
            }
            continue;
        }
        if (x.finished) break;
        const auto now = Clock::now();
        if (x.connected && now - x.heard >= req.stall_timeout)
            return leave(HttpError{head_taken, stall_text(req.stall_timeout), HttpFailure::stalled});
        // The system's connect limit should have ended it by now; this is the last word.
        if (!x.connected && now - started >= req.connect_timeout + std::chrono::seconds(5))
            return leave(HttpError{false, "Timeout was reached", HttpFailure::request});
    }
    if (x.failure) {
        HttpError e = std::move(*x.failure);
        if (!e.status) e.status = status;
        return std::unexpected(std::move(e));
    }
    if (!head_taken) return std::unexpected(HttpError{false, "no response", HttpFailure::request});
    if (x.received < x.declared)
        return std::unexpected(HttpError{true, "transfer closed with " + std::to_string(x.declared - x.received) +
                                                   " bytes remaining to read", HttpFailure::request, status});
    return *x.head;
}

}  // namespace vx::platform
