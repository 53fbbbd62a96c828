#pragma once
// The transcription pipeline: a batch of files through audio conversion and the speech engine,
// with live progress and segment events, one result per file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "contract.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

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
    std::optional<int> threads;  // the engine's CPU threads; default: physical cores, at most 8
    std::optional<std::string> output_dir;  // absent or null: beside each input
    std::string task = "transcribe";         // or "translate" (into English)
};
using contract::kMaxThreads;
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

// The stages of one file and where each puts the file's percentage.
using contract::kEngineShare;
using contract::kPercentConverting;
using contract::kPercentDone;
using contract::kPercentEngineEnd;
using contract::kPercentEngineStart;
using contract::kPercentPreparing;
using contract::kStageCancelled;
using contract::kStageConverting;
using contract::kStageDone;
using contract::kStagePreparing;
using contract::kStageTranscribing;

using contract::kAlreadyRunning;
using contract::kCancelled;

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

// The batch's per-file events. A batch that prepares every file before the engine starts holds
// them back and lets them out as the engine reaches each file, so that the page sees the same
// order as when files go one by one. Any thread.
class FileEvents {
public:
    explicit FileEvents(AppHandle& app) : app_(app) {}
    void progress(const FileSlot& slot, float percent, std::string_view stage);
    void segment(const FileSlot& slot, std::string text);
    // From now on the events of every file from `index` on wait for release_through.
    void hold_from(std::size_t index);
    // Lets out what files up to `index` hold, in file order; their later events go straight out.
    void release_through(std::size_t index);
    // The last percentage the file reported (held or not).
    float reached(std::size_t index) const;

private:
    struct Held {
        std::size_t index;
        std::string event;
        ojson payload;
    };
    void emit_locked(std::size_t index, std::string_view event, ojson payload);
    AppHandle& app_;
    mutable std::mutex m_;
    std::size_t held_from_ = static_cast<std::size_t>(-1);
    std::vector<Held> held_;
    std::vector<float> reached_;
};

// How a running batch learns that it is cancelled, and how a cancel reaches its running child.
class RunControl {
public:
    bool cancelled() const;
    // Stops the watched child; later watches stop theirs at once.
    void cancel();

    // Lets a cancel stop `child` for as long as it lives.
    class Watch {
    public:
        Watch(RunControl& control, platform::StopHandle child);
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

    private:
        RunControl& control_;
    };

private:
    mutable std::mutex m_;
    bool cancelled_ = false;
    std::optional<platform::StopHandle> child_;
};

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
// Names a batch's private temporary directory (the rest is random).
inline constexpr const char* kBatchTempPrefix = "voxtrell-";

// A file removed when dropped.
class TempFile {
public:
    explicit TempFile(fs::path p) : path_(std::move(p)) {}
    TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Created on the first conversion of a batch and removed, with what is left inside, at its end.
class TempArea {
public:
    std::optional<fs::path> dir();

private:
    std::optional<platform::PrivateTempDir> dir_;
};

struct PreparedAudio {
    fs::path wav;                  // what the engine reads
    std::optional<TempFile> temp;  // a conversion, gone with this
};
// The error is the file's; kCancelled when the batch was cancelled meanwhile.
std::expected<PreparedAudio, std::string> prepare_audio(FileEvents& events, const FileSlot& slot,
                                                        const std::optional<fs::path>& ffmpeg, TempArea& temps,
                                                        RunControl& control);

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
    OutputFormat{"json", "-ojf"},  // the full form, with each token's timing
    OutputFormat{"lrc", "-olrc"},
    OutputFormat{"csv", "-ocsv"},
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

struct EngineSetup {
    fs::path engine;
    bool use_gpu = false;
    std::optional<fs::path> cuda_dir;
    fs::path model;
    std::string language;
    std::vector<std::string> formats;
    int threads = 1;
    bool translate = false;
};

// The engine's CPU threads when the user chose none: physical cores, at most 8 (more threads
// than cores, or more than about 8, make the engine no faster and the machine slower).
int default_engine_threads();

struct EngineOutput {
    std::string text;
    std::vector<std::string> outputs;
    double seconds = 0;  // the engine's time on this file
};
struct EngineFailure {
    std::string message;
    bool ran = false;  // the engine process existed, so the file's time counts
    double seconds = 0;
};
using EngineOutcome = std::expected<EngineOutput, EngineFailure>;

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
std::vector<fs::path> output_bases(const std::vector<std::string>& files, const std::optional<std::string>& output_dir);
// -f/-of pairs, one per job, in order.
std::vector<std::string> engine_args(const EngineSetup& setup, const std::vector<EngineJob>& jobs);
// The loader path for the engine: the CUDA directory in front of the inherited value.
std::string engine_library_path(const fs::path& cuda_dir, const std::optional<std::string>& inherited);
std::optional<fs::path> find_cuda_runtime_dir(const fs::path& root = platform::cuda_runtime_layout().toolkits_root);

// One engine process for every job. A job's outcome is nullopt when the engine never started it
// (it refused several files, dropped that one, or ended early): such jobs are for a run of their
// own. With a single job, everything the process does is that job's.
// The jobs stay the caller's, so that the ones never started can be run again.
std::vector<std::optional<EngineOutcome>> run_engine(FileEvents& events, const EngineSetup& setup,
                                                     std::vector<EngineJob>& jobs, RunControl& control);
// The same for one file, never nullopt.
EngineOutcome run_engine(FileEvents& events, const EngineSetup& setup, EngineJob job, RunControl& control);

// ---- the batch ----
// One engine process takes files until their audio reaches half an hour: the model loads once per
// half hour at most, while the converted audio waiting in the temporary folder stays small and
// the first transcript does not wait for every file of a long batch to be converted.
inline constexpr std::uintmax_t kEngineRunAudioBytes = std::uintmax_t(30) * 60 * 16000 * 2;

struct BatchPlan {
    EngineSetup engine;
    std::uintmax_t run_audio_bytes = kEngineRunAudioBytes;
    std::string label;  // "GPU" or "CPU"
    std::optional<fs::path> ffmpeg;
    std::optional<std::string> output_dir;
};
// The whole-call checks and lookups, in order; the error is the call's message.
std::expected<BatchPlan, std::string> plan_batch(AppHandle& app, const TranscribeArgs& args);
std::vector<FileResult> run_batch(AppHandle& app, const std::vector<std::string>& files, const BatchPlan& plan,
                                  RunControl& control);

std::expected<std::vector<FileResult>, std::string> transcribe(AppHandle& app, TranscribeArgs args);
// True when a batch is running and has been asked to stop.
std::expected<bool, std::string> cancel_transcribe(AppHandle& app);

}  // namespace vx
