/*
 * Serves preset answers over real loopback connections and records what was asked. An accept
 * thread starts one worker per connection; the worker parses the request head, then under m_
 * records it and copies the matching route, and answers from that copy. m_ guards the routes, the
 * records, the open sockets and the resume count; changed_ is signalled on a new request, a resume
 * and a stop. Shutdown must wake every kind of wait (accept, receive, pause) before it joins.
 * UnansweredPort stands apart: it listens but accepts nothing.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace vx::test {

namespace {

std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

HttpServer::HttpServer() {
    // Fills port_ before any thread starts. On failure nothing is left open, so throwing here
    // needs no cleanup.
    listen_fd_ = listen_loopback(port_);
    if (listen_fd_ == kNoSocket) throw std::runtime_error("could not listen on 127.0.0.1");
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    {
        // Set under the lock although it is atomic: a paused worker that has just tested its
        // condition could otherwise miss the notification and sleep on.
        std::lock_guard l(m_);
        stopping_ = true;
    }
    changed_.notify_all();
    stop_listening(listen_fd_);
    {
        std::lock_guard l(m_);
        // Ends any receive or send a worker is blocked in. The workers still close their own
        // sockets.
        for (Socket fd : open_fds_) shutdown_both(fd);
    }
    // The acceptor goes first because it appends to workers_; after this join the list can no
    // longer grow while it is walked.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    close_listener(listen_fd_);
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::route(const std::string& path, HttpRoute r) {
    // Replaces an earlier route for the same path. Answers already under way keep the copy they
    // took.
    std::lock_guard l(m_);
    routes_[path] = std::move(r);
}

std::size_t HttpServer::hits(const std::string& path) const {
    // Requests count as soon as their head is read, so paused answers and paths without a route
    // are included.
    std::lock_guard l(m_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second.size();
}

std::vector<std::map<std::string, std::string>> HttpServer::requests(const std::string& path) const {
    std::lock_guard l(m_);
    auto it = requests_.find(path);
    return it == requests_.end() ? std::vector<std::map<std::string, std::string>>{} : it->second;
}

bool HttpServer::wait_for_requests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    return changed_.wait_for(l, limit, [&] {
        auto it = requests_.find(path);
        return it != requests_.end() && it->second.size() >= n;
    });
}

void HttpServer::resume_paused() {
    {
        std::lock_guard l(m_);
        ++resumed_;
    }
    changed_.notify_all();
}

// Returns at once if a resume has happened since `generation` was taken; otherwise waits for the
// next one or for the server to stop.
void HttpServer::pause(std::uint64_t generation) {
    std::unique_lock l(m_);
    changed_.wait(l, [&] { return stopping_ || resumed_ != generation; });
}

void HttpServer::accept_loop() {
    while (!stopping_) {
        Socket fd = accept_connection(listen_fd_);
        if (fd == kNoSocket) return;  // shut down
        // The stop check and the registration share one lock: either the destructor finds this
        // socket in open_fds_, or this loop sees stopping_ and closes it.
        std::lock_guard l(m_);
        if (stopping_) {
            close_socket(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(Socket fd) {
    // Read the request head; a body, if any, is ignored.
    std::string in;
    char buf[4096];
    // Stops at the blank line, at 64 KiB, or when the peer closes or fails. Whatever has arrived
    // is then parsed, so a connection that sent nothing is recorded under the empty path.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        long n = receive_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    std::map<std::string, std::string> request;
    std::size_t pos = in.find("\r\n");
    std::string line = in.substr(0, pos);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    std::string method = line.substr(0, sp1);
    // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, giving 6 characters from 4: "/a?x=1".
    // Without a second space the length wraps to a huge value and substr takes the rest.
    std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    request[":method"] = method;
    request[":target"] = target;
    // `pos` stands on the line break before the next header. An empty line ends the head, and a
    // repeated header keeps its last value.
    while (pos != std::string::npos) {
        std::size_t next = in.find("\r\n", pos + 2);
        std::string h = in.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        if (h.empty()) break;
        if (auto colon = h.find(':'); colon != std::string::npos)
            request[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
        pos = next;
    }
    const std::string path = target.substr(0, target.find('?'));

    std::optional<HttpRoute> found;
    std::uint64_t generation = 0;
    {
        std::lock_guard l(m_);
        requests_[path].push_back(request);
        if (auto it = routes_.find(path); it != routes_.end()) found = it->second;
        // Read under the same lock that records the request. A test that waits for the request and
        // then resumes is therefore noticed even if this worker has not reached pause() yet. Both
        // pause points use this value, so one resume releases both.
        generation = resumed_;
    }
    changed_.notify_all();
    HttpRoute r;
    if (found) r = *found;
    else r.status = 404, r.body = "not found";
    if (r.pause_before_head) pause(generation);

    std::ifstream file;
    std::uint64_t size = r.body.size();
    if (r.body_file) {
        file.open(*r.body_file, std::ios::binary);
        std::error_code ec;
        size = std::filesystem::file_size(*r.body_file, ec);
        // A file that cannot be opened or measured is answered as an empty body, with the route's
        // status unchanged.
        if (ec || !file) size = 0;
    }
    // "Range: bytes=N-", the only form a download asks for.
    std::uint64_t offset = 0;
    std::string content_range;
    if (auto range = request.find("range"); r.ranges && range != request.end() && range->second.starts_with("bytes=") &&
                                           range->second.ends_with("-")) {
        // stoull stops at the dash. With 1000 bytes, "bytes=100-" gives offset 100, "bytes
        // 100-999/1000" and a length of 900; "bytes=1000-" gives 416. Other forms, such as
        // "bytes=0-99", get the whole body.
        const std::uint64_t from = std::stoull(range->second.substr(6));
        if (from < size) {
            r.status = 206;
            offset = from;
            content_range = "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
        } else {
            r.status = 416;
            content_range = "bytes */" + std::to_string(size);
            size = 0;
        }
    }
    if (r.body_file && offset) file.seekg(static_cast<std::streamoff>(offset));
    const std::uint64_t length = size - offset;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    if (r.send_content_length) head += "Content-Length: " + std::to_string(r.declared_length.value_or(length)) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool ok = send_all(fd, head.data(), head.size());

    // Only the sending is cut short by drop_after; Content-Length was already sent without it, so
    // the client sees a body that ends early.
    const std::uint64_t limit = std::min(length, r.drop_after.value_or(length));
    // At least one byte, since a piece size of 0 would never move the loop forward.
    std::vector<char> chunk(std::max<std::size_t>(r.chunk_size, 1));
    std::uint64_t sent = 0;
    bool paused = false;
    while (ok && method != "HEAD" && !stopping_) {
        // Tested before the end of the body, so a pause at 0 holds even an empty answer open, and
        // one at the full length holds after the last byte.
        if (r.pause_after && !paused && sent >= *r.pause_after) {
            paused = true;
            pause(generation);
            continue;
        }
        if (sent >= limit) break;
        if (sent > 0 && r.chunk_delay.count() > 0) std::this_thread::sleep_for(r.chunk_delay);
        std::uint64_t until = limit;
        // Cuts the piece so that the pause falls on the exact byte: with 65536-byte pieces and a
        // pause at 100000, the second piece is 34464 bytes.
        if (r.pause_after && !paused) until = std::min(until, *r.pause_after);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), until - sent));
        if (r.body_file) {
            file.read(chunk.data(), static_cast<std::streamsize>(n));
            n = static_cast<std::size_t>(file.gcount());
            // The file has given less than its measured size; without this the loop would spin.
            if (n == 0) break;
            ok = send_all(fd, chunk.data(), n);
        } else {
            ok = send_all(fd, r.body.data() + offset + sent, n);
        }
        sent += n;
    }
    // Marks the end of the body, which a client needs when no Content-Length was sent. The
    // receiving side stays open for the drain below.
    shutdown_sending(fd);
    // Let the client read everything before the socket goes: drain until it closes its side.
    while (!stopping_ && receive_some(fd, buf, sizeof buf) > 0) {}
    {
        // Forgotten before it is closed: the system may reuse the number at once, and the
        // destructor would then shut down someone else's socket.
        std::lock_guard l(m_);
        std::erase(open_fds_, fd);
    }
    close_socket(fd);
}

UnansweredPort::UnansweredPort() {
    listen_fd_ = listen_loopback(port_, 0);
    if (listen_fd_ == kNoSocket) throw std::runtime_error("could not listen on 127.0.0.1");
    // Nothing is accepted: these fill the queue, after which the kernel drops new handshakes.
    for (int i = 0; i < 4; ++i) {
        Socket s = connect_without_waiting(port_);
        if (s == kNoSocket) break;
        fillers_.push_back(s);
    }
}

UnansweredPort::~UnansweredPort() {
    for (Socket s : fillers_) close_socket(s);
    stop_listening(listen_fd_);
    close_listener(listen_fd_);
}

std::string UnansweredPort::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vx::test
