#pragma once
// What a transcription call takes and gives, and the events and cancel of a running batch.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "contract.hpp"
#include "platform/process.hpp"
#include "transcription/time_left.hpp"

namespace vx {

struct TranscribeArgs {
    std::vector<std::string> files;
    std::string language;
    std::string model;
    std::vector<std::string> formats;
    bool prefer_gpu = false;
    std::optional<int> threads;             // the engine's CPU threads; default: physical cores, at most 8
    std::optional<std::string> output_dir;  // absent or null: beside each input
    std::string task = "transcribe";        // or "translate" (into English)
    // Every input of the run this call is a part of (a shard, or what --skip-existing left), so
    // that its transcripts are named as the whole run names them; empty: `files` alone.
    std::vector<std::string> name_set;
    std::optional<bool> vad;        // skip silence; absent or null: when the detector is installed
    std::string prompt;             // words to expect
    int max_line = 0;               // characters per subtitle line; 0: the engine's own segments
    bool loop_guard = true;         // a file whose text repeats is transcribed again without context
    std::string speakers = "none";  // or "stereo" (one speaker per channel), "turns" (speaker changes)
};
using contract::kMaxThreads;
void from_json(const json& j, TranscribeArgs& a);
void to_json(ojson& j, const TranscribeArgs& a);

// How a file of a batch ended; `ok` is true exactly when it is done.
enum class FileStatus { done, failed, cancelled };
std::string_view status_name(FileStatus status);

struct FileResult {
    std::string input;
    bool ok = false;
    FileStatus status = FileStatus::failed;
    std::string text;
    std::vector<std::string> outputs;
    std::string engine;
    double seconds = 0;
    std::optional<std::string> error;
    // The file's entry in the history; null when none could be written.
    std::optional<std::string> history_id;
    // The language the engine heard, when it was left to find it.
    std::optional<std::string> detected_language{};
    // What the user should know of how the file was done ("Repeated text found; ...").
    std::vector<std::string> notes{};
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
using contract::kNothingInterrupted;

// Why a file did not get through: its own fault, or the batch's cancel (the text then kCancelled).
struct FileFailure {
    std::string message;
    bool cancelled = false;
    static FileFailure cancel() { return {std::string(kCancelled), true}; }
};

struct ProgressPayload {
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::string input;
    float percent = 0;
    std::string stage;
    std::optional<double> eta_seconds;  // the whole batch's time left; null until it can be told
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
class RunControl;
class FileEvents {
public:
    explicit FileEvents(AppHandle& app) : app_(app) {}
    // The time left leaves out the time `control` has been paused.
    FileEvents(AppHandle& app, const RunControl& control) : app_(app), control_(&control) {}
    void progress(const FileSlot& slot, float percent, std::string_view stage);
    void segment(const FileSlot& slot, std::string text);
    // The engine starts the file again (on the CPU after the GPU, or against a loop): the text so
    // far is not its transcript.
    void segments_reset(const FileSlot& slot);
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
    void send(std::string_view event, ojson& payload);
    AppHandle& app_;
    const RunControl* control_ = nullptr;
    TimeLeft time_left_;
    mutable std::mutex m_;
    std::size_t held_from_ = static_cast<std::size_t>(-1);
    std::vector<Held> held_;
    std::vector<float> reached_;
};

// How a running batch learns that it, or one of its files, is cancelled or paused, how that reaches
// its running child, and the files it has been given (it takes more while it runs). Any thread.
class RunControl {
public:
    using Clock = std::chrono::steady_clock;

    bool cancelled() const;
    // The batch or file `index` alone.
    bool cancelled(std::size_t index) const;
    bool cancelled_alone(std::size_t index) const;
    // Stops the watched child; later watches stop theirs at once.
    void cancel();
    // False when `index` is not a file of the batch or has ended already. A running file's child
    // is stopped; a file that has not started yet never does.
    bool cancel_file(std::size_t index);
    // The watched child now works on file `index` (stopped at once if that file is cancelled).
    void working_on(std::size_t index);
    // Whether the watched child was stopped for one file's cancel rather than the batch's.
    bool stopped_for_file() const;
    // Ends the file: it can no longer be cancelled alone.
    void ended(std::size_t index);

    // The watched child, and every later one, is held where it is until resume(); false when
    // the batch is cancelled.
    bool pause();
    bool resume();
    bool paused() const;
    // Returns at once unless paused, then when resumed or cancelled.
    void wait_while_paused() const;
    // The steady clock less the time spent paused: what the batch's estimates measure with.
    Clock::time_point active_now() const;

    // The batch's files: set once its run starts, longer with every enqueue until it closes.
    void open(std::vector<std::string> files);
    // Indices of the files added; nullopt when the batch does not (or no longer) take files.
    std::optional<std::vector<std::size_t>> enqueue(const std::vector<std::string>& files);
    // Told of every enqueue while the batch takes files (the batch cannot end meanwhile).
    void on_enqueue(std::function<void(const std::vector<std::string>&)> told);
    // The files from `next` on.
    std::vector<std::string> files_from(std::size_t next) const;
    // When the batch has exactly `have` files, it takes no more and true is returned.
    bool close_at(std::size_t have);

    // Held from just before a child starts until it is watched: none starts while paused, and a
    // pause meanwhile waits for it, so that it is held too.
    class Start {
    public:
        explicit Start(RunControl& control);
        Start(const Start&) = delete;
        Start& operator=(const Start&) = delete;
        ~Start();

    private:
        RunControl& control_;
    };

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
    bool cancelled_locked(std::size_t index) const;
    void stop_child_locked(bool for_file);

    mutable std::mutex m_;
    mutable std::condition_variable resumed_;
    bool cancelled_ = false;
    std::optional<platform::StopHandle> child_;
    std::optional<std::size_t> working_on_;
    bool stopped_for_file_ = false;
    bool starting_ = false;
    std::set<std::size_t> cancelled_files_;
    bool paused_ = false;
    Clock::time_point paused_at_;
    Clock::duration paused_total_{};
    bool open_ = false;
    std::vector<std::string> files_;
    std::vector<bool> ended_;
    std::function<void(const std::vector<std::string>&)> told_;
};

}  // namespace vx
