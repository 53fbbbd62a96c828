#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the window's web view: it answers GET and HEAD with a
// status, headers and a slice of a file, sent in chunks as the client takes them. The handler
// decides what a request may see; the server bounds how long and how many.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::platform {

struct LoopbackRequest {
    std::string method;  // "GET" or "HEAD": the server answers others itself
    std::string target;  // as sent, starting with "/"
    std::optional<std::string> range;
};

struct FileSlice {
    std::filesystem::path path;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

struct LoopbackReply {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Connection are the server's
    std::optional<FileSlice> body;                             // none: an empty body
};

using LoopbackHandler = std::function<LoopbackReply(const LoopbackRequest&)>;

struct ServerLimits {
    // A connection that sends or takes nothing for this long is closed.
    std::chrono::milliseconds idle{15000};
    // Connections served at once; one more is closed as soon as it is accepted.
    std::size_t connections = 16;
};

class LoopbackServer {
public:
    // Listens on 127.0.0.1 at a port the system chooses. The handler runs on the connection's
    // thread, so it must be safe to call from several at once.
    static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(LoopbackHandler handler,
                                                                             ServerLimits limits = {});
    virtual ~LoopbackServer() = default;  // stops listening, ends every connection and waits for it
    virtual std::uint16_t port() const = 0;
};

}  // namespace vx::platform
