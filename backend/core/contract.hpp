#pragma once
// The names and numbers that the page, the core and the command lines share. The build turns every
// line shaped `inline constexpr <type> kName = <literal or brace list>;` into an export of the
// page's /contract.js (cmake/contract_js.cmake), so the page never keeps a copy of its own; keep
// each such constant on one line. Anything else here stays C++ only.
#include <array>
#include <cstddef>
#include <string_view>

// Exported lines stay whole, however long.
// clang-format off
namespace vx::contract {

// ---- commands the page calls ----
inline constexpr std::string_view kCommandDetectEnv = "detect_env";
inline constexpr std::string_view kCommandPickFiles = "pick_files";
inline constexpr std::string_view kCommandPickFolder = "pick_folder";
inline constexpr std::string_view kCommandExpandInputs = "expand_inputs";
inline constexpr std::string_view kCommandLoadSettings = "load_settings";
inline constexpr std::string_view kCommandSaveSettings = "save_settings";
inline constexpr std::string_view kCommandReveal = "reveal";
inline constexpr std::string_view kCommandOpenUrl = "open_url";
inline constexpr std::string_view kCommandTranscribe = "transcribe";
inline constexpr std::string_view kCommandCancelTranscribe = "cancel_transcribe";
inline constexpr std::string_view kCommandDownloadModel = "download_model";
inline constexpr std::string_view kCommandListCatalogue = "list_catalogue";
inline constexpr std::string_view kCommandCancelDownload = "cancel_download";
inline constexpr std::string_view kCommandDeleteModel = "delete_model";
inline constexpr std::string_view kCommandCheckUpdate = "check_update";
inline constexpr std::string_view kCommandInstallUpdate = "install_update";
inline constexpr std::string_view kCommandListHistory = "list_history";
inline constexpr std::string_view kCommandOpenTranscript = "open_transcript";
inline constexpr std::string_view kCommandSaveTranscript = "save_transcript";
inline constexpr std::string_view kCommandExportTranscript = "export_transcript";
inline constexpr std::string_view kCommandRemoveHistory = "remove_history";
inline constexpr std::string_view kCommandSaveRecovery = "save_recovery";
inline constexpr std::string_view kCommandDiscardRecovery = "discard_recovery";
inline constexpr std::string_view kCommandChooseSavePath = "choose_save_path";
inline constexpr std::string_view kCommandAnswerClose = "answer_close";
inline constexpr std::string_view kCommandInterruptedBatch = "interrupted_batch";
inline constexpr std::string_view kCommandResumeInterrupted = "resume_interrupted";
inline constexpr std::string_view kCommandDiscardInterrupted = "discard_interrupted";
inline constexpr std::string_view kCommandWatchFolder = "watch_folder";
inline constexpr std::string_view kCommandStopWatching = "stop_watching";
inline constexpr std::string_view kCommandWatchStatus = "watch_status";
inline constexpr std::string_view kCommandAddModel = "add_model";
inline constexpr std::string_view kCommandEnqueue = "enqueue";
inline constexpr std::string_view kCommandCancelFile = "cancel_file";
inline constexpr std::string_view kCommandPauseTranscribe = "pause_transcribe";
inline constexpr std::string_view kCommandResumeTranscribe = "resume_transcribe";
// Every command above; the command table holds exactly these.
inline constexpr std::array<std::string_view, 36> kCommands = {"detect_env", "pick_files", "pick_folder", "expand_inputs", "load_settings", "save_settings", "reveal", "open_url", "transcribe", "cancel_transcribe", "download_model", "list_catalogue", "cancel_download", "delete_model", "check_update", "install_update", "list_history", "open_transcript", "save_transcript", "export_transcript", "remove_history", "save_recovery", "discard_recovery", "choose_save_path", "answer_close", "interrupted_batch", "resume_interrupted", "discard_interrupted", "watch_folder", "stop_watching", "watch_status", "add_model", "enqueue", "cancel_file", "pause_transcribe", "resume_transcribe"};

// ---- events the core sends ----
inline constexpr std::string_view kEventProgress = "vx-progress";
inline constexpr std::string_view kEventSegment = "vx-segment";
inline constexpr std::string_view kEventModelProgress = "model-progress";
inline constexpr std::string_view kEventUpdateProgress = "update-progress";
inline constexpr std::string_view kEventCloseRequested = "vx-close-requested";
inline constexpr std::string_view kEventWatch = "vx-watch";
inline constexpr std::string_view kEventSegmentsReset = "vx-segments-reset";
inline constexpr std::array<std::string_view, 7> kEvents = {"vx-progress", "vx-segment", "vx-segments-reset", "model-progress", "update-progress", "vx-close-requested", "vx-watch"};
// How long the window waits for the page's answer_close before it closes all the same (a page
// that hangs must not keep the window open).
inline constexpr int kCloseAnswerMs = 5000;
// A save_transcript error that begins so wrote every transcript; only the recovery copy stayed.
inline constexpr std::string_view kSavedButRecoveryLeft = "Saved, but the unsaved copy could not be removed: ";

// ---- the stages of one file and where each puts the file's percentage ----
// The engine's own 0-100 is clamped and mapped onto kPercentEngineStart..kPercentEngineEnd, so
// only "done" reaches 100.
inline constexpr std::string_view kStagePreparing = "preparing";
inline constexpr std::string_view kStageConverting = "converting";
inline constexpr std::string_view kStageTranscribing = "transcribing";
inline constexpr std::string_view kStageDone = "done";
inline constexpr std::string_view kStageCancelled = "cancelled";
inline constexpr float kPercentPreparing = 0;
inline constexpr float kPercentConverting = 5;
inline constexpr float kPercentEngineStart = 10;
inline constexpr float kEngineShare = 0.89f;
inline constexpr float kPercentEngineEnd = 99;
inline constexpr float kPercentDone = 100;
static_assert(kPercentEngineEnd == kPercentEngineStart + 100.0f * kEngineShare);
// The time left is estimated once the engine is this far (of its own 0-100) into the current file.
inline constexpr float kEstimateAfterEnginePercent = 10;

// ---- how a file of a batch ended ("status" of its result) ----
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// ---- transcript formats, by the name the page, the settings and the command line use ----
inline constexpr std::array<std::string_view, 6> kOutputFormats = {"txt", "srt", "vtt", "json", "lrc", "csv"};

// ---- limits ----
inline constexpr int kMaxThreads = 256;
// Deepest nesting taken from outside: copying or converting a value recurses once per level.
inline constexpr int kMaxJsonNesting = 512;
// Files one expansion of dropped or picked folders returns at most.
inline constexpr std::size_t kMaxExpandedFiles = 10000;

// ---- what a transcription may ask beyond its files, model and formats ----
inline constexpr std::array<std::string_view, 3> kSpeakerModes = {"none", "stereo", "turns"};
// Words to expect go to the engine as its prompt, which holds a few hundred words at most.
inline constexpr int kMaxPromptChars = 1000;
// Longest subtitle line one may ask for; 0 keeps the engine's own segments.
inline constexpr int kMaxLineChars = 200;
// The one model that marks where the speaker changes.
inline constexpr std::string_view kTurnsModel = "small.en-tdrz";
// The voice detector behind skipping silence, its file name without "ggml-" and ".bin".
inline constexpr std::string_view kVadModel = "silero-v6.2.0";

// ---- models ----
inline constexpr std::string_view kDefaultModel = "large-v3-turbo";
// The model that suits a machine without a GPU: the quantized turbo model runs well there.
inline constexpr std::string_view kRecommendedCpuModel = "large-v3-turbo-q5_0";

// ---- texts the page shows as they stand ----
inline constexpr std::string_view kCancelled = "Cancelled";
inline constexpr std::string_view kAlreadyRunning = "A transcription is already running.";
inline constexpr std::string_view kBatchEndedTitle = "Transcription finished";
inline constexpr std::string_view kNothingInterrupted = "No interrupted transcription to resume.";
inline constexpr std::string_view kModelDoesNotTranslate = "This model does not translate; choose large-v3, medium or small";
inline constexpr std::string_view kModelEnglishOnly = "This model knows English only; choose a multilingual model for other languages";
inline constexpr std::string_view kTurnsNeedTdrz = "Speaker changes need the small.en-tdrz model";
inline constexpr std::string_view kVadMissing = "Skipping silence needs the voice detector; download it in Models…";
inline constexpr std::string_view kPromptTooLong = "The words to expect may be at most 1,000 characters";
inline constexpr std::string_view kOneChannel = "This file has one channel; speaker separation needs a stereo recording";
inline constexpr std::string_view kRepeatedText = "Repeated text found; transcribed again without context";
inline constexpr std::string_view kNoTranscriptionRunning = "No transcription is running.";

}  // namespace vx::contract
// clang-format on
