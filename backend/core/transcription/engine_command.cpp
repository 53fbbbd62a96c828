/*
 * Turns a caller's choices and file list into the engine's argument list, transcript paths and
 * library search path, and refuses combinations the engine cannot serve. choose_engine_options
 * checks the request and fills the options that engine_args later spells as flags; engine_args
 * itself checks nothing beyond skipping format names it does not know. output_bases builds on
 * output_base and settles clashes within a batch before any job runs. No state is shared except
 * the thread count, worked out once per process. The file system is only queried, when paths are
 * made absolute and when a CUDA directory is looked for.
 */
#include "transcription/engine_command.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <thread>

#include "environment.hpp"
#include "platform/cpu.hpp"
#include "platform/files.hpp"

namespace vx {

// The match is exact, case included. The pointer leads into a constant array, so it stays valid
// for the whole run; an unknown name gives null, which callers must check.
const OutputFormat* find_output_format(std::string_view name) {
    auto it = std::ranges::find(kOutputFormats, name, &OutputFormat::name);
    return it == kOutputFormats.end() ? nullptr : &*it;
}

namespace {
// Falls back to the logical processor count when the platform gives no usable figure. That count
// may itself be 0 when unknown, hence the floor of 1.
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

// Only the last extension goes, so "a/talk.mp3" and "a/talk.wav" both give "a/talk"; output_bases
// exists to part them. An empty output directory counts as the current one.
fs::path output_base(const std::string& input, const std::optional<std::string>& output_dir) {
    fs::path p = platform::path_from_utf8(input);
    fs::path dir = output_dir ? platform::path_from_utf8(*output_dir) : p.parent_path();
    std::string stem = stem_of(input);
    return (dir.empty() ? fs::path(".") : dir) / platform::path_from_utf8(stem.empty() ? "output" : stem);
}

namespace {

// One spelling per place: "./sp/talk" and "sp/talk" name the same file.
std::string path_key(const fs::path& p) {
    std::error_code ec;
    // If the path cannot be made absolute, the path as given is normalized instead, so a key
    // always comes back. Normalizing is textual: symbolic links are not followed.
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
        // Recorded before the push, so that the size is the index this input is about to get.
        at[key].push_back(keys.size());
        keys.push_back(key);
        order.push_back(input);
    };
    for (const auto& input : set)
        add(input, path_key(platform::path_from_utf8(input)));
    std::vector<std::string> file_keys;
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& input : files) {
        file_keys.push_back(path_key(platform::path_from_utf8(input)));
        // Only occurrences beyond those already in the run are added. With a set holding "a" once
        // and files "a", "a", the first finds 0 >= 1 false and the second 1 >= 1 true, so one more
        // "a" joins the run. This also guarantees that every file has a place for the lookup at
        // the end.
        if (seen[file_keys.back()]++ >= at[file_keys.back()].size()) add(input, file_keys.back());
    }
    std::unordered_set<std::string> taken;
    std::vector<fs::path> numbered;
    numbered.reserve(order.size());
    for (const auto& input : order) {
        const fs::path plain = output_base(input, output_dir);
        fs::path base = plain;
        // Tested against every base handed out so far, numbered ones included. Inputs "x (2).wav",
        // "x.wav", "x.mp3" give "x (2)", "x" and "x (3)", because "x (2)" is already taken.
        for (int n = 2; taken.contains(path_key(base)); ++n)
            base = platform::path_from_utf8(platform::path_to_utf8(plain) + " (" + std::to_string(n) + ")");
        taken.insert(path_key(base));
        numbered.push_back(std::move(base));
    }
    std::vector<fs::path> bases;
    bases.reserve(files.size());
    // Counts how often each key has been served, so the nth mention of a path in `files` gets the
    // nth place of that path in the run.
    std::unordered_map<std::string, std::size_t> used;
    for (const auto& key : file_keys)
        bases.push_back(numbered[at[key][used[key]++]]);
    return bases;
}

std::vector<std::string> engine_args(const EngineSetup& setup, const std::vector<EngineJob>& jobs) {
    std::vector<std::string> args = {"-m", platform::path_to_utf8(setup.model)};
    for (const auto& job : jobs) {
        // Each -of directly follows its own -f, which keeps audio and transcript base paired in
        // job order.
        args.insert(args.end(), {"-f", platform::path_to_utf8(job.audio.wav), "-of", platform::path_to_utf8(job.base)});
    }
    args.insert(args.end(), {"-l", setup.language, "-t", std::to_string(setup.threads), "-pp"});
    if (setup.translate) args.push_back("-tr");
    const EngineOptions& o = setup.options;
    if (o.vad_model) args.insert(args.end(), {"--vad", "-vm", platform::path_to_utf8(*o.vad_model)});
    if (!o.prompt.empty()) args.insert(args.end(), {"--prompt", o.prompt});
    // Split on words, so that a line never ends inside one.
    if (o.max_line > 0) args.insert(args.end(), {"-ml", std::to_string(o.max_line), "-sow"});
    if (o.no_context) args.insert(args.end(), {"-mc", "0"});
    if (o.diarize) args.push_back("-di");
    if (o.tinydiarize) args.push_back("-tdrz");
    // Absent means no limit is passed and the whole file is transcribed.
    if (setup.duration_ms) args.insert(args.end(), {"-d", std::to_string(*setup.duration_ms)});
    for (const auto& f : setup.formats)
        if (const auto* known = find_output_format(f)) args.emplace_back(known->engine_flag);
    if (!setup.use_gpu) args.push_back("-ng");
    return args;
}

namespace {

// "ggml-<name>.bin" without its frame; the name itself when it has none.
std::string_view model_name(std::string_view file) {
    // Each part is cut independently: "ggml-base.en.bin" becomes "base.en", and "base.en" stays as
    // it is.
    if (file.starts_with("ggml-")) file.remove_prefix(5);
    if (file.ends_with(".bin")) file.remove_suffix(4);
    return file;
}

// Characters, not bytes: what a person counts in the box.
std::size_t utf8_chars(std::string_view s) {
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
    // counts once.
    return static_cast<std::size_t>(
        std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool is_english_only_model(std::string_view model_file) {
    // The mark must end the name or be followed by "-" or ".", so "base.en" and "base.en-q5" match
    // while a name that merely contains "en" does not.
    const std::string_view name = model_name(model_file);
    return name.ends_with(".en") || name.find(".en-") != std::string_view::npos ||
           name.find(".en.") != std::string_view::npos;
}

// False for English-only models too, so a caller that accepts those for translation has to test
// for them separately.
bool model_translates(std::string_view model_file) {
    // The turbo models were trained without translation: asked to, they transcribe.
    return !is_english_only_model(model_file) && model_name(model_file).find("turbo") == std::string_view::npos;
}

std::expected<ChosenOptions, std::string> choose_engine_options(const TranscriptChoices& c,
                                                                const std::optional<fs::path>& detector) {
    ChosenOptions out;
    out.language = c.language;
    const bool english_only = is_english_only_model(c.model);
    if (english_only && c.language != "en" && c.language != "auto")
        return std::unexpected(std::string(contract::kModelEnglishOnly));
    if (english_only) out.language = "en";
    // English speech put into English is its transcript: an English-only model may be asked.
    if (c.task == "translate" && !english_only && !model_translates(c.model))
        return std::unexpected(std::string(contract::kModelDoesNotTranslate));
    // An explicit choice wins over what is installed: false keeps detection off even with a
    // detector present, and true without one is an error rather than being quietly dropped. Left
    // unset, it can never fail.
    if (c.vad.value_or(detector.has_value())) {
        if (!detector) return std::unexpected(std::string(contract::kVadMissing));
        out.engine.vad_model = detector;
    }
    // Measured in characters to match the limit, while the engine is later handed the bytes
    // unchanged.
    if (utf8_chars(c.prompt) > static_cast<std::size_t>(contract::kMaxPromptChars))
        return std::unexpected(std::string(contract::kPromptTooLong));
    // The engine's arguments end at a NUL.
    if (c.prompt.find('\0') != std::string::npos)
        return std::unexpected(std::string("The words to expect cannot hold a NUL character"));
    out.engine.prompt = c.prompt;
    if (c.max_line < 0 || c.max_line > contract::kMaxLineChars)
        return std::unexpected("Characters per line must be from 0 to " + std::to_string(contract::kMaxLineChars));
    out.engine.max_line = c.max_line;
    // At most one of the two speaker modes is ever set, and an unknown value is refused instead of
    // being treated as "none".
    if (c.speakers == "stereo") {
        out.engine.diarize = true;
    } else if (c.speakers == "turns") {
        // Compared without the file name's frame, and the whole name must match.
        if (model_name(c.model) != contract::kTurnsModel) return std::unexpected(std::string(contract::kTurnsNeedTdrz));
        out.engine.tinydiarize = true;
    } else if (c.speakers != "none") {
        return std::unexpected("Unknown speaker option: " + c.speakers);
    }
    return out;
}

std::string engine_library_path(const fs::path& cuda_dir, const std::optional<std::string>& inherited) {
    // An empty entry would make the loader search the working directory.
    const std::string dir = platform::path_to_utf8(cuda_dir);
    if (!inherited || inherited->empty()) return dir;
    // The CUDA directory comes first so that its libraries are found before others of the same
    // name in the inherited list.
    return dir + platform::cuda_runtime_layout().list_separator + *inherited;
}

std::optional<fs::path> find_cuda_runtime_dir(const fs::path& root) {
    const auto& layout = platform::cuda_runtime_layout();
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that is missing or unreadable means no runtime was found, not an error.
    if (ec) return std::nullopt;
    std::vector<fs::path> dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code, so that an entry whose type cannot be read is skipped without
        // ending the listing.
        std::error_code kind_ec;
        if (platform::path_to_utf8(it->path().filename()).starts_with(layout.toolkit_prefix) &&
            it->is_directory(kind_ec))
            dirs.push_back(it->path());
    }
    // Directory order is unspecified, so the paths are sorted and then reversed: of two toolkits
    // ending in 11.8 and 12.4, the latter is tried first.
    std::ranges::sort(dirs);
    std::ranges::reverse(dirs);
    std::optional<fs::path> first_existing;
    for (const auto& d : dirs) {
        for (const auto& subdir : layout.runtime_subdirs) {
            fs::path candidate = d / subdir;
            if (!present(candidate)) continue;
            // A directory that holds the runtime library wins at once, even over an earlier one
            // that merely exists; that earlier one is kept only as the fallback returned when no
            // candidate has the library.
            if (present(candidate / layout.runtime_library)) return candidate;
            if (!first_existing) first_existing = candidate;
        }
    }
    return first_existing;
}

}  // namespace vx
