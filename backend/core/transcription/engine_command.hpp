#pragma once
// The engine's command line: formats, setup, where each file's transcripts go, and the CUDA
// runtime it is pointed at. Nothing here starts or changes anything.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract.hpp"
#include "platform/paths.hpp"
#include "transcription/conversion.hpp"

namespace vx {

// The transcript formats a call may ask for, by the name the page and settings use.
struct OutputFormat {
    std::string_view name;
    std::string_view engine_flag;
};
inline constexpr std::array kOutputFormats = {
    OutputFormat{"txt", "-otxt"}, OutputFormat{"srt", "-osrt"},
    OutputFormat{"vtt", "-ovtt"}, OutputFormat{"json", "-ojf"},  // the full form, with each token's timing
    OutputFormat{"lrc", "-olrc"}, OutputFormat{"csv", "-ocsv"},
};
static_assert(
    [] {
        if (kOutputFormats.size() != contract::kOutputFormats.size()) return false;
        for (std::size_t i = 0; i < kOutputFormats.size(); ++i)
            if (kOutputFormats[i].name != contract::kOutputFormats[i]) return false;
        return true;
    }(),
    "the engine's formats are the ones the page and the command line offer");
const OutputFormat* find_output_format(std::string_view name);

// What the engine is asked beyond its files: skipping silence, words to expect, subtitle lines,
// carried context and speakers.
struct EngineOptions {
    std::optional<fs::path> vad_model;  // skip silence with this detector
    std::string prompt;                 // words to expect; empty: none
    int max_line = 0;                   // characters per subtitle line; 0: the engine's own segments
    bool no_context = false;            // each window decoded without the text before it
    bool diarize = false;               // two channels, one speaker each
    bool tinydiarize = false;           // the model marks where the speaker changes
};

// What a call asks that decides EngineOptions, as the page, the settings and the command line name it.
struct TranscriptChoices {
    std::string model;     // file name, "ggml-<name>.bin"
    std::string language;  // a code or "auto"
    std::string task = "transcribe";
    std::optional<bool> vad;  // absent: on exactly when the detector is installed
    std::string prompt;
    int max_line = 0;
    std::string speakers = "none";
};
// The engine's options for `choices`, with `detector` the voice detector's file when installed,
// or the reason the whole call cannot be done as asked. `language` comes back as the engine
// should be told it (an English-only model hears English). Looks at nothing outside its arguments.
struct ChosenOptions {
    EngineOptions engine;
    std::string language;
};
std::expected<ChosenOptions, std::string> choose_engine_options(const TranscriptChoices& choices,
                                                                const std::optional<fs::path>& detector);
// The voice detector's file name in the model folders.
inline std::string vad_model_file() { return "ggml-" + std::string(contract::kVadModel) + ".bin"; }
// What a model's file name says of it.
bool is_english_only_model(std::string_view model_file);
bool model_translates(std::string_view model_file);

struct EngineSetup {
    fs::path engine;
    bool use_gpu = false;
    std::optional<fs::path> cuda_dir;
    fs::path model;
    std::string language;
    std::vector<std::string> formats;
    int threads = 1;
    bool translate = false;
    EngineOptions options{};
    std::optional<int> duration_ms = std::nullopt;  // only this much of each file's start (-d)
};

// The engine's CPU threads when the user chose none: physical cores, at most 8 (more threads
// than cores, or more than about 8, make the engine no faster and the machine slower).
int default_engine_threads();

// One file for the engine: its audio and where its transcripts go.
struct EngineJob {
    FileSlot slot;
    PreparedAudio audio;
    fs::path base;
};

// Beside the input: parent (or ".") joined with the stem (or "output"); with an output
// directory, that directory joined with the stem.
fs::path output_base(const std::string& input, const std::optional<std::string>& output_dir = std::nullopt);
// One base per file of a batch, in order. A base already taken by an earlier file gets " (2)",
// " (3)"... so that no file's transcripts overwrite another's; the first keeps the plain name.
// Paths are compared as the system finds them ("./a/b" is "a/b"). With `set`, the numbering runs
// over every input of it in its order (files not in it after them), so that any part of a run
// names its files as the whole run does.
std::vector<fs::path> output_bases(const std::vector<std::string>& files, const std::optional<std::string>& output_dir,
                                   const std::vector<std::string>& set = {});
// -f/-of pairs, one per job, in order.
std::vector<std::string> engine_args(const EngineSetup& setup, const std::vector<EngineJob>& jobs);
// The loader path for the engine: the CUDA directory in front of the inherited value.
std::string engine_library_path(const fs::path& cuda_dir, const std::optional<std::string>& inherited);
std::optional<fs::path> find_cuda_runtime_dir(const fs::path& root = platform::cuda_runtime_layout().toolkits_root);

}  // namespace vx
