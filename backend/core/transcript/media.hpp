#pragma once
// The media the page may play: the input of a history entry, named by the entry's id under a
// secret address of a loopback server that the window starts, answered in byte ranges so that a
// media element seeks anywhere in a long file at once. Nothing else of the disk is reachable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loopback_server.hpp"
#include "platform/paths.hpp"

namespace vx::media {

namespace fs = std::filesystem;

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
// The input of history entry `id` in `history_dir`; refused without reading anything of the input
// when the id names no entry, the entry no input, or the input is no regular file.
std::expected<MediaFile, Refusal> resolve(const fs::path& history_dir, std::string_view id);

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

// The server of history inputs: http://127.0.0.1:PORT/TOKEN/history/<id>, where TOKEN is drawn
// afresh for each server, so that other programs and pages of this machine cannot name a file.
class MediaServer {
public:
    static std::expected<std::unique_ptr<MediaServer>, std::string> start(fs::path history_dir,
                                                                          platform::ServerLimits limits = {});
    // The address of history entry `id`'s input.
    std::string url_for_history(std::string_view id) const;
    // What the server answers `request` (the request of a connection, on its thread).
    platform::LoopbackReply answer(const platform::LoopbackRequest& request) const;

private:
    MediaServer(fs::path history_dir, std::string token)
        : history_dir_(std::move(history_dir)), token_(std::move(token)) {}
    fs::path history_dir_;
    std::string token_;
    std::unique_ptr<platform::LoopbackServer> server_;  // last: stopped before what it reaches goes
};

}  // namespace vx::media
