#pragma once
// Enough of a file's identity to tell whether something rewrote or replaced it since a moment.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vx::platform {

struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// nullopt when nothing can be found at the path (links are followed).
std::optional<FileStamp> file_stamp(const std::filesystem::path& p);

}  // namespace vx::platform
