#pragma once
// The media the page may play: the input of a history entry, named by the entry's id under a URI
// scheme of the shell's own, answered in byte ranges so that a media element seeks anywhere in a
// long file at once. Nothing else of the disk is reachable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace vx::media {

namespace fs = std::filesystem;

inline constexpr const char* kScheme = "voxtrell-media";
inline constexpr std::string_view kHistoryPrefix = "voxtrell-media://history/";

// The URI under which the page plays the input of history entry `id`.
std::string url_for_history(std::string_view id);

// By extension, for the formats a media element plays; anything else is application/octet-stream.
std::string_view mime_type_for(const fs::path& p);

struct MediaFile {
    fs::path path;
    std::uint64_t size = 0;
    std::string_view mime;
};
struct Refusal {
    int status = 404;  // 404 nothing by that name, 403 there is something, but not a file to serve
    std::string reason;
};
// The file a request URI names, from the history in `history_dir`; refused without reading
// anything of the input when the URI names no entry, the entry no input, or the input is no
// regular file.
std::expected<MediaFile, Refusal> resolve(const fs::path& history_dir, std::string_view uri);

// What to send of a file of `size` bytes for a Range header (nullopt: none). A header this answer
// cannot serve exactly (several ranges, other units, bad syntax) is ignored, as HTTP allows: the
// whole file goes.
struct RangeAnswer {
    int status = 200;  // 200 the whole file, 206 a part, 416 nothing satisfiable
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    std::string content_range;  // for 206 and 416
};
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace vx::media
