#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for download and update tests: fixed answers per path,
// bodies from memory or streamed from disk, with knobs for misbehaving servers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex m_;
    std::map<std::string, HttpRoute> routes_;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vx::test
