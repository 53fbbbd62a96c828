#pragma once
// What the engine prints, read: its progress reports and its segment lines. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// The file's percentage for a stderr line carrying "progress =", else nullopt.
std::optional<float> parse_progress(std::string_view line);
// The trimmed segment line for a stdout line that is one, else nullopt. `line` is valid UTF-8.
std::optional<std::string> parse_segment(std::string_view line);

}  // namespace vx
