#include "platform/loopback_server.hpp"

namespace vx::platform {

// The Windows window plays media through its own web view's means; nothing serves it here yet.
std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(LoopbackHandler, ServerLimits) {
    return std::unexpected(std::string("media serving is not available on Windows yet"));
}

}  // namespace vx::platform
