#pragma once
#include <vector>

#include "commands.hpp"

namespace vx {

// The rows this subsystem adds to the command table.
std::vector<Command> update_commands();

}  // namespace vx
