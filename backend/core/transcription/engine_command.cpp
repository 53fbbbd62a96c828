/*
 * Turns a batch's settings and input paths into what is needed to launch the engine: its thread
 * count, one output base per input, the argument list and the library search path. Output bases
 * are settled first, because each job carries its base into the argument list as the "-of" value.
 * Apart from the cached thread count no state is shared between calls, and the disk is only looked
 * at, when searching for the CUDA runtime.
 */
#include "transcription/engine_command.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <thread>

#include "environment.hpp"
#include "platform/cpu.hpp"
#include "platform/files.hpp"

namespace vx {

// The pointer leads into the constant table, so it stays valid for the whole run; an unknown name
// gives nullptr, which callers must test.
const OutputFormat* find_output_format(std::string_view name) {
    auto it = std::ranges::find(kOutputFormats, name, &OutputFormat::name);
    return it == kOutputFormats.end() ? nullptr : &*it;
}

namespace {
// Falls back to the logical thread count when the platform has no usable answer. That count may
// itself be 0 when unknown, hence the floor of 1.
int physical_cores() {
    auto n = platform::physical_core_count();
    if (n && *n > 0) return static_cast<int>(*n);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
}  // namespace

int default_engine_threads() {
    // Computed on the first call and kept, so the cores are queried once: 6 cores give 6, 16 give
    // 8.
    static const int n = std::min(physical_cores(), 8);
    return n;
}

fs::path output_base(const std::string& input, const std::optional<std::string>& output_dir) {
    fs::path p = platform::path_from_utf8(input);
    // "talks/a.mp3" gives "talks/a"; a bare "a.mp3" has an empty parent and becomes "./a".
    fs::path dir = output_dir ? platform::path_from_utf8(*output_dir) : p.parent_path();
    std::string stem = stem_of(input);
    return (dir.empty() ? fs::path(".") : dir) / platform::path_from_utf8(stem.empty() ? "output" : stem);
}

namespace {

// One spelling per place: "./sp/talk" and "sp/talk" name the same file.
std::string path_key(const fs::path& p) {
    // The comparison is by text only: symbolic links are not resolved. If the absolute path cannot
    // be formed, the path as given is normalised instead.
    std::error_code ec;
    fs::path whole = fs::absolute(p, ec);
    return platform::path_to_utf8((ec ? p : whole).lexically_normal());
}

}  // namespace

std::vector<fs::path> output_bases(const std::vector<std::string>& files, const std::optional<std::string>& output_dir,
                                   const std::vector<std::string>& set) {
    // The run in order: the set, then the files it does not hold. A path given twice is two
    // inputs, each with a name of its own.
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::vector<std::size_t>> at;  // a key's places in `keys`
    std::vector<std::string> order;
    auto add = [&](const std::string& input, const std::string& key) {
        at[key].push_back(keys.size());
        keys.push_back(key);
        order.push_back(input);
    };
    for (const auto& input : set)
        add(input, path_key(platform::path_from_utf8(input)));
    std::vector<std::string> file_keys;
    std::unordered_map<std::string, std::size_t> seen;
    // Only occurrences beyond those the set already holds are added: with "a" twice in the set and
    // three times in the files, the third finds 2 >= 2 and gets a new place. An empty set adds
    // every file.
    for (const auto& input : files) {
        file_keys.push_back(path_key(platform::path_from_utf8(input)));
        if (seen[file_keys.back()]++ >= at[file_keys.back()].size()) add(input, file_keys.back());
    }
    std::unordered_set<std::string> taken;
    std::vector<fs::path> numbered;
    numbered.reserve(order.size());
    for (const auto& input : order) {
        const fs::path plain = output_base(input, output_dir);
        fs::path base = plain;
        // Tests each candidate, since an input may itself be called "x (2)". With output directory
        // "out", "a/x.wav" and "b/x.mp3" become "out/x" and "out/x (2)".
        for (int n = 2; taken.contains(path_key(base)); ++n)
            base = platform::path_from_utf8(platform::path_to_utf8(plain) + " (" + std::to_string(n) + ")");
        taken.insert(path_key(base));
        numbered.push_back(std::move(base));
    }
    std::vector<fs::path> bases;
    bases.reserve(files.size());
    std::unordered_map<std::string, std::size_t> used;
    // The nth occurrence of a path takes that path's nth place. The index stays in range because
    // the loop over the files added any place that was lacking.
    for (const auto& key : file_keys)
        bases.push_back(numbered[at[key][used[key]++]]);
    return bases;
}

std::vector<std::string> engine_args(const EngineSetup& setup, const std::vector<EngineJob>& jobs) {
    std::vector<std::string> args = {"-m", platform::path_to_utf8(setup.model)};
    for (const auto& job : jobs) {
        args.insert(args.end(), {"-f", platform::path_to_utf8(job.audio.wav), "-of", platform::path_to_utf8(job.base)});
    }
    args.insert(args.end(), {"-l", setup.language, "-t", std::to_string(setup.threads), "-pp"});
    if (setup.translate) args.push_back("-tr");
    // A format name that is not in the table adds no flag and raises no error.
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
    // Descending order of the path text, so the search below tries the greatest name first.
    std::ranges::sort(dirs);
    std::ranges::reverse(dirs);
    std::optional<fs::path> first_existing;
    for (const auto& d : dirs) {
        for (const auto& subdir : layout.runtime_subdirs) {
            fs::path candidate = d / subdir;
            if (!present(candidate)) continue;
            // A directory that holds the runtime library wins at once, even over an earlier one
            // that merely exists; the first existing one is returned only if none holds it.
            if (present(candidate / layout.runtime_library)) return candidate;
            if (!first_existing) first_existing = candidate;
        }
    }
    return first_existing;
}

}  // namespace vx
