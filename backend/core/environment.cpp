/*
 * Finds out what this machine can transcribe with (graphics devices, engine builds, ffmpeg, model
 * files) and turns the answer into JSON. Devices come from running two outside programs and
 * merging their lists; everything else comes from looking for files, shipped resources first. The
 * device found first steers which GPU build is looked for, and that build then decides which
 * device is paired with it, so the probe has to run before the engine search. Nothing is kept
 * between calls, so each answer reflects the disk and the devices at that moment. A probe that
 * fails yields an empty result instead of an error.
 */
#include "environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <system_error>

#include "catalogue.hpp"
#include "contract.hpp"
#include "json_util.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "transcription/gpu_check.hpp"

namespace vx {

void to_json(ojson& j, const ModelEntry& m) {
    j = ojson::object();
    j["file"] = m.file;
    j["label"] = m.label;
    j["size_mb"] = m.size_mb;
}

std::string_view gpu_api_name(GpuApi api) { return api == GpuApi::cuda ? "cuda" : "vulkan"; }

// The api and driver fields are left out of the JSON; they serve the matching of builds and checks
// on this side.
void to_json(ojson& j, const GpuDevice& d) {
    j = ojson::object();
    j["name"] = d.name;
    j["kind"] = d.kind;
}

void to_json(ojson& j, const EnvInfo& e) {
    j = ojson::object();
    j["gpu"] = e.gpu;
    // An empty optional is written as null, so the key is there whether or not a GPU was found.
    j["gpu_name"] = e.gpu_name ? ojson(*e.gpu_name) : ojson(nullptr);
    j["gpu_devices"] = e.gpu_devices;
    j["gpu_engine"] = e.gpu_engine;
    j["gpu_build"] = e.gpu_build ? ojson(gpu_api_name(*e.gpu_build)) : ojson(nullptr);
    j["cpu_engine"] = e.cpu_engine;
    j["ffmpeg"] = e.ffmpeg;
    j["models"] = e.models;
    j["gpu_check"] = e.gpu_check;
    j["cpu_threads"] = e.cpu_threads;
    j["vad"] = e.vad;
}

namespace {

constexpr const char* kEngineName = "whisper-cli";

std::string first_line(std::string_view out) {
    // Without a newline find() gives npos and substr() takes the whole text; a carriage return
    // left by a CRLF line end is dropped next.
    auto line = out.substr(0, out.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// The order of the candidates is their priority; an empty optional stands for a place that does
// not exist here and is skipped.
std::optional<fs::path> first_present(std::initializer_list<std::optional<fs::path>> candidates) {
    for (const auto& c : candidates)
        if (c && present(*c)) return c;
    return std::nullopt;
}

// A name that could step out of the models directory is refused rather than joined; so is a NUL,
// which the system would take as the end of the path and so name another file.
bool is_plain_file_name(std::string_view name) {
    // The length 3 is given because the literal holds a NUL, where a view made from the bare
    // literal would end. The ".." test also refuses harmless names such as "a..b".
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
    // A value that is not valid UTF-8 is treated as if the variable were not set.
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

// The order matters: scan_models and find_model both let the first directory holding a name win,
// so a shipped model hides a user's file of the same name.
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
    // Only existence is asked, so a directory passes as well as a file.
    return !ec && fs::exists(st);
}

// ---- probes ----

std::optional<std::string> query_gpu_name(std::chrono::milliseconds limit) {
    auto run = platform::run_capture("nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"}, limit);
    if (!run || run->exit_code != 0) return std::nullopt;
    // Only the first card listed is used. utf8_lossy has to run before trim_unicode, which needs
    // valid UTF-8.
    std::string name = trim_unicode(utf8_lossy(first_line(run->out)));
    if (name.empty()) return std::nullopt;
    return name;
}

fs::path engine_file_name() { return platform::program_file_name(kEngineName); }

std::vector<GpuDevice> parse_vulkan_summary(std::string_view out) {
    // Doubles as a filter: a device whose type is not listed here, such as a CPU, is dropped
    // below.
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "discrete"},
        {"PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU", "integrated"},
        {"PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU", "virtual"},
    };
    struct Section {
        std::string type, name, driver_name, driver_info, driver_version;
    };
    std::vector<Section> sections;
    bool in_devices = false;
    while (!out.empty()) {
        const auto nl = out.find('\n');
        std::string line = trim_unicode(utf8_lossy(out.substr(0, nl)));
        // On a last line without a newline the whole rest is removed, which ends the loop.
        out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
        // Lines before this heading are ignored, so text printed earlier cannot be taken for a
        // device or its properties.
        if (line == "Devices:") in_devices = true;
        if (!in_devices) continue;
        // "GPU0:" opens a device; "key = value" lines describe the open one.
        if (line.starts_with("GPU") && line.ends_with(':')) {
            sections.emplace_back();
            continue;
        }
        // The split is at the first '=', so a value may itself contain one.
        const auto eq = line.find('=');
        if (sections.empty() || eq == std::string::npos) continue;
        const std::string key = trim_unicode(line.substr(0, eq));
        std::string value = trim_unicode(line.substr(eq + 1));
        Section& s = sections.back();
        if (key == "deviceType") s.type = std::move(value);
        else if (key == "deviceName") s.name = std::move(value);
        else if (key == "driverName") s.driver_name = std::move(value);
        else if (key == "driverInfo") s.driver_info = std::move(value);
        else if (key == "driverVersion") s.driver_version = std::move(value);
    }
    std::vector<GpuDevice> devices;
    for (auto& s : sections) {
        const auto kind = std::ranges::find(kKinds, s.type, &std::pair<std::string_view, std::string_view>::first);
        // Mesa's llvmpipe is the processor drawing in software, whatever type a build reports.
        if (kind == std::end(kKinds) || s.name.empty() || s.driver_name == "llvmpipe") continue;
        // Devices are told apart by name alone: two identical cards become one entry.
        if (std::ranges::find(devices, s.name, &GpuDevice::name) != devices.end()) continue;
        // The version is added in brackets only when driverInfo says something else. Info "Mesa
        // 1.2" with version "1.2.0" gives "Mesa 1.2 (1.2.0)"; info and version both "1.2.0" give
        // just "1.2.0".
        std::string driver = s.driver_info.empty() || s.driver_info == s.driver_version
                                 ? s.driver_version
                                 : s.driver_info + " (" + s.driver_version + ")";
        devices.push_back({std::move(s.name), std::string(kind->second), GpuApi::vulkan, std::move(driver)});
    }
    return devices;
}

std::vector<GpuDevice> query_vulkan_devices(std::chrono::milliseconds limit) {
    auto run = platform::run_capture("vulkaninfo", {"--summary"}, limit);
    if (!run || run->exit_code != 0) return {};
    return parse_vulkan_summary(run->out);
}

std::vector<GpuDevice> query_gpu_devices(std::chrono::milliseconds limit) {
    // Runs on its own thread while nvidia-smi is queried below, so the two time limits overlap
    // instead of adding up. vulkan.get() waits for it.
    auto vulkan = std::async(std::launch::async, query_vulkan_devices, limit);
    std::vector<GpuDevice> devices;
    // Goes in before any Vulkan device, so a CUDA device is at the front whenever there is one;
    // callers rely on front() for the preferred API. "discrete" stands unless vulkaninfo lists the
    // same name.
    if (auto name = query_gpu_name(limit)) devices.push_back({std::move(*name), "discrete", GpuApi::cuda, ""});
    for (auto& d : vulkan.get()) {
        auto same = std::ranges::find(devices, d.name, &GpuDevice::name);
        if (same == devices.end()) devices.push_back(std::move(d));
        else if (same->api == GpuApi::cuda) {
            // nvidia-smi does not say; the driver's version is what a GPU check is kept for.
            same->kind = d.kind;
            same->driver = d.driver;
        }
    }
    return devices;
}

namespace {

// A shipped GPU build says what it drives by the ggml library beside it or, linked in, by the
// messages of its Vulkan code; what says neither is taken for CUDA, the GPU builds of old.
GpuApi shipped_gpu_api(const fs::path& engine) {
    std::error_code ec;
    // A directory that cannot be read just ends the loop, and the search goes on inside the
    // program file.
    for (fs::directory_iterator it(engine.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (name.find("ggml-vulkan") != std::string::npos) return GpuApi::vulkan;
        if (name.find("ggml-cuda") != std::string::npos) return GpuApi::cuda;
    }
    static constexpr std::string_view kMark = "ggml_vulkan: ";
    std::ifstream in(engine, std::ios::binary);
    std::string window;
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes still count;
        // gcount() tells how many there are.
        window.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (window.find(kMark) != std::string::npos) return GpuApi::vulkan;
        // Keeps the last 12 bytes, one less than the 13 of the mark, so a mark split between two
        // chunks is still found: 5 bytes at the end of one and 8 at the start of the next meet in
        // the window. The min() keeps the subtraction from wrapping on a short window.
        window.erase(0, window.size() - std::min(window.size(), kMark.size() - 1));
    }
    return GpuApi::cuda;
}

fs::path tree_engine(std::string_view build) {
    return whisper_root() / build / platform::build_tree_bin_dir() / platform::program_file_name(kEngineName);
}

}  // namespace

std::optional<GpuEngine> find_gpu_engine(const AppHandle& app, std::optional<GpuApi> first) {
    if (auto res = app.resource_dir())
        if (auto shipped = *res / "resources" / "engine" / "gpu" / platform::program_file_name(kEngineName);
            present(shipped))
            return GpuEngine{shipped, shipped_gpu_api(shipped)};
    const GpuEngine cuda{tree_engine("build"), GpuApi::cuda};
    const GpuEngine vulkan{tree_engine("build-vulkan"), GpuApi::vulkan};
    // An empty `first` does not equal vulkan, so CUDA is tried first then.
    for (const auto& e : first == GpuApi::vulkan ? std::array{vulkan, cuda} : std::array{cuda, vulkan})
        if (present(e.path)) return e;
    return std::nullopt;
}

// A Vulkan build takes the front device, even one nvidia-smi listed; a CUDA build skips ahead to
// the first CUDA device and gets nothing on a machine with Vulkan devices only.
std::optional<GpuDevice> device_for(const std::vector<GpuDevice>& devices, GpuApi api) {
    for (const auto& d : devices)
        if (api == GpuApi::vulkan || d.api == GpuApi::cuda) return d;
    return std::nullopt;
}

std::optional<fs::path> find_engine(const AppHandle& app, bool gpu) {
    if (gpu) {
        auto found = find_gpu_engine(app);
        return found ? std::optional(found->path) : std::nullopt;
    }
    std::optional<fs::path> shipped;
    if (auto res = app.resource_dir())
        shipped = *res / "resources" / "engine" / "cpu" / platform::program_file_name(kEngineName);
    return first_present({shipped, tree_engine("build-cpu")});
}

std::optional<GpuChoice> choose_gpu(const AppHandle& app) {
    auto devices = query_gpu_devices(app.probe_limit());
    if (devices.empty()) return std::nullopt;
    // The front device only sets a preference. The build found may drive the other API, so the
    // device is picked again from the build's own API.
    auto engine = find_gpu_engine(app, devices.front().api);
    if (!engine) return std::nullopt;
    auto device = device_for(devices, engine->api);
    if (!device) return std::nullopt;
    return GpuChoice{std::move(*device), std::move(*engine)};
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
        // A directory that cannot be listed adds no models and does not stop the scan.
        if (!entries) continue;
        for (const auto& e : *entries) {
            std::string name = utf8_lossy(e.name);
            // Names are compared as converted text, so two files whose invalid bytes turn into the
            // same replacement characters count as one.
            if (!taken.insert(name).second) continue;
            // The path is built from the raw name, not the converted text, which might name no
            // file.
            found.push_back({std::move(name), dir / platform::path_from_utf8(e.name), e.size});
        }
    }
    return found;
}

std::vector<ModelEntry> list_models(const AppHandle& app) {
    std::vector<ModelEntry> models;
    for (auto& f : scan_models(app)) {
        // The voice detector is no model to transcribe with.
        if (is_vad_model_file(f.name)) continue;
        // Cuts "ggml-" and ".bin" off: "ggml-base.en.bin" has 16 characters, so 7 are taken from
        // position 5, giving "base.en". This must come before the name is moved away.
        std::string label = f.name.substr(5, f.name.size() - 9);
        // Shifting by 20 divides by 1,048,576 and rounds down, so a file below that size shows as
        // 0.
        models.push_back({std::move(f.name), std::move(label), f.size >> 20});
    }
    // Stable, so models of equal rounded size stay in directory order.
    std::ranges::stable_sort(models, {}, &ModelEntry::size_mb);
    return models;
}

std::optional<fs::path> find_model(const AppHandle& app, const std::string& file_name) {
    // A refused name gives the same empty answer as a model that is not installed.
    if (!is_plain_file_name(file_name)) return std::nullopt;
    for (const auto& dir : model_dirs(app))
        if (auto p = dir / platform::path_from_utf8(file_name); present(p)) return p;
    return std::nullopt;
}

// ---- commands ----

std::expected<EnvInfo, std::string> detect_env(AppHandle& app) {
    EnvInfo info;
    info.gpu_devices = query_gpu_devices(app.probe_limit());
    if (!info.gpu_devices.empty()) info.gpu_name = info.gpu_devices.front().name;
    info.gpu = info.gpu_name.has_value();
    // The same choice as in choose_gpu, but each part is reported by itself, so a GPU without a
    // build, or a build without a GPU, still shows.
    const auto gpu_engine = find_gpu_engine(app, info.gpu ? std::optional(info.gpu_devices.front().api) : std::nullopt);
    info.gpu_engine = gpu_engine.has_value();
    if (gpu_engine) info.gpu_build = gpu_engine->api;
    // Without a device that this build can drive there is nothing to look up, and gpu_check stays
    // null.
    if (auto device = gpu_engine && info.gpu ? device_for(info.gpu_devices, gpu_engine->api) : std::nullopt)
        if (auto verdict = latest_verdict(app, GpuChoice{*device, *gpu_engine})) info.gpu_check = ojson(*verdict);
    info.cpu_threads = default_engine_threads();
    info.cpu_engine = find_engine(app, false).has_value();
    info.models = list_models(app);
    // Looked up by its file name because list_models leaves the voice detector out.
    info.vad = find_model(app, "ggml-" + std::string(contract::kVadModel) + ".bin").has_value();
    info.ffmpeg = find_ffmpeg(app).has_value();
    return info;
}

}  // namespace vx
