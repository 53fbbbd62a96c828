#pragma once
// What the user hands over (dropped or chosen paths) turned into the files to transcribe.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace vx {

inline constexpr std::size_t kMaxExpandedFiles = 10000;

// Order of names as people count: digit runs by value ("track 2" before "track 10"), letters
// without regard to case; names that still tie are ordered by their bytes.
bool natural_less(std::string_view a, std::string_view b);
// A name ending in one of the open dialog's media extensions, in any case.
bool is_media_name(std::string_view name);

// Each path that is not a directory is kept as it is; each directory becomes the media files
// below it, in natural order per directory, hidden entries left out, no directory walked twice
// (links may loop). Fails when more than kMaxExpandedFiles files would come back.
std::expected<std::vector<std::string>, std::string> expand_inputs(AppHandle& app, std::vector<std::string> paths);

}  // namespace vx
