#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for download and update tests: fixed answers per path,
// bodies from memory or streamed from disk, with knobs for misbehaving servers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_socket.hpp"

namespace vx::test {

struct HttpRoute {
    int status = 200;
    std::string body;                                  // or:
    std::optional<std::filesystem::path> body_file;    // streamed from disk in chunks (big bodies)
    bool send_content_length = true;
    std::optional<std::uint64_t> declared_length;      // Content-Length to claim instead of the real size
    std::optional<std::uint64_t> drop_after;           // close the connection after this many body bytes
    std::size_t chunk_size = 65536;                    // body written in pieces of this size
    std::chrono::milliseconds chunk_delay{0};          // pause between pieces
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    bool ranges = false;  // answers "Range: bytes=N-" with 206 and the rest, or 416 past the end
    // Stop sending after this many body bytes (0: right after the head), holding the connection
    // open until resume_paused() or the server ends.
    std::optional<std::uint64_t> pause_after;
    bool pause_before_head = false;  // read the request, then send nothing until resumed
};

// 127.0.0.1, ephemeral port, one thread per connection, HTTP/1.1, Connection: close.
class HttpServer {
public:
    HttpServer();
    ~HttpServer();  // stops and joins
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::string base_url() const;                      // "http://127.0.0.1:PORT"
    void route(const std::string& path, HttpRoute r);  // unknown paths -> 404
    std::size_t hits(const std::string& path) const;
    // Headers of each request to `path` (query string ignored), names lower-cased; the request
    // line is kept under ":method" and ":target".
    std::vector<std::map<std::string, std::string>> requests(const std::string& path) const;
    // Waits (at most `limit`) until `path` has been asked for `n` times; false if it was not.
    bool wait_for_requests(const std::string& path, std::size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Lets every paused answer go on.
    void resume_paused();

private:
    void accept_loop();
    void serve(Socket fd);
    void pause(std::uint64_t generation);

    Socket listen_fd_ = kNoSocket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex m_;
    mutable std::condition_variable changed_;
    std::uint64_t resumed_ = 0;  // how many times resume_paused() was called
    std::map<std::string, HttpRoute> routes_;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> requests_;
    std::vector<Socket> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port whose connections are never completed: its listen queue is full, so new
// connection attempts wait until the client gives up.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    std::string base_url() const;

private:
    Socket listen_fd_ = kNoSocket;
    std::vector<Socket> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace vx::test
