#include "environment.hpp"

namespace vx {

std::vector<Command> environment_commands() { return {}; }

}  // namespace vx
