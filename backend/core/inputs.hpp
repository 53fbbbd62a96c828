#pragma once
// What the user hands over (dropped or chosen paths) turned into the files to transcribe.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "contract.hpp"

namespace vx {

using contract::kMaxExpandedFiles;

// Order of names as people count: digit runs by value ("track 2" before "track 10"), letters
// without regard to case; names that still tie are ordered by their bytes.
bool natural_less(std::string_view a, std::string_view b);
// A name ending in one of the open dialog's media extensions, in any case.
bool is_media_name(std::string_view name);

// What a folder held that could not be looked at (a folder without permission, a path too long
// for the system, a name that is not text), and the system's reason.
struct UnreadableInput {
    std::string path;
    std::string reason;
};
void to_json(ojson& j, const UnreadableInput& u);
// "1 item could not be read", "2 items could not be read".
std::string unreadable_summary(std::size_t count);

struct ExpandedInputs {
    std::vector<std::string> files;
    std::vector<UnreadableInput> unreadable;
};
void to_json(ojson& j, const ExpandedInputs& e);

// Each path that is not a directory is kept as it is; each directory becomes the media files
// below it, in natural order per directory, hidden entries left out, no directory walked twice
// (links may loop). A file that came already, however spelled (a folder and a file inside it), is
// left out. Fails when more than kMaxExpandedFiles files would come back.
std::expected<ExpandedInputs, std::string> expand_paths(const std::vector<std::string>& paths);

// The command: expand_paths()'s files and what could not be read, as the page reads them.
std::expected<ExpandedInputs, std::string> expand_inputs(AppHandle& app, std::vector<std::string> paths);

}  // namespace vx
