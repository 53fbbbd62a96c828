/*
 * Serves the media file behind a history entry over HTTP on the loopback address, so that a player
 * can seek in it. A request passes through MediaServer::answer, which checks the path and token,
 * has resolve turn the id into an existing regular file, and has answer_range choose the bytes.
 * The reply names a slice of the file instead of carrying its contents. Entry lookups share one
 * process-wide cache, guarded by a mutex and checked against the entry file's stamp.
 * url_for_history needs the running server that start puts in place.
 */
#include "transcript/media.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "ascii.hpp"
#include "json_util.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "transcript/history.hpp"

namespace vx::media {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Digits only; a number past 64 bits saturates (a range end that large means "to the end").
std::optional<std::uint64_t> parse_count(std::string_view s) {
    // Empty is no number rather than zero, so a range of just "-" is treated as malformed.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because v * 10 + d fits exactly when v is at most (max - d) /
        // 10. Once v is the maximum it stays there, while the remaining characters are still
        // checked to be digits.
        v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : v * 10 + d;
    }
    return v;
}

// The input an entry names, remembered while the entry file stays as it was: a media element
// asks again at every seek, and a long transcript's entry is megabytes of JSON.
class InputCache {
public:
    std::expected<std::string, Refusal> input_of(const fs::path& dir, const std::string& id) {
        const fs::path entry = transcript::entry_path(dir, id);
        // Taken before the entry is read. If the file changes in between, the newer content is
        // stored under the older stamp, and the next request sees a mismatch and reads again.
        auto stamp = transcript::stamp_of(entry);
        if (!stamp) return std::unexpected(Refusal{404, "no history entry " + id});
        const std::string key = platform::path_to_utf8(entry);
        {
            // Held for the lookup only, so that reading a large entry does not block other
            // requests. Two threads may then read the same entry, which costs time but gives the
            // same kind of result.
            std::lock_guard l(m_);
            if (auto it = known_.find(key); it != known_.end() && it->second.first == *stamp) return it->second.second;
        }
        auto e = transcript::read_entry(dir, id);
        if (!e) return std::unexpected(Refusal{404, e.error()});
        std::lock_guard l(m_);
        // Clearing everything loses no data: later lookups read their entries again.
        if (known_.size() > 1000) known_.clear();  // bounded: each open adds one
        known_[key] = {*stamp, e->input};
        return e->input;
    }

private:
    std::mutex m_;
    std::map<std::string, std::pair<std::string, std::string>> known_;  // entry path: stamp, input
};

InputCache& cache() {
    // The language guarantees that this runs once, even when the first requests come at the same
    // time.
    static auto* c = new InputCache();  // never destroyed: requests may come while the process ends
    return *c;
}

}  // namespace

std::string_view mime_type_for(const fs::path& p) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types = {{
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},
        {"wma", "audio/x-ms-wma"},
        {"webm", "video/webm"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mkv", "video/x-matroska"},
        {"avi", "video/x-msvideo"},
        {"ogv", "video/ogg"},
    }};
    // The extension comes with its dot, so ".MP3" becomes "MP3" and matches without regard to
    // case. A name without one stays empty and gets the generic type.
    std::string ext = platform::path_to_utf8(p.extension());
    if (!ext.empty()) ext.erase(0, 1);
    for (const auto& [e, mime] : types)
        if (equals_ascii_nocase(ext, e)) return mime;
    return "application/octet-stream";
}

std::expected<MediaFile, Refusal> resolve(const fs::path& history_dir, std::string_view id) {
    // The id comes from the request and is about to become a file name, so this check has to
    // precede the lookup.
    if (!transcript::is_valid_history_id(id)) return std::unexpected(Refusal{404, "not a history id"});
    auto input = cache().input_of(history_dir, std::string(id));
    if (!input) return std::unexpected(input.error());
    const fs::path path = platform::path_from_utf8(*input);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // status follows symbolic links, so a link counts as whatever it points to.
    if (ec || !fs::exists(status)) return std::unexpected(Refusal{404, "the input is gone: " + *input});
    // A FIFO or device would block the reader or never end.
    if (!fs::is_regular_file(status)) return std::unexpected(Refusal{403, "the input is not a file: " + *input});
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(Refusal{404, "the input cannot be read: " + *input});
    // answer_range works with the size measured here.
    return MediaFile{path, size, mime_type_for(path)};
}

// A header that is malformed, in another unit or asks for several ranges is ignored and the whole
// file sent, as HTTP permits. Only a well-formed range that selects no byte gets 416.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAnswer whole{200, 0, size, ""};
    if (!header) return whole;
    std::string_view h = trim(*header);
    constexpr std::string_view unit = "bytes=";
    if (h.size() < unit.size() || !equals_ascii_nocase(h.substr(0, unit.size()), unit)) return whole;
    h = trim(h.substr(unit.size()));
    if (h.find(',') != std::string_view::npos) return whole;
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
    const RangeAnswer unsatisfiable{416, 0, 0, "bytes */" + std::to_string(size)};
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {  // the last b bytes
        auto n = parse_count(b);
        if (!n) return whole;
        if (*n == 0 || size == 0) return unsatisfiable;
        // For a size of 1000, "bytes=-200" gives 800 to 999. The min keeps a longer suffix such as
        // 5000 from wrapping below zero and yields the whole file.
        first = size - std::min(*n, size);
        last = size - 1;
    } else {
        auto from = parse_count(a);
        if (!from) return whole;
        // An open end becomes the largest number and is cut to the file's last byte below.
        auto to = b.empty() ? std::optional(std::numeric_limits<std::uint64_t>::max()) : parse_count(b);
        if (!to || *to < *from) return whole;
        // This also catches an empty file, so size - 1 cannot wrap.
        if (*from >= size) return unsatisfiable;
        first = *from;
        last = std::min(*to, size - 1);
    }
    // Both ends are inclusive, hence the + 1: "bytes=500-" on 1000 bytes gives 500 to 999, a
    // length of 500.
    return RangeAnswer{206, first, last - first + 1,
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)};
}

namespace {

constexpr std::string_view kHistorySegment = "/history/";

// Compares in time that depends on the lengths only, so the answer's timing tells nothing of how
// much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b) {
    // The loop indexes both texts by the length of a, so they must be equally long.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string new_token() {
    // Two hex digits per byte make 48 characters, none of which needs escaping in a URL.
    std::array<unsigned char, 24> raw{};  // 192 bits
    platform::random_bytes(raw);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string token;
    for (unsigned char c : raw) {
        token += hex[c >> 4];
        token += hex[c & 15];
    }
    return token;
}

}  // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(fs::path history_dir,
                                                                            platform::ServerLimits limits) {
    // Built before the server because the callback keeps a plain pointer to it, and it stays at
    // this address when the unique_ptr is returned. answer uses only the folder and the token, so
    // a request that arrives before server_ is assigned can already be served.
    std::unique_ptr<MediaServer> self(new MediaServer(std::move(history_dir), new_token()));
    auto server = platform::LoopbackServer::start(
        [s = self.get()](const platform::LoopbackRequest& r) { return s->answer(r); }, limits);
    if (!server) return std::unexpected(server.error());
    self->server_ = std::move(*server);
    return self;
}

std::string MediaServer::url_for_history(std::string_view id) const {
    // The id goes in unescaped, which suits valid ids: their characters all stand for themselves
    // in a URL.
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + token_ + std::string(kHistorySegment) +
           std::string(id);
}

platform::LoopbackReply MediaServer::answer(const platform::LoopbackRequest& request) const {
    const platform::LoopbackReply not_found{404, {}, std::nullopt};
    std::string_view target = request.target;
    // Query and fragment are cut off; without either, npos keeps the whole target.
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with('/')) return not_found;
    target.remove_prefix(1);
    const auto slash = target.find('/');
    if (slash == std::string_view::npos || !same_secret(target.substr(0, slash), token_)) return not_found;
    // The slash stays, as kHistorySegment begins with one: "/token/history/abc" shrinks to
    // "token/history/abc", then "/history/abc", and leaves "abc" as the id.
    target.remove_prefix(slash);
    if (!target.starts_with(kHistorySegment)) return not_found;
    auto file = resolve(history_dir_, target.substr(kHistorySegment.size()));
    if (!file) return platform::LoopbackReply{file.error().status, {}, std::nullopt};
    const auto part = answer_range(request.range, file->size);
    // No body here, but the header tells the client the real size so that it can ask again.
    if (part.status == 416) return platform::LoopbackReply{416, {{"Content-Range", part.content_range}}, std::nullopt};
    // Accept-Ranges goes out with full replies too, which is how a player learns that it may seek.
    platform::LoopbackReply reply{part.status,
                                  {{"Content-Type", std::string(file->mime)}, {"Accept-Ranges", "bytes"}},
                                  platform::FileSlice{file->path, part.first, part.length}};
    // Only a partial reply carries this header; for a full one content_range is empty.
    if (part.status == 206) reply.headers.emplace_back("Content-Range", part.content_range);
    return reply;
}

}  // namespace vx::media
