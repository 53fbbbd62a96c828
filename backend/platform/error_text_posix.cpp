#include "platform/error_text.hpp"

#include <cstring>

namespace vx::platform {

namespace {
// strerror_r comes in two forms: GNU returns the text (maybe not in the buffer), XSI fills the
// buffer and returns 0. Overloading on the result takes whichever the C library declares.
[[maybe_unused]] const char* text_of(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* text_of(const char* text, const char*) { return text; }
}  // namespace

std::string error_text(int err) {
    char buf[256] = "";
    const char* text = text_of(::strerror_r(err, buf, sizeof buf), buf);
    if (text && *text) return text;
    return "Unknown error " + std::to_string(err);
}

}  // namespace vx::platform
