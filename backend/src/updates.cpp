/*
 * Adds nothing to the command table, because the returned list is empty.
 */
#include "updates.hpp"

namespace vx {

std::vector<Command> update_commands() { return {}; }

}  // namespace vx
