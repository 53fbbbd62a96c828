#pragma once
// The system's description of an errno value, safe to call from any thread.
#include <string>

namespace vx::platform {

std::string error_text(int err);

}  // namespace vx::platform
