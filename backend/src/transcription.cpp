#include "transcription.hpp"

namespace vx {

std::vector<Command> transcription_commands() { return {}; }

}  // namespace vx
