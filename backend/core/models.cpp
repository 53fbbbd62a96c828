/*
 * Reports on, downloads, adds and deletes the speech model files in the per-user models folder. A
 * download writes to a locked `.part` file beside the final name, and Download carries the state
 * of that transfer: bytes held, running digest and size limit. download_model() drives it in a
 * fixed order, prepare(), fetch(), verify(), then the rename, so a file under its final name has
 * passed the checks. add_model() follows the same copy-then-rename path for a local file, after
 * checking its header. Errors travel back as text, and progress goes out as events holding a
 * percentage.
 */
#include "models.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>

#include "environment.hpp"
#include "contract.hpp"
#include "json_util.hpp"
#include "platform/paths.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/sha1.hpp"

namespace vx {

void to_json(ojson& j, const CatalogueEntry& e) {
    j = ojson::object();
    j["name"] = e.name;
    j["file"] = e.file;
    j["size_mb"] = e.size_mb;
    j["sha1"] = e.sha1;
    j["english_only"] = e.english_only;
    j["quantized"] = e.quantized;
    j["installed"] = e.installed;
    // An absent value is written as null, so the key is there for every entry.
    j["path"] = e.path ? ojson(*e.path) : ojson(nullptr);
    j["downloaded"] = e.downloaded;
    j["found_in"] = e.found_in ? ojson(*e.found_in) : ojson(nullptr);
    j["kind"] = e.kind;
}

namespace {

// Progress events are at least 4 MiB of new data apart, which keeps a fast transfer from flooding
// the page with them.
constexpr std::uint64_t kProgressStep = 4u << 20;
constexpr std::size_t kBufferSize = 65536;
// Every ggml model file begins with the little-endian 32-bit number 0x67676d6c.
constexpr std::array<char, 4> kGgmlMagic = {'l', 'm', 'g', 'g'};

std::string model_file(std::string_view name) { return "ggml-" + std::string(name) + ".bin"; }

// The most a published model's body may bring. Published sizes are rounded (large-v3-turbo is
// listed as 1536 MiB and is 1549 MiB), so only a body well past the size is known to be wrong.
std::uint64_t body_limit(const PublishedModel& published) {
    // A quarter more than the listed size plus 1 MiB, so small sizes get some slack too. For 1536
    // this gives 1536 + 384 + 1 = 1921 MiB.
    const std::uint64_t mib = published.size_mb + published.size_mb / 4 + 1;
    return mib << 20;
}

// A name counts as quantized when some "-q" is followed at once by a digit, as in "small-q5_1".
// The search goes on after a "-q" without one, so an earlier chance match does not hide a later
// real one.
bool is_quantized(std::string_view name) {
    for (auto at = name.find("-q"); at != std::string_view::npos; at = name.find("-q", at + 1))
        if (at + 2 < name.size() && name[at + 2] >= '0' && name[at + 2] <= '9') return true;
    return false;
}

// One download of one model file into its locked .part file.
class Download {
public:
    // The app, the locked file and the stop flag are held by reference and must outlive this
    // object. `published` is null for a model outside the catalogue; such a download has no size
    // limit, no digest check and no resuming.
    Download(AppHandle& app, platform::LockedFile& part, std::string file, const PublishedModel* published,
             const std::atomic<bool>& stop)
        : app_(app), part_(part), file_(std::move(file)), published_(published), stop_(stop) {}

    enum class Outcome { done, start_over, failed };

    // Keeps the bytes of an earlier attempt of a published model (they are hashed now so that the
    // digest covers the whole file); anything else starts from nothing.
    std::optional<std::string> prepare() {
        auto size = part_.size();
        if (!size) return size.error();
        // Without a published digest nothing could prove that old bytes and new ones belong to the
        // same file, so those old bytes are dropped.
        if (!published_ || *size == 0) return start_over();
        std::vector<char> buf(kBufferSize);
        for (std::uint64_t at = 0; at < *size;) {
            if (stop_.load()) return std::string("Download cancelled");
            auto got = part_.read_at(at, buf);
            if (!got) return got.error();
            if (*got == 0) break;
            hasher_.update(std::span<const char>(buf.data(), *got));
            at += *got;
        }
        // From here the file, the digest and held_ describe the same bytes; the range request and
        // every later write rely on that.
        held_ = *size;
        if (auto e = part_.seek_end(); !e) return e.error();
        return std::nullopt;
    }

    // File, digest and count are reset together. Leaving one behind would make the digest cover
    // bytes that are no longer in the file, or make the next request ask for a range.
    std::optional<std::string> start_over() {
        if (auto t = part_.truncate(); !t) return t.error();
        hasher_.reset();
        held_ = 0;
        return std::nullopt;
    }

    bool resuming() const { return held_ > 0; }
    // The server sent more than the model can be: what it sent is not worth keeping.
    bool oversized() const { return oversized_; }

    Outcome fetch(std::string& error) {
        // Read once, because the head handler may call start_over(), which sets held_ to 0, while
        // the error handling below still needs to know that a range was asked for.
        const bool resume = resuming();
        std::optional<std::uint64_t> total;
        std::uint64_t written = held_, last_reported = held_;
        bool start_over_wanted = false;

        // With no known total, or a total of 0, the percentage stays 0. Otherwise 50 of 200 bytes
        // gives 25.
        auto report = [&](std::uint64_t count) {
            const double pct = total && *total ? static_cast<double>(count) / static_cast<double>(*total) * 100.0 : 0.0;
            app_.emit(contract::kEventModelProgress, float_json(static_cast<float>(pct)));
            last_reported = count;
        };

        platform::HttpRequest req;
        req.url = model_url(app_.model_base_url(), published_, file_);
        req.buffer_size = static_cast<long>(kBufferSize);
        req.stall_timeout = app_.stall_limit();
        // A stall limit shorter than the usual connect limit shortens the connect phase as well.
        req.connect_timeout = std::min(platform::kConnectLimit, app_.stall_limit());
        req.min_rate = app_.min_rate();
        req.cancel = &stop_;
        // Byte positions count from 0, so with 1000 bytes held the request starts at byte 1000,
        // the first one missing.
        if (resume) req.headers = {"Range: bytes=" + std::to_string(held_) + "-"};
        req.on_head = [&](const platform::HttpHead& head) -> std::optional<std::string> {
            const auto length = platform::parse_content_length(head.header("content-length"));
            if (!resume) {
                // The length may be missing; then there is no percentage and no length check at
                // the end, and verify() alone judges the file.
                total = length;
                return std::nullopt;
            }
            if (head.status == 206) {
                // Only the rest of this very file may be appended.
                auto range = platform::parse_content_range(head.header("content-range"));
                if (range && range->first == held_) {
                    // The total is that of the whole file, not of this answer. When the range does
                    // not name it, 1000 held bytes and a length of 500 make 1500.
                    total = range->total ? range->total : length ? std::optional(held_ + *length) : std::nullopt;
                    if (total) report(held_);
                    return std::nullopt;
                }
            } else if (head.status == 200) {
                // A 200 means the server ignored the range and is sending the whole file. The old
                // bytes go before the first new one arrives, so no second request is needed.
                if (auto e = start_over()) return e;
                written = last_reported = 0;
                total = length;
                return std::nullopt;
            }
            // Reached by a 206 that starts elsewhere and by other statuses. The text ends this
            // request, and the flag makes fetch() ask for a fresh start instead of showing it as
            // an error.
            start_over_wanted = true;
            return std::string("the server did not resume");
        };
        req.on_data = [&](std::span<const char> piece) -> std::optional<std::string> {
            // An endless body would otherwise fill the disk.
            if (published_ && written + piece.size() > body_limit(*published_)) {
                oversized_ = true;
                return "The server sent more than the " + std::to_string(published_->size_mb) + " MiB of " + file_;
            }
            if (auto w = part_.write_all(piece); !w) return w.error();
            // Hashed only after the write succeeded, in the order of the file, so the digest
            // matches what is on disk.
            if (published_) hasher_.update(piece);
            written += piece.size();
            if (written - last_reported >= kProgressStep) report(written);
            return std::nullopt;
        };

        auto got = platform::http_get(req);
        if (!got) {
            const auto& e = got.error();
            // A refused range (416) or any other answer to it: the whole file once more.
            if (start_over_wanted || (resume && e.kind == platform::HttpFailure::request && e.status >= 300))
                return Outcome::start_over;
            // The handler's texts are complete messages already and get no prefix.
            switch (e.kind) {
            case platform::HttpFailure::cancelled: error = "Download cancelled"; break;
            case platform::HttpFailure::stalled: error = "Download stalled: " + e.text; break;
            case platform::HttpFailure::too_slow: error = "Download too slow: " + e.text; break;
            case platform::HttpFailure::handler: error = e.text; break;
            case platform::HttpFailure::request: error = e.after_head ? e.text : "Download failed: " + e.text; break;
            }
            return Outcome::failed;
        }
        // A body that stops short of (or runs past) its announced length is not a model file.
        if (total && *total != written) {
            error = "The download ended after " + std::to_string(written) + " of " + std::to_string(*total) + " bytes";
            return Outcome::failed;
        }
        return Outcome::done;
    }

    // The checks that decide whether the bytes are the model: a file that fails them is known bad.
    std::optional<std::string> verify(bool& known_bad) {
        // Flushed before the caller renames it, so that the final name is not given to data still
        // waiting to be written.
        if (auto s = part_.sync(); !s) return s.error();
        std::array<char, 4> head{};
        auto got = part_.read_at(0, head);
        if (!got) return got.error();
        // Set before the content checks, so that either early return leaves it true. A failed
        // flush or read above leaves it alone, since that says nothing against the bytes.
        known_bad = true;
        // A file of fewer than four bytes fails here too, by its count.
        if (*got != head.size() || head != kGgmlMagic) return std::string("The server did not send a model file");
        if (published_ && hasher_.finish_hex() != published_->sha1) return "Checksum mismatch for " + file_;
        known_bad = false;
        return std::nullopt;
    }

private:
    AppHandle& app_;
    platform::LockedFile& part_;
    std::string file_;
    const PublishedModel* published_;
    const std::atomic<bool>& stop_;
    platform::Sha1 hasher_;
    std::uint64_t held_ = 0;
    bool oversized_ = false;
};

}  // namespace

// A file that cannot be opened or is shorter than four bytes gives false, as the read fails.
bool looks_like_model(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::array<char, 4> head{};
    return in.read(head.data(), head.size()) && head == kGgmlMagic;
}

std::expected<std::vector<CatalogueEntry>, std::string> list_catalogue(AppHandle& app) {
    const auto found = scan_models(app);
    const fs::path user_dir = user_models_dir(app);
    std::vector<CatalogueEntry> out;
    for (const auto& p : app.catalogue()) {
        // Filled by position, so the order must follow the fields of CatalogueEntry. The entry
        // starts as not installed, and the block below changes that when the scan found its file.
        CatalogueEntry e{p.name,
                         model_file(p.name),
                         p.size_mb,
                         p.sha1,
                         p.name.find(".en") != std::string::npos,
                         is_quantized(p.name),
                         false,
                         std::nullopt,
                         false,
                         std::nullopt,
                         p.kind};
        if (auto it = std::ranges::find(found, e.file, &FoundModel::name); it != found.end()) {
            const fs::path dir = it->path.parent_path();
            e.installed = true;
            e.path = platform::path_to_utf8(it->path);
            // Only a file directly in the user folder counts as downloaded. One in the models
            // folder of the whisper tree is labelled "whisper.cpp", and whatever is left is
            // "resources".
            e.downloaded = dir == user_dir;
            e.found_in = e.downloaded ? "user" : dir == whisper_root() / "models" ? "whisper.cpp" : "resources";
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::expected<std::string, std::string> download_model(AppHandle& app, std::string name) {
    // Checked before the name becomes part of a path.
    if (!is_valid_model_name(name)) return std::unexpected("Invalid model name: \"" + name + "\"");
    const std::string file = model_file(name);
    // A file that is not a model (an error page saved by an older version) is fetched again.
    if (auto existing = find_model(app, file); existing && looks_like_model(*existing)) {
        app.emit(contract::kEventModelProgress, float_json(100.0f));
        return platform::path_to_utf8(*existing);
    }
    const fs::path dir = user_models_dir(app);
    const fs::path final_path = dir / file;
    const fs::path part_path = dir / (file + ".part");

    // The lock keeps two downloads of the same model from writing into one file, and is held until
    // this function returns, across the rename or the removal.
    auto part = platform::LockedFile::open(part_path);
    if (!part) {
        if (part.error().busy) return std::unexpected(file + " is already being downloaded");
        return std::unexpected(part.error().text);
    }
    auto stop = app.downloads().begin();
    // Takes the flag out of the register on every way out. It is declared after `stop` and so is
    // destroyed before it, while the flag still exists.
    struct Unregister {
        AppHandle& app;
        StopFlags::Flag& flag;
        ~Unregister() { app.downloads().end(flag); }
    } unregister{app, stop};

    Download d(app, *part, file, find_published(app.catalogue(), name), *stop);
    std::string error;
    bool known_bad = false;
    auto fail = [&](std::string text) {
        error = std::move(text);
        return false;
    };
    auto run = [&]() -> bool {
        if (auto e = d.prepare()) return fail(*e);
        auto outcome = d.fetch(error);
        // One retry is enough: start_over() leaves held_ at 0, so the second fetch() sends no
        // range and cannot ask for another start.
        if (outcome == Download::Outcome::start_over) {
            if (auto e = d.start_over()) return fail(*e);
            outcome = d.fetch(error);
        }
        if (outcome != Download::Outcome::done) {
            // fetch() has already filled `error`; only a body past the limit marks the kept bytes
            // as worthless.
            known_bad = d.oversized();
            return false;
        }
        if (auto e = d.verify(known_bad)) return fail(*e);
        // verify() has cleared known_bad by now, so a failed rename keeps the complete `.part`
        // file for the next attempt.
        if (auto moved = platform::rename_replace(part_path, final_path); !moved) return fail(moved.error());
        return true;
    };
    if (!run()) {
        // Bytes that may be resumed stay; a known bad or empty file does not.
        auto size = part->size();
        if (known_bad || (size && *size == 0)) (void)platform::remove_file(part_path);
        return std::unexpected(error);
    }
    // The last step reported may lie up to 4 MiB short of the end, or at 0 when no total was
    // known.
    app.emit(contract::kEventModelProgress, float_json(100.0f));
    return platform::path_to_utf8(final_path);
}

// Works through the flags that download_model() registers; prepare() polls its flag while hashing,
// and fetch() hands it to the HTTP request.
std::expected<bool, std::string> cancel_download(AppHandle& app) { return app.downloads().stop_all(); }

namespace {

// The engine's header after the magic: eleven little-endian 32-bit numbers. Published whisper
// models have these shapes; anything else the engine would refuse or crash on.
bool is_whisper_header(const std::array<std::int32_t, 11>& h) {
    // The names are bound by position, so their order is the order of the numbers in the file.
    const auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head, text_layer,
                n_mels, ftype] = h;
    const auto layers = [](std::int32_t n) { return n >= 1 && n <= 64; };
    // Widths must be multiples of 64: 384 and 1280 pass, 400 does not.
    const auto width = [](std::int32_t n) { return n >= 64 && n <= 4096 && n % 64 == 0; };
    return n_vocab >= 51864 && n_vocab <= 51866 && audio_ctx == 1500 && text_ctx == 448 && width(audio_state) &&
           width(text_state) && audio_head >= 1 && audio_head <= 64 && text_head >= 1 && text_head <= 64 &&
           layers(audio_layer) && layers(text_layer) && (n_mels == 80 || n_mels == 128) && ftype >= 0 &&
           ftype % 1000 <= 40;
}

}  // namespace

std::string added_model_name(const std::string& path) {
    std::string stem = platform::path_to_utf8(platform::path_from_utf8(path).filename());
    // Ending and prefix come off first, so that model_file() does not double them: "ggml-base.bin"
    // becomes "base" and then "ggml-base.bin" again.
    if (stem.ends_with(".bin")) stem.resize(stem.size() - 4);
    if (stem.starts_with("ggml-")) stem.erase(0, 5);
    // Tested byte by byte, so a refused character of several bytes in UTF-8 leaves several dashes.
    for (char& c : stem)
        if (!is_valid_model_name(std::string(1, c))) c = '-';
    while (stem.find("..") != std::string::npos)
        stem.replace(stem.find(".."), 2, "-");
    // A file called just ".bin" has nothing left here and becomes "ggml-model.bin".
    if (stem.empty()) stem = "model";
    return model_file(stem);
}

std::expected<ojson, std::string> add_model(AppHandle& app, std::string path) {
    const fs::path from = platform::path_from_utf8(path);
    const std::string shown = platform::path_to_utf8(from.filename());
    std::error_code ec;
    // A NUL inside the path would cut it short for the system calls, so it is refused before the
    // file system is asked.
    if (path.empty() || path.find('\0') != std::string::npos || !fs::exists(from, ec))
        return std::unexpected("File not found: " + path);
    if (!fs::is_regular_file(from, ec)) return std::unexpected(shown + " is not a regular file");
    std::ifstream in(from, std::ios::binary);
    std::array<char, 4> magic{};
    std::array<std::int32_t, 11> header{};
    if (!in.read(magic.data(), magic.size()) || magic != kGgmlMagic)
        return std::unexpected(shown + " is not a ggml model file");
    // Follows the magic directly in the stream. The bytes go straight into host integers, which
    // fits a little-endian machine.
    if (!in.read(reinterpret_cast<char*>(header.data()), sizeof header) || !is_whisper_header(header))
        return std::unexpected(shown + " is not a whisper.cpp speech model");
    in.close();
    const std::string file = added_model_name(path);
    // An existing name is refused wherever find_model() finds it, not only in the user folder, so
    // adding never replaces a model.
    if (is_vad_model_file(file) || find_model(app, file))
        return std::unexpected("A model named " + file + " is already installed");
    const fs::path dir = user_models_dir(app);
    const fs::path target = dir / platform::path_from_utf8(file);
    const fs::path part = dir / platform::path_from_utf8(file + ".part");
    // Copied beside its name and renamed over it, so that a half copy never passes for a model.
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        (void)platform::remove_file(part);
        return std::unexpected("Cannot copy " + shown + ": " + ec.message());
    }
    if (auto moved = platform::rename_replace(part, target); !moved) {
        (void)platform::remove_file(part);
        return std::unexpected("Cannot copy " + shown + ": " + moved.error());
    }
    // The model is in place by now, so a failure to read its size gives 0 rather than an error.
    // The shift rounds down to whole MiB.
    const auto size = fs::file_size(target, ec);
    return ojson{{"file", file}, {"path", platform::path_to_utf8(target)}, {"size_mb", ec ? 0 : size >> 20}};
}

std::expected<void, std::string> delete_model(AppHandle& app, std::string file) {
    const std::string refused = "Only downloaded models can be deleted.";
    // The explicit length of 3 brings the NUL into the set. With separators and ".." refused, the
    // name cannot lead out of the user folder.
    if (file.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || file.find("..") != std::string::npos ||
        !is_model_file_name(file))
        return std::unexpected(refused);
    const fs::path path = user_models_dir(app) / platform::path_from_utf8(file);
    std::error_code ec;
    // Looks at the entry itself and not at what a link points to, so a link whose target is gone
    // still counts as present.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        // A model found elsewhere is installed but not deletable; the two messages keep that apart
        // from a name that is found nowhere.
        if (find_model(app, file)) return std::unexpected(refused);
        return std::unexpected(file + " is not installed");
    }
    if (auto removed = platform::remove_file(path); !removed) return std::unexpected(removed.error());
    return {};
}

}  // namespace vx
