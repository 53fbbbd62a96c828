#pragma once
// The transcribe command: a batch of files through conversion and the engine, one result each.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transcription/engine_command.hpp"
#include "transcription/gpu_check.hpp"
#include "transcription/records.hpp"

namespace vx {

// One engine process takes files until their audio reaches half an hour: the model loads once per
// half hour at most, while the converted audio waiting in the temporary folder stays small and
// the first transcript does not wait for every file of a long batch to be converted.
inline constexpr std::uintmax_t kEngineRunAudioBytes = std::uintmax_t(30) * 60 * 16000 * 2;

struct BatchPlan {
    EngineSetup engine;
    std::uintmax_t run_audio_bytes = kEngineRunAudioBytes;
    std::string label;  // "GPU" or "CPU"
    // With a GPU run: the CPU build that a file goes to when its GPU run fails.
    std::optional<EngineSetup> cpu_fallback;
    // The GPU not yet judged on this machine: the key of the check on the first file.
    std::optional<GpuVerdict> gpu_check;
    std::optional<fs::path> ffmpeg;
    std::optional<std::string> output_dir;
    std::vector<std::string> name_set;  // see TranscribeArgs
    // What the user asked for; the engine also writes its full JSON, which checks its other
    // transcripts and goes into the history.
    std::vector<std::string> formats;
    std::string model;
    std::string language;
    bool loop_guard = true;
    bool stereo = false;  // keep two channels: a file with one fails
};
// The whole-call checks and lookups, in order; the error is the call's message.
std::expected<BatchPlan, std::string> plan_batch(AppHandle& app, const TranscribeArgs& args);
// Told of each file as it gets its result (done or failed), on the batch's thread.
using FileEnded = std::function<void(std::size_t index)>;
std::vector<FileResult> run_batch(AppHandle& app, const std::vector<std::string>& files, const BatchPlan& plan,
                                  RunControl& control, const FileEnded& ended = {});

std::expected<std::vector<FileResult>, std::string> transcribe(AppHandle& app, TranscribeArgs args);
// How the files of a batch ended, counted.
BatchTally tally_of(const std::vector<FileResult>& results);
// "7 files transcribed, 1 failed": what a notification of the batch's end says.
std::string tally_text(const BatchTally& tally);

// Takes up the newest interrupted batch: the files it had left, with its settings.
std::expected<std::vector<FileResult>, std::string> resume_interrupted(AppHandle& app);
// True when a batch is running and has been asked to stop.
std::expected<bool, std::string> cancel_transcribe(AppHandle& app);
// Adds files at the running batch's end; their indices in it, as its events give them.
std::expected<std::vector<std::size_t>, std::string> enqueue(AppHandle& app, std::vector<std::string> files);
// True when file `index` of the running batch had not ended and now will, as "Cancelled".
std::expected<bool, std::string> cancel_file(AppHandle& app, std::size_t index);
// True when a batch is running and now is paused (or goes on again); its engine or converter is
// held where it is, and its time left stands still.
std::expected<bool, std::string> pause_transcribe(AppHandle& app);
std::expected<bool, std::string> resume_transcribe(AppHandle& app);

}  // namespace vx
