/*
 * Serves file slices over HTTP/1.1 with one accepting thread and a task for each connection taken
 * on. A connection reads one request head, parses it, asks the handler for a reply, sends the head
 * and the file bytes, and closes; there is no keep-alive. Sockets are non-blocking and wait in
 * poll beside the read end of a shared pipe, where a byte written by the server's destructor ends
 * the accept loop and the transfers. The handler and the atomic count of active connections are
 * shared between threads.
 */
#include "platform/loopback_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/error_text.hpp"
#include "platform/task_group.hpp"
#include "platform/unique_fd.hpp"

namespace vx::platform {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Not Found";
    }
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
    // Ranges of different length compare unequal, and only ASCII letters are folded, so the locale
    // has no influence.
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The request line and the one header the server uses; nullopt when it is no HTTP/1.x request.
std::optional<LoopbackRequest> parse_head(std::string_view head) {
    const auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const auto sp1 = line.find(' ');
    // When the first space is missing, sp2 becomes npos as well, so the one check below covers
    // both.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    LoopbackRequest r;
    r.method = std::string(line.substr(0, sp1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4, "/a".
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (r.method.empty() || !r.target.starts_with('/') || !line.substr(sp2 + 1).starts_with("HTTP/1."))
        return std::nullopt;
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        std::string_view h = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        // The first Range header wins and later ones are ignored. Lines without a colon were
        // skipped above rather than rejected.
        if (!r.range && same_ascii_nocase(trim(h.substr(0, colon)), "range"))
            r.range = std::string(trim(h.substr(colon + 1)));
    }
    return r;
}

class Connection {
public:
    // The connection owns fd but only borrows wake, the server's pipe end, which must stay open
    // until serve() has returned.
    Connection(UniqueFd fd, int wake, std::chrono::milliseconds idle) : fd_(std::move(fd)), wake_(wake), idle_(idle) {}

    void serve(const LoopbackHandler& handler) {
        std::string head;
        if (!read_head(head)) return;
        auto request = parse_head(head);
        if (!request) return finish(reply_empty(400));
        if (request->method != "GET" && request->method != "HEAD") {
            LoopbackReply r{405, {{"Allow", "GET, HEAD"}}, std::nullopt};
            return finish(r);
        }
        LoopbackReply reply;
        // The handler is outside code; whatever it throws becomes a 500 here, so the client still
        // gets an answer.
        try {
            reply = handler(*request);
        } catch (...) {
            reply = reply_empty(500);
        }
        UniqueFd file;
        if (reply.body) {
            // Opened before the head is sent, while a failure can still become a 404; the
            // handler's own headers are then dropped too. O_NONBLOCK keeps the open from hanging
            // on a FIFO that has no writer.
            file.reset(::open(reply.body->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            if (!file) reply = reply_empty(404);
        }
        // HEAD announces the same length as GET would; only the sending of the file is skipped for
        // it.
        const std::uint64_t length = reply.body ? reply.body->length : 0;
        if (!send_head(reply, length)) return;
        if (request->method == "GET" && reply.body) send_file(file, reply.body->first, length);
        close_gently();
    }

private:
    static LoopbackReply reply_empty(int status) { return LoopbackReply{status, {}, std::nullopt}; }

    void finish(const LoopbackReply& reply) {
        if (send_head(reply, 0)) close_gently();
    }

    // Waits until the socket is ready for `events`; false on shutdown, a timeout or an error.
    bool wait(short events) const {
        std::array<pollfd, 2> fds{{{fd_.get(), events, 0}, {wake_, POLLIN, 0}}};
        for (;;) {
            // The idle time starts anew with each call, so it bounds a pause and not the whole
            // transfer: a slow client that keeps moving bytes is not cut off.
            const int n = ::poll(fds.data(), fds.size(), int(idle_.count()));
            if (n < 0 && errno == EINTR) continue;
            // The pipe is checked before the socket, so shutdown wins even when data is ready.
            if (n <= 0 || fds[1].revents != 0) return false;
            // A hang-up or error counts as ready, because the recv or send that follows then
            // reports it.
            return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }

    bool read_head(std::string& head) {
        std::array<char, 4096> buf{};
        while (head.find("\r\n\r\n") == std::string::npos) {
            // The size is tested before each read, so a buffer of exactly 16384 bytes may still
            // grow by up to 4096. If the end of the head arrives in that last read, the loop ends
            // without another test, and the check after the loop catches the excess.
            if (head.size() > kMaxHead) {
                finish(reply_empty(431));
                return false;
            }
            if (!wait(POLLIN)) return false;
            const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return false;
            head.append(buf.data(), std::size_t(n));
        }
        // Keeps the line end of the last header and drops the blank line with anything received
        // after it, so parse_head() sees only complete lines.
        head.resize(head.find("\r\n\r\n") + 2);
        if (head.size() > kMaxHead) {
            finish(reply_empty(431));
            return false;
        }
        return true;
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            if (!wait(POLLOUT)) return false;
            // The socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error instead of a SIGPIPE, which by default
            // would end the process.
            const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return false;
            data.remove_prefix(std::size_t(n));
        }
        return true;
    }

    bool send_head(const LoopbackReply& reply, std::uint64_t length) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            out += name + ": " + value + "\r\n";
        // Content-Length lets the client notice a body that was cut short. Connection: close
        // matches the single request served here.
        out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
        return send_all(out);
    }

    void send_file(const UniqueFd& file, std::uint64_t at, std::uint64_t left) {
        std::string buf(kChunk, '\0');
        // A slice of 150000 bytes goes out as 65536, 65536 and 18928, provided that pread returns
        // full chunks. The position is passed explicitly, so the descriptor's own offset plays no
        // part.
        while (left > 0) {
            const ssize_t n =
                ::pread(file.get(), buf.data(), std::size_t(std::min<std::uint64_t>(left, kChunk)), off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the file shrank: the client sees a short body and the connection end
            if (!send_all(std::string_view(buf.data(), std::size_t(n)))) return;
            at += std::uint64_t(n);
            left -= std::uint64_t(n);
        }
    }

    // Closing with unread input would reset the connection and could cut off what was sent, so
    // the client's end is awaited briefly first.
    void close_gently() {
        ::shutdown(fd_.get(), SHUT_WR);
        std::array<char, 1024> buf{};
        // Lasts about a second at most, or the idle time if that is shorter. The wake pipe is not
        // watched here, so a server being destroyed may have to wait this long for a connection.
        const auto until = std::chrono::steady_clock::now() + std::min(idle_, std::chrono::milliseconds(1000));
        while (std::chrono::steady_clock::now() < until) {
            std::array<pollfd, 1> fds{{{fd_.get(), POLLIN, 0}}};
            if (::poll(fds.data(), 1, 100) <= 0) continue;
            // Input is read and thrown away; zero means that the client has closed its end.
            if (::recv(fd_.get(), buf.data(), buf.size(), 0) <= 0) return;
        }
    }

    UniqueFd fd_;
    int wake_;
    std::chrono::milliseconds idle_;
};

class PosixServer final : public LoopbackServer {
public:
    PosixServer(UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write, std::uint16_t port, LoopbackHandler handler,
                ServerLimits limits)
        : listener_(std::move(listener)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          port_(port),
          handler_(std::move(handler)),
          limits_(limits) {
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~PosixServer() override {
        // Never read: once written, every wait of the acceptor and the connections sees it.
        const char stop = 1;
        (void)wake_write_.write_all(std::span(&stop, 1));
        // The acceptor goes first: once it has ended, no new connection can be added while the
        // remaining ones are joined.
        acceptor_.join();
        connections_.join_all();
    }
    std::uint16_t port() const override { return port_; }

private:
    void accept_loop() {
        for (;;) {
            std::array<pollfd, 2> fds{{{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
            const int n = ::poll(fds.data(), fds.size(), -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents != 0) return;
            // Accepted sockets are non-blocking, so a recv or send cannot hold a thread beyond the
            // limits set by wait().
            UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                // With no descriptor free the client stays in the queue and poll reports it again
                // at once; the pause keeps this loop from spinning.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // Only this thread raises the count and the connections only lower it, so testing
            // first and adding later cannot exceed the limit. With a limit of 16, a client
            // arriving while 16 are active gets the 503, sent without waiting so that accepting is
            // not held up.
            if (active_.load() >= limits_.connections) {
                constexpr std::string_view busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                continue;
            }
            ++active_;
            try {
                // The shared_ptr keeps the lambda copyable, with all copies referring to the same
                // connection and socket.
                connections_.run(
                    [this, c = std::make_shared<Connection>(std::move(fd), wake_read_.get(), limits_.idle)] {
                        c->serve(handler_);
                        --active_;
                    });
            } catch (...) {
                --active_;  // no thread to be had: this connection is dropped, the next may fare better
            }
        }
    }

    UniqueFd listener_, wake_read_, wake_write_;
    std::uint16_t port_;
    LoopbackHandler handler_;
    ServerLimits limits_;
    std::atomic<std::size_t> active_{0};
    TaskGroup connections_;
    std::thread acceptor_;  // last: started once everything it reaches exists
};

}  // namespace

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(LoopbackHandler handler,
                                                                                  ServerLimits limits) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected("no socket: " + error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname() below reads back the port it took.
    addr.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 32) != 0)
        return std::unexpected("cannot listen on 127.0.0.1: " + error_text(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected("cannot listen on 127.0.0.1: " + error_text(errno));
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC) != 0) return std::unexpected("no pipe: " + error_text(errno));
    // Both ends get an owner at once, so the returns and exceptions that follow close them.
    UniqueFd wake_read(wake[0]), wake_write(wake[1]);
    try {
        return std::make_unique<PosixServer>(std::move(listener), std::move(wake_read), std::move(wake_write),
                                             ntohs(addr.sin_port), std::move(handler), limits);
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("no thread for the server: ") + e.what());
    }
}

}  // namespace vx::platform
