#pragma once
// The transcription pipeline: a batch of files through audio conversion and the speech engine,
// with live progress and segment events, one result per file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "platform/paths.hpp"

namespace vx {

namespace platform {
class PipeReader;
}  // namespace platform

struct TranscribeArgs {
    std::vector<std::string> files;
    std::string language;
    std::string model;
    std::vector<std::string> formats;
    bool prefer_gpu = false;
};
void from_json(const json& j, TranscribeArgs& a);

struct FileResult {
    std::string input;
    bool ok = false;
    std::string text;
    std::vector<std::string> outputs;
    std::string engine;
    double seconds = 0;
    std::optional<std::string> error;
};
void to_json(ojson& j, const FileResult& r);

struct ProgressPayload {
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::string input;
    float percent = 0;
    std::string stage;
};
void to_json(ojson& j, const ProgressPayload& p);

// Where one file of a batch stands; every event of the file carries it.
struct FileSlot {
    std::size_t index = 0;
    std::size_t total = 0;
    std::string input;  // as received
};
void emit_progress(AppHandle& app, const FileSlot& slot, float percent, std::string_view stage);

// ---- parsing of what the engine prints ----
// The file's percentage for a stderr line carrying "progress =", else nullopt.
std::optional<float> parse_progress(std::string_view line);
// The trimmed segment line for a stdout line that is one, else nullopt. `line` is valid UTF-8.
std::optional<std::string> parse_segment(std::string_view line);

// Reads a pipe to its end in 8 KiB chunks, handing over each line without its line feed (and
// a carriage return before it); a last line without line feed counts. A line longer than
// kMaxLineBytes is handed over cut to that length and the rest of it dropped. Stops only at the
// end of the stream or a read error.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
void read_lines(platform::PipeReader& pipe, const std::function<void(std::string_view)>& on_line);

// ---- audio conversion ----
bool is_wav_name(const fs::path& input);
// "voxtrell_{index}_{stem}.wav", the stem cut to kMaxTempStemBytes so any valid input name fits.
inline constexpr std::size_t kMaxTempStemBytes = 120;
std::string temp_wav_name(std::size_t index, const std::string& input);

// Created on the first conversion of a batch and removed, with what is left inside, at its end.
class TempArea {
public:
    std::optional<fs::path> dir();

private:
    std::optional<platform::PrivateTempDir> dir_;
};

struct PreparedAudio {
    fs::path wav;                    // what the engine reads
    std::optional<fs::path> temp;    // set when `wav` is a conversion to delete after the run
};
std::expected<PreparedAudio, std::string> prepare_audio(AppHandle& app, const FileSlot& slot,
                                                        const std::optional<fs::path>& ffmpeg, TempArea& temps);

// ---- engine run ----
// The transcript formats a call may ask for, by the name the page and settings use.
struct OutputFormat {
    std::string_view name;
    std::string_view engine_flag;
};
inline constexpr std::array kOutputFormats = {
    OutputFormat{"txt", "-otxt"},
    OutputFormat{"srt", "-osrt"},
    OutputFormat{"vtt", "-ovtt"},
};
const OutputFormat* find_output_format(std::string_view name);

struct EngineSetup {
    fs::path engine;
    bool use_gpu = false;
    std::optional<fs::path> cuda_dir;
    fs::path model;
    std::string language;
    std::vector<std::string> formats;
};

struct EngineOutput {
    std::string text;
    std::vector<std::string> outputs;
};
struct EngineFailure {
    std::string message;
    bool ran = false;  // the engine process existed, so the file's time counts
};

// Beside the input: parent (or ".") joined with the stem (or "output").
fs::path output_base(const std::string& input);
std::vector<std::string> engine_args(const EngineSetup& setup, const fs::path& wav, const fs::path& base);
// The loader path for the engine: the CUDA directory in front of the inherited value.
std::string engine_library_path(const fs::path& cuda_dir, const std::optional<std::string>& inherited);
std::optional<fs::path> find_cuda_runtime_dir(const fs::path& root = "/usr/local");

std::expected<EngineOutput, EngineFailure> run_engine(AppHandle& app, const EngineSetup& setup,
                                                      const PreparedAudio& audio, const FileSlot& slot);

// ---- the batch ----
struct BatchPlan {
    EngineSetup engine;
    std::string label;  // "GPU" or "CPU"
    std::optional<fs::path> ffmpeg;
};
// The whole-call checks and lookups, in order; the error is the call's message.
std::expected<BatchPlan, std::string> plan_batch(AppHandle& app, const TranscribeArgs& args);
std::vector<FileResult> run_batch(AppHandle& app, const std::vector<std::string>& files, const BatchPlan& plan);

std::expected<std::vector<FileResult>, std::string> transcribe(AppHandle& app, TranscribeArgs args);

}  // namespace vx
