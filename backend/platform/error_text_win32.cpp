#include "platform/error_text.hpp"

#include <cstring>
#include <string_view>

namespace vx::platform {

std::string error_text(int err) {
    char buf[256] = "";
    // The C runtime says only "Unknown error" for values it does not know: the number is kept.
    if (::strerror_s(buf, sizeof buf, err) == 0 && *buf && std::string_view(buf) != "Unknown error") return buf;
    return "Unknown error " + std::to_string(err);
}

}  // namespace vx::platform
