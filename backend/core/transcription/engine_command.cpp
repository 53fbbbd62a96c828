#include "transcription/engine_command.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "environment.hpp"
#include "platform/cpu.hpp"
#include "platform/files.hpp"

namespace vx {

const OutputFormat* find_output_format(std::string_view name) {
    auto it = std::ranges::find(kOutputFormats, name, &OutputFormat::name);
    return it == kOutputFormats.end() ? nullptr : &*it;
}

namespace {
int physical_cores() {
    auto n = platform::physical_core_count();
    if (n && *n > 0) return static_cast<int>(*n);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
}  // namespace

int default_engine_threads() {
    static const int n = std::min(physical_cores(), 8);
    return n;
}

fs::path output_base(const std::string& input, const std::optional<std::string>& output_dir) {
    fs::path p = platform::path_from_utf8(input);
    fs::path dir = output_dir ? platform::path_from_utf8(*output_dir) : p.parent_path();
    std::string stem = stem_of(input);
    return (dir.empty() ? fs::path(".") : dir) / platform::path_from_utf8(stem.empty() ? "output" : stem);
}

std::vector<fs::path> output_bases(const std::vector<std::string>& files,
                                   const std::optional<std::string>& output_dir) {
    std::vector<fs::path> bases;
    bases.reserve(files.size());
    std::set<std::string> taken;
    for (const auto& input : files) {
        const fs::path plain = output_base(input, output_dir);
        fs::path base = plain;
        for (int n = 2; taken.contains(platform::path_to_utf8(base)); ++n)
            base = platform::path_from_utf8(platform::path_to_utf8(plain) + " (" + std::to_string(n) + ")");
        taken.insert(platform::path_to_utf8(base));
        bases.push_back(std::move(base));
    }
    return bases;
}

std::vector<std::string> engine_args(const EngineSetup& setup, const std::vector<EngineJob>& jobs) {
    std::vector<std::string> args = {"-m", platform::path_to_utf8(setup.model)};
    for (const auto& job : jobs) {
        args.insert(args.end(), {"-f", platform::path_to_utf8(job.audio.wav), "-of", platform::path_to_utf8(job.base)});
    }
    args.insert(args.end(), {"-l", setup.language, "-t", std::to_string(setup.threads), "-pp"});
    if (setup.translate) args.push_back("-tr");
    for (const auto& f : setup.formats)
        if (const auto* known = find_output_format(f)) args.emplace_back(known->engine_flag);
    if (!setup.use_gpu) args.push_back("-ng");
    return args;
}

std::string engine_library_path(const fs::path& cuda_dir, const std::optional<std::string>& inherited) {
    // An empty entry would make the loader search the working directory.
    const std::string dir = platform::path_to_utf8(cuda_dir);
    if (!inherited || inherited->empty()) return dir;
    return dir + platform::cuda_runtime_layout().list_separator + *inherited;
}

std::optional<fs::path> find_cuda_runtime_dir(const fs::path& root) {
    const auto& layout = platform::cuda_runtime_layout();
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (platform::path_to_utf8(it->path().filename()).starts_with(layout.toolkit_prefix) &&
            it->is_directory(kind_ec))
            dirs.push_back(it->path());
    }
    std::ranges::sort(dirs);
    std::ranges::reverse(dirs);
    std::optional<fs::path> first_existing;
    for (const auto& d : dirs) {
        for (const auto& subdir : layout.runtime_subdirs) {
            fs::path candidate = d / subdir;
            if (!present(candidate)) continue;
            if (present(candidate / layout.runtime_library)) return candidate;
            if (!first_existing) first_existing = candidate;
        }
    }
    return first_existing;
}

}  // namespace vx
