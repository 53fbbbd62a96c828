/*
 * Builds a ZIP archive in memory with its entries stored uncompressed. One pass over the entries
 * appends each header and its data to the output and collects the matching directory record in a
 * second string; the directory and the end record follow. Names and data go in as given, in the
 * order given.
 */
#include "transcript/zip.hpp"

#include <array>

namespace vx::transcript {

namespace {

// ZIP numbers are little-endian, so bytes are split off by shifting, whatever the machine's own
// order.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// 1980-01-01 00:00, the earliest time the format holds: the same document gives the same bytes.
constexpr std::uint32_t kDosTime = 0;
// Years since 1980 from bit 9, the month from bit 5, the day below: 0, 1 and 1 give 33.
constexpr std::uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;

}  // namespace

std::uint32_t crc32(std::string_view data) {
    // Built on the first call and then shared: entry i is the remainder of the single byte i.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starts and ends inverted, as CRC-32 requires; empty data gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string write_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        // Taken before the header is appended, so it points at the header's first byte; the
        // directory record needs it to find the entry.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(e.data);
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const auto name_len = static_cast<std::uint32_t>(e.name.size());
        put32(out, 0x04034b50);
        put16(out, 10);  // version needed: stored entries
        put16(out, 0);   // flags
        put16(out, 0);   // stored
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc);
        // Compressed and uncompressed size, equal because the data is only stored.
        put32(out, size);
        put32(out, size);
        put16(out, name_len);
        put16(out, 0);
        out += e.name;
        out += e.data;

        put32(central, 0x02014b50);
        put16(central, 20);  // made by
        put16(central, 10);
        put16(central, 0);
        put16(central, 0);
        put16(central, kDosTime);
        put16(central, kDosDate);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, name_len);
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += e.name;
    }
    // Both are measured before the directory is appended, or the offset would point past it.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    const auto central_size = static_cast<std::uint32_t>(central.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count on this disk, then in total; there is only one disk.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, central_size);
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace vx::transcript
