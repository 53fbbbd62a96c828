#include "environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "json_util.hpp"
#include "platform/files.hpp"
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
    j["gpu_name"] = e.gpu_name ? ojson(*e.gpu_name) : ojson(nullptr);
    j["gpu_engine"] = e.gpu_engine;
    j["cpu_engine"] = e.cpu_engine;
    j["ffmpeg"] = e.ffmpeg;
    j["models"] = e.models;
}

namespace {

std::string first_line(std::string_view out) {
    auto line = out.substr(0, out.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

std::optional<fs::path> first_present(std::initializer_list<std::optional<fs::path>> candidates) {
    for (const auto& c : candidates)
        if (c && present(*c)) return c;
    return std::nullopt;
}

// A name that could step out of the models directory is refused rather than joined; so is a NUL,
// which the system would take as the end of the path and so name another file.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

}  // namespace

bool is_model_file_name(std::string_view name) {
    // whisper.cpp trees carry small "for-tests" models that hold no usable speech model.
    return name.size() >= 9 && name.starts_with("ggml-") && name.ends_with(".bin") &&
           name.find("for-tests") == std::string_view::npos;
}

// ---- directories ----

fs::path whisper_root() {
    fs::path home;
    if (auto v = platform::get_env("VOXTRELL_HOME"); v && is_valid_utf8(*v)) home = platform::path_from_utf8(*v);
    else home = platform::default_app_home();
    return home / "whisper.cpp";
}

fs::path user_models_dir(const AppHandle& app) {
    auto data = app.data_dir();
    fs::path dir = (data ? *data : platform::temp_dir()) / "models";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows up when the directory is written to
    return dir;
}

std::vector<fs::path> model_dirs(const AppHandle& app) {
    std::vector<fs::path> dirs;
    if (auto res = app.resource_dir()) dirs.push_back(*res / "resources" / "models");
    dirs.push_back(user_models_dir(app));
    dirs.push_back(whisper_root() / "models");
    return dirs;
}

bool present(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// ---- probes ----

std::optional<std::string> query_gpu_name(std::chrono::milliseconds limit) {
    auto run = platform::run_capture("nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"}, limit);
    if (!run || run->exit_code != 0) return std::nullopt;
    std::string name = trim_unicode(utf8_lossy(first_line(run->out)));
    if (name.empty()) return std::nullopt;
    return name;
}

fs::path engine_file_name() { return platform::program_file_name("whisper-cli"); }

std::optional<fs::path> find_engine(const AppHandle& app, bool gpu) {
    const fs::path engine = engine_file_name();
    std::optional<fs::path> shipped;
    if (auto res = app.resource_dir()) shipped = *res / "resources" / "engine" / (gpu ? "gpu" : "cpu") / engine;
    return first_present(
        {shipped, whisper_root() / (gpu ? "build" : "build-cpu") / platform::build_tree_bin_dir() / engine});
}

std::optional<fs::path> find_ffmpeg(const AppHandle& app) {
    if (auto res = app.resource_dir())
        if (auto shipped = *res / "resources" / "ffmpeg" / platform::program_file_name("ffmpeg"); present(shipped))
            return shipped;
    for (auto& candidate : platform::installed_program_candidates("ffmpeg"))
        if (present(candidate)) return candidate;
    return std::nullopt;
}

std::vector<FoundModel> scan_models(const AppHandle& app) {
    std::vector<FoundModel> found;
    std::set<std::string> taken;
    for (const auto& dir : model_dirs(app)) {
        // Replacement characters never absorb ASCII, so the raw name passes exactly when its text does.
        auto entries = platform::list_directory(dir, is_model_file_name);
        if (!entries) continue;
        for (const auto& e : *entries) {
            std::string name = utf8_lossy(e.name);
            if (!taken.insert(name).second) continue;
            found.push_back({std::move(name), dir / platform::path_from_utf8(e.name), e.size});
        }
    }
    return found;
}

std::vector<ModelEntry> list_models(const AppHandle& app) {
    std::vector<ModelEntry> models;
    for (auto& f : scan_models(app)) {
        std::string label = f.name.substr(5, f.name.size() - 9);
        models.push_back({std::move(f.name), std::move(label), f.size >> 20});
    }
    std::ranges::stable_sort(models, {}, &ModelEntry::size_mb);
    return models;
}

std::optional<fs::path> find_model(const AppHandle& app, const std::string& file_name) {
    if (!is_plain_file_name(file_name)) return std::nullopt;
    for (const auto& dir : model_dirs(app))
        if (auto p = dir / platform::path_from_utf8(file_name); present(p)) return p;
    return std::nullopt;
}

// ---- commands ----

std::expected<EnvInfo, std::string> detect_env(AppHandle& app) {
    EnvInfo info;
    info.gpu_name = query_gpu_name(app.probe_limit());
    info.gpu = info.gpu_name.has_value();
    info.gpu_engine = find_engine(app, true).has_value();
    info.cpu_engine = find_engine(app, false).has_value();
    info.models = list_models(app);
    info.ffmpeg = find_ffmpeg(app).has_value();
    return info;
}

}  // namespace vx
