#pragma once
// A zip archive of stored (uncompressed) entries: all that an office document's container needs,
// and no library on either system.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx::transcript {

std::uint32_t crc32(std::string_view data);

struct ZipEntry {
    std::string name;  // ASCII, '/' between folders
    std::string data;
};
// The archive's bytes; entries keep their order (an office document wants its content types first).
std::string write_zip(const std::vector<ZipEntry>& entries);

}  // namespace vx::transcript
