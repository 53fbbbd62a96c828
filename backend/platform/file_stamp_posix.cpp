/*
 * Takes the whole stamp from one stat call, so device, inode, size and times describe the same
 * file.
 */
#include "platform/file_stamp.hpp"

#include <sys/stat.h>

namespace vx::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    // Widened before multiplying, since a 32-bit time_t would overflow; 3 s and 5 ns give
    // 3000000005.
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace vx::platform
