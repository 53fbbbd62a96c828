#include "platform/error_text.hpp"

#include <cstring>

namespace vx::platform {

std::string error_text(int err) {
    char buf[256] = "";
    if (::strerror_s(buf, sizeof buf, err) == 0 && *buf) return buf;
    return "Unknown error " + std::to_string(err);
}

}  // namespace vx::platform
