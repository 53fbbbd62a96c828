/*
 * Dumps JSON without indentation, so one value stays on one line.
 */
#include "headless_app.hpp"

namespace vx::cli {

std::string json_line(const ojson& value) {
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

}  // namespace vx::cli
