/*
 * Locates what a transcription needs on this machine (engine builds, ffmpeg, model files, an
 * NVIDIA GPU) and downloads a model that is absent. Lookups go through an ordered list of places
 * and take the first hit, with files shipped in the resource directory ahead of those under the
 * user's own directories. Nothing is cached, so each call sees the disk as it is then. A download
 * is written into the directory that the model lookups also search, so it is found there once it
 * has its final name.
 */
#include "environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "json_util.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace vx {

void to_json(ojson& j, const ModelEntry& m) {
    j = ojson::object();
    j["file"] = m.file;
    j["label"] = m.label;
    j["size_mb"] = m.size_mb;
}

void to_json(ojson& j, const EnvInfo& e) {
    j = ojson::object();
    j["gpu"] = e.gpu;
    // A missing name is written as null, so the key is present either way.
    j["gpu_name"] = e.gpu_name ? ojson(*e.gpu_name) : ojson(nullptr);
    j["gpu_engine"] = e.gpu_engine;
    j["cpu_engine"] = e.cpu_engine;
    j["ffmpeg"] = e.ffmpeg;
    j["models"] = e.models;
}

namespace {

constexpr const char* kEngineName = "whisper-cli";
// 4 << 20 is 4,194,304 bytes, so a download reports about once per 4 MiB instead of once per
// network read.
constexpr std::uint64_t kProgressStep = 4u << 20;

// Without a line feed, find() gives npos and substr() takes the whole text, so a single
// unterminated line works too.
std::string first_line(std::string_view out) {
    auto line = out.substr(0, out.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// The order of the candidates is their priority. Empty ones are skipped, so callers can pass a
// place that does not exist in this setup.
std::optional<fs::path> first_present(std::initializer_list<std::optional<fs::path>> candidates) {
    for (const auto& c : candidates)
        if (c && present(*c)) return c;
    return std::nullopt;
}

// A name that could step out of the models directory is refused rather than joined; so is a NUL,
// which the system would take as the end of the path and so name another file.
bool is_plain_file_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it. Any ".." is refused, even inside a name such as "a..b".
    return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

// Nine is the five bytes of "ggml-" plus the four of ".bin", the same nine that list_models()
// takes off to get the label.
bool is_model_file_name(std::string_view name) {
    return name.size() >= 9 && name.starts_with("ggml-") && name.ends_with(".bin") &&
           name.find("for-tests") == std::string_view::npos;
}

}  // namespace

// ---- directories ----

fs::path whisper_root() {
    fs::path home;
    // An override that is not UTF-8 is passed over, because paths below this root can go back to
    // the page as JSON text, for example from download_model().
    if (auto v = platform::get_env("VOXTRELL_HOME"); v && is_valid_utf8(*v)) home = *v;
    else if (auto h = platform::home_dir()) home = *h / "Voxtrell";
    else home = "/Voxtrell";  // like a drive-root default: only an administrator can create it
    return home / "whisper.cpp";
}

// Creates the directory as a side effect, so even listing or looking up models makes it exist.
fs::path user_models_dir(const AppHandle& app) {
    auto data = app.data_dir();
    fs::path dir = (data ? *data : platform::temp_dir()) / "models";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows up when the directory is written to
    return dir;
}

// The order is the precedence: shipped, then downloaded, then the whisper.cpp checkout.
// find_model() and list_models() both take the first directory that has a name, so they must share
// this list.
std::vector<fs::path> model_dirs(const AppHandle& app) {
    std::vector<fs::path> dirs;
    if (auto res = app.resource_dir()) dirs.push_back(*res / "resources" / "models");
    dirs.push_back(user_models_dir(app));
    dirs.push_back(whisper_root() / "models");
    return dirs;
}

// Follows symbolic links, so a dangling link counts as absent, while a directory counts as
// present. A status error such as a denied permission gives false instead of throwing.
bool present(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// ---- probes ----

std::optional<std::string> query_gpu_name() {
    auto run = platform::run_capture("nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"});
    // A tool that cannot be started and one that reports failure both mean no usable GPU.
    if (!run || run->exit_code != 0) return std::nullopt;
    // With several GPUs the tool prints one per line, and the first stands for all. Decoding comes
    // before trimming, so the trim works on valid UTF-8.
    std::string name = trim_unicode(utf8_lossy(first_line(run->out)));
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<fs::path> find_engine(const AppHandle& app, bool gpu) {
    std::optional<fs::path> shipped;
    // Without a resource directory this stays empty and first_present() moves on to the local
    // build.
    if (auto res = app.resource_dir()) shipped = *res / "resources" / "engine" / (gpu ? "gpu" : "cpu") / kEngineName;
    return first_present({shipped, whisper_root() / (gpu ? "build" : "build-cpu") / "bin" / kEngineName});
}

std::optional<fs::path> find_ffmpeg(const AppHandle& app) {
    if (auto res = app.resource_dir())
        if (auto shipped = *res / "resources" / "ffmpeg" / "ffmpeg"; present(shipped)) return shipped;
    if (auto on_path = platform::find_on_path("ffmpeg"); on_path && present(*on_path)) return on_path;
    return std::nullopt;
}

std::vector<ModelEntry> list_models(const AppHandle& app) {
    std::vector<ModelEntry> models;
    // Names already listed. The first directory wins, so the size shown belongs to the file
    // find_model() would pick.
    std::set<std::string> taken;
    for (const auto& dir : model_dirs(app)) {
        // Replacement characters never absorb ASCII, so the raw name passes exactly when its text does.
        auto entries = platform::list_directory(dir, is_model_file_name);
        if (!entries) continue;
        for (const auto& e : *entries) {
            std::string name = utf8_lossy(e.name);
            if (!taken.insert(name).second) continue;
            // For "ggml-base.bin", 13 bytes long, this takes 4 bytes from offset 5: "base". It
            // must run before the name is moved away below.
            std::string label = name.substr(5, name.size() - 9);
            // The shift rounds down to whole MiB: 150,000,000 bytes become 143, and a file under 1
            // MiB shows 0.
            models.push_back({std::move(name), std::move(label), e.size >> 20});
        }
    }
    // Being stable, the sort leaves models of equal size in directory order.
    std::ranges::stable_sort(models, {}, &ModelEntry::size_mb);
    return models;
}

std::optional<fs::path> find_model(const AppHandle& app, const std::string& file_name) {
    // Checked before joining, since joining an absolute path would replace the directory
    // altogether.
    if (!is_plain_file_name(file_name)) return std::nullopt;
    for (const auto& dir : model_dirs(app))
        if (auto p = dir / file_name; present(p)) return p;
    return std::nullopt;
}

// ---- commands ----

std::expected<EnvInfo, std::string> detect_env(AppHandle& app) {
    // Every probe that finds nothing just leaves its field false or empty, so this returns no
    // error of its own.
    EnvInfo info;
    info.gpu_name = query_gpu_name();
    info.gpu = info.gpu_name.has_value();
    info.gpu_engine = find_engine(app, true).has_value();
    info.cpu_engine = find_engine(app, false).has_value();
    info.models = list_models(app);
    info.ffmpeg = find_ffmpeg(app).has_value();
    return info;
}

std::expected<std::string, std::string> download_model(AppHandle& app, std::string name) {
    if (!is_plain_file_name(name)) return std::unexpected("Invalid model name: \"" + name + "\"");
    // The caller passes the bare name: "base" becomes "ggml-base.bin".
    const std::string file = "ggml-" + name + ".bin";
    if (auto existing = find_model(app, file)) {
        // A copy in any of the model directories will do. The page still gets its 100 percent, as
        // after a real download.
        app.emit("model-progress", float_json(100.0f));
        return existing->string();
    }
    const fs::path dir = user_models_dir(app);
    const fs::path final_path = dir / file;
    // The suffix keeps an unfinished download out of list_models(), which wants names ending in
    // ".bin". Sharing the directory lets the last step be a plain rename.
    const fs::path part_path = dir / (file + ".part");

    // Filled by on_head; on_data and the final close dereference it unchecked and so depend on the
    // head having come first.
    std::optional<platform::OutputFile> out;
    std::optional<std::uint64_t> declared;
    std::uint64_t written = 0, last_reported = 0;

    platform::HttpRequest req;
    req.url = app.model_base_url() + file;
    req.buffer_size = 65536;
    // The .part file is only touched once a response has started: a refused request leaves nothing.
    req.on_head = [&](const platform::HttpHead& head) -> std::optional<std::string> {
        // Without a usable length, the percentage stays at 0 and the length check after the
        // transfer is skipped.
        declared = platform::parse_content_length(head.header("content-length"));
        auto created = platform::OutputFile::create(part_path);
        if (!created) return created.error();
        out.emplace(std::move(*created));
        return std::nullopt;
    };
    req.on_data = [&](std::span<const char> piece) -> std::optional<std::string> {
        if (auto w = out->write_all(piece); !w) return w.error();
        written += piece.size();
        if (written - last_reported >= kProgressStep) {
            const std::uint64_t total = declared.value_or(0);
            // With 8 MiB of 32 MiB written this gives 25. A total of 0 stands for unknown and must
            // not be divided by.
            const double pct = total ? static_cast<double>(written) / static_cast<double>(total) * 100.0 : 0.0;
            app.emit("model-progress", float_json(static_cast<float>(pct)));
            last_reported = written;
        }
        return std::nullopt;
    };

    auto got = platform::http_get(req);
    if (!got) {
        // Only a failure before the response head gets the prefix; a later one is passed on in its
        // own words.
        if (!got.error().after_head) return std::unexpected("Download failed: " + got.error().text);
        return std::unexpected(got.error().text);
    }
    // A body that stops short of (or runs past) its announced length is not a model file.
    if (declared && *declared != written)
        return std::unexpected("The download ended after " + std::to_string(written) + " of " +
                               std::to_string(*declared) + " bytes");
    // Synced before the rename, so the final name does not appear ahead of the data it stands for.
    if (auto done = out->sync_and_close(); !done) return std::unexpected(done.error());
    if (auto moved = platform::rename_replace(part_path, final_path); !moved) return std::unexpected(moved.error());
    app.emit("model-progress", float_json(100.0f));
    return final_path.string();
}

}  // namespace vx
