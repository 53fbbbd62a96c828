#include "transcription/batch.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "environment.hpp"
#include "languages.hpp"
#include "platform/files.hpp"
#include "transcription/conversion.hpp"
#include "transcription/engine_run.hpp"
#include "transcription/finished_file.hpp"
#include "transcription/journal.hpp"

namespace vx {

std::uintmax_t AppHandle::engine_run_audio_bytes() const { return kEngineRunAudioBytes; }

std::expected<BatchPlan, std::string> plan_batch(AppHandle& app, const TranscribeArgs& args) {
    if (args.files.empty()) return std::unexpected("No files selected.");
    if (args.formats.empty()) return std::unexpected("No output format selected.");
    for (const auto& f : args.formats)
        if (!find_output_format(f)) return std::unexpected("Unknown output format: " + f);
    if (args.task != "transcribe" && args.task != "translate") return std::unexpected("Unknown task: " + args.task);
    if (auto known = check_language(args.language); !known) return std::unexpected(known.error());
    auto gpu = args.prefer_gpu ? choose_gpu(app) : std::nullopt;
    const auto cpu_engine = find_engine(app, false);
    auto engine = gpu ? std::optional(gpu->engine.path) : cpu_engine;
    if (!engine) engine = find_engine(app, true);
    // The page shows this text as it stands, with the program's name on this system.
    if (!engine)
        return std::unexpected("No transcription engine found (" + platform::path_to_utf8(engine_file_name()) +
                               " missing).");
    auto model = find_model(app, args.model);
    if (!model) return std::unexpected("Model not found: " + args.model + ". Download it first.");
    auto options = choose_engine_options(
        {args.model, args.language, args.task, args.vad, args.prompt, args.max_line, args.speakers},
        find_model(app, vad_model_file()));
    if (!options) return std::unexpected(options.error());
    // A GPU is trusted once a check on this machine found it working; one found failing is left
    // alone until the engine, the driver or the model changes.
    std::optional<GpuVerdict> check;
    if (gpu && cpu_engine) {
        auto key = verdict_key(*gpu, *model);
        auto kept = kept_verdict(app, key);
        if (kept && !kept->working) {
            gpu.reset();
            engine = cpu_engine;
        } else if (!kept && gpu_check_wanted(app)) {
            check = std::move(key);
        }
    }
    const bool use_gpu = gpu.has_value();

    BatchPlan plan;
    plan.engine = EngineSetup{*engine,
                              use_gpu,
                              std::nullopt,
                              *model,
                              options->language,
                              args.formats,
                              args.threads.value_or(default_engine_threads()),
                              args.task == "translate",
                              options->engine};
    plan.formats = args.formats;
    plan.model = args.model;
    plan.language = args.language;
    if (std::ranges::find(args.formats, "json") == args.formats.end()) plan.engine.formats.emplace_back("json");
    // An empty folder name is no folder: transcripts go beside the inputs.
    if (args.output_dir && !args.output_dir->empty()) plan.output_dir = args.output_dir;
    plan.name_set = args.name_set;
    plan.loop_guard = args.loop_guard;
    plan.stereo = options->engine.diarize;
    plan.label = use_gpu ? "GPU" : "CPU";
    plan.run_audio_bytes = app.engine_run_audio_bytes();
    plan.ffmpeg = find_ffmpeg(app);
    if (use_gpu && cpu_engine) {
        plan.cpu_fallback = plan.engine;
        plan.cpu_fallback->engine = *cpu_engine;
        plan.cpu_fallback->use_gpu = false;
        plan.gpu_check = std::move(check);
    }
    if (use_gpu && gpu->engine.api == GpuApi::cuda) plan.engine.cuda_dir = find_cuda_runtime_dir();
    return plan;
}

namespace {

bool is_regular_input(const std::string& input) {
    std::error_code ec;
    return fs::is_regular_file(platform::path_from_utf8(input), ec);
}

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

FileResult cancelled_result(const std::string& input, const BatchPlan& plan) {
    return FileResult{input,      false, FileStatus::cancelled,   "",          {},
                      plan.label, 0,     std::string(kCancelled), std::nullopt};
}

void apply(FileResult& r, EngineOutcome outcome, double seconds_before) {
    if (!outcome) {
        r.error = std::move(outcome.error().message);
        if (outcome.error().ran) r.seconds = seconds_before + outcome.error().seconds;
        return;
    }
    r.ok = true;
    r.status = FileStatus::done;
    r.text = std::move(outcome->text);
    r.outputs = std::move(outcome->outputs);
    r.seconds = seconds_before + outcome->seconds;
}

// A file of the batch on its way: what its own checks and conversion gave.
struct FileState {
    std::optional<FileResult> result;  // final, or the file's own failure before the engine
    std::optional<EngineJob> job;      // ready for the engine
    double prepare_seconds = 0;
    fs::path base;                   // where the user's transcripts go
    std::optional<double> duration;  // of the audio the engine heard
};

// The file has ended: it keeps `r`, and can no longer be cancelled alone.
void end_file(RunControl& control, std::vector<FileState>& states, std::size_t i, FileResult r,
              const FileEnded& ended) {
    states[i].result = std::move(r);
    control.ended(i);
    if (ended) ended(i);
}

// A file cancelled alone ends as "Cancelled", and the page learns it from that file.
void end_cancelled(FileEvents& events, RunControl& control, std::vector<FileState>& states, const FileSlot& slot,
                   const BatchPlan& plan, const FileEnded& ended) {
    end_file(control, states, slot.index, cancelled_result(slot.input, plan), ended);
    events.progress(slot, events.reached(slot.index), kStageCancelled);
}

// Checks and converts the files from `from` on, in order, until their audio fills one engine run.
// The first file's events go out at once (every file before it is finished), the others' wait for
// the engine. Returns where the next run starts.
std::size_t prepare_run(FileEvents& events, const std::vector<std::string>& files, const std::vector<fs::path>& bases,
                        const BatchPlan& plan, TempArea& temps, RunControl& control, std::vector<FileState>& states,
                        std::size_t from, const FileEnded& ended) {
    events.release_through(from);
    std::uintmax_t audio_bytes = 0;
    std::size_t i = from;
    for (; i < files.size() && audio_bytes < plan.run_audio_bytes && !control.cancelled(); ++i) {
        control.wait_while_paused();
        const auto start = Clock::now();
        const FileSlot slot{i, files.size(), files[i]};
        if (control.cancelled(i)) {
            if (control.cancelled()) return i;
            end_cancelled(events, control, states, slot, plan, ended);
            continue;
        }
        events.progress(slot, kPercentPreparing, kStagePreparing);
        FileResult r{slot.input, false, FileStatus::failed, "", {}, plan.label, 0, std::nullopt, std::nullopt};
        const fs::path target_dir = bases[i].parent_path();
        // A NUL would end the path early at the system and so name another file.
        if (slot.input.find('\0') != std::string::npos || !present(platform::path_from_utf8(slot.input))) {
            r.error = "File not found";
        } else if (!is_regular_input(slot.input)) {
            // A FIFO or device would hold the converter or engine for ever; a directory is no audio.
            r.error = "Not a regular file";
        } else if (target_dir.native().find('\0') != std::string::npos || !platform::probe_writable(target_dir)) {
            // Known before the conversion and the engine run, not after them.
            r.error = "Cannot write transcripts to " + platform::path_to_utf8(target_dir);
        } else if (auto audio = prepare_audio(events, slot, plan.ffmpeg, temps, control, plan.stereo); !audio) {
            if (audio.error().cancelled) {
                if (control.cancelled()) return i;
                end_cancelled(events, control, states, slot, plan, ended);
                continue;
            }
            r.error = std::move(audio.error().message);
        } else if (auto dir = temps.dir(); !dir) {
            r.error = "Cannot create the batch's temporary folder: " + TempArea::why_none();
        } else {
            std::error_code ec;
            const auto size = fs::file_size(audio->wav, ec);
            audio_bytes += ec ? 0 : size;
            states[i].base = bases[i];
            states[i].duration = wav_seconds(audio->wav);
            // The engine writes into the private folder, never where the user will look: a link
            // there would be followed, and what a full disk cuts short would pass for a transcript.
            states[i].job.emplace(EngineJob{slot, std::move(*audio), private_engine_base(*dir, i, slot.input)});
            states[i].prepare_seconds = seconds_between(start, Clock::now());
            continue;
        }
        end_file(control, states, i, std::move(r), ended);
    }
    return i;
}

// The job's audio for another run; the job keeps owning it.
EngineJob borrowed(const EngineJob& job) {
    return EngineJob{job.slot, PreparedAudio{job.audio.wav, std::nullopt}, job.base};
}

void fail(FileResult& r, std::string message) {
    r.ok = false;
    r.status = FileStatus::failed;
    r.outputs.clear();
    r.error = std::move(message);
}

// A file the engine got through: its transcripts checked and placed where the user wants them,
// and its entry in the history.
void settle(const AppHandle& app, const BatchPlan& plan, const FileState& st, const fs::path& engine_base,
            FileResult& r) {
    auto placed = place_transcripts(engine_base, r.outputs, plan.formats, st.base);
    if (!placed) return fail(r, std::move(placed.error()));
    r.outputs = std::move(placed->outputs);
    if (!placed->document) return;  // an engine without -ojf
    if (plan.language == "auto") r.detected_language = placed->document->language;
    r.history_id = keep_in_history(app, FinishedFile{r.input, std::move(placed->written), plan.formats, plan.model,
                                                     plan.language, std::move(*placed->document), st.duration});
}

// The check before a GPU is trusted, on the first file that got to the engine; a GPU found
// failing gives the batch to the CPU build.
void check_gpu_first(AppHandle& app, BatchPlan& plan, TempArea& temps, RunControl& control,
                     const std::vector<FileState>& states) {
    if (!plan.gpu_check || !plan.cpu_fallback) return;
    auto first = std::ranges::find_if(states, [](const FileState& st) { return st.job.has_value(); });
    auto dir = temps.dir();
    if (first == states.end() || !dir) return;
    auto verdict =
        check_gpu(app, *plan.gpu_check, plan.engine, *plan.cpu_fallback, first->job->audio.wav, *dir, control);
    if (!verdict) return;  // cancelled: the batch ends
    plan.gpu_check.reset();
    if (verdict->working) return;
    plan.engine = *plan.cpu_fallback;
    plan.cpu_fallback.reset();
    plan.label = "CPU";
}

// Runs the prepared files through one engine process, then on its own each file that process
// did not get to (an engine that takes one file, an unreadable file, a run that broke off).
void transcribe_prepared(AppHandle& app, FileEvents& events, const std::vector<std::string>& files,
                         const BatchPlan& plan, RunControl& control, std::vector<FileState>& states,
                         const FileEnded& ended) {
    std::vector<EngineJob> jobs;
    std::vector<fs::path> engine_bases;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (!states[i].job) continue;
        if (control.cancelled(i) && !control.cancelled()) {
            end_cancelled(events, control, states, states[i].job->slot, plan, ended);
            states[i].job.reset();
            continue;
        }
        engine_bases.push_back(states[i].job->base);
        jobs.push_back(std::move(*states[i].job));
        states[i].job.reset();
        owner.push_back(i);
    }
    auto finish = [&](std::size_t k, EngineOutcome outcome) {
        FileState& st = states[owner[k]];
        std::vector<std::string> notes;
        const EngineSetup* setup = &plan.engine;
        std::string label = plan.label;
        // A GPU run that failed is not the file's fault: the CPU build gets it.
        if (!outcome && !outcome.error().cancelled && plan.cpu_fallback && !control.cancelled() &&
            !control.cancelled_alone(owner[k])) {
            const std::string why = "GPU run failed (" + gpu_failure_reason(outcome.error()) + ")";
            remove_engine_files(engine_bases[k], plan.engine.formats);
            setup = &*plan.cpu_fallback;
            label = "CPU";
            events.segments_reset(jobs[k].slot);
            outcome = run_engine(events, *setup, borrowed(jobs[k]), control);
            if (outcome) notes.push_back(why + "; transcribed on the CPU");
            else if (!outcome.error().cancelled)
                outcome.error().message = why + ", and on the CPU: " + outcome.error().message;
        }
        if (outcome && plan.loop_guard) {
            if (auto first = engine_document(engine_bases[k]); first && has_repeated_text(*first)) {
                // Carried context is what keeps a loop going: without it each window starts afresh.
                remove_engine_files(engine_bases[k], plan.engine.formats);
                EngineSetup again = *setup;
                again.options.no_context = true;
                const double first_seconds = outcome->seconds;
                events.segments_reset(jobs[k].slot);
                outcome = run_engine(events, again, borrowed(jobs[k]), control);
                if (outcome) outcome->seconds += first_seconds;
                else outcome.error().seconds += first_seconds;
                notes.emplace_back(contract::kRepeatedText);
            }
        }
        if (!outcome && outcome.error().cancelled && control.cancelled()) return;  // open: where the cancel came
        // A file cancelled alone ends so even when the engine got through it before it heard.
        if (control.cancelled_alone(owner[k])) {
            remove_engine_files(engine_bases[k], plan.engine.formats);
            end_cancelled(events, control, states, jobs[k].slot, plan, ended);
            return;
        }
        FileResult r{files[owner[k]], false, FileStatus::failed, "", {}, label, 0, std::nullopt, std::nullopt};
        apply(r, std::move(outcome), st.prepare_seconds);
        if (r.ok) {
            r.notes = std::move(notes);
            settle(app, plan, st, engine_bases[k], r);
        }
        // Placed or failed, the engine's copies have done their work; the batch's folder goes at
        // its end anyway, but a long batch need not hold every file's.
        remove_engine_files(engine_bases[k], plan.engine.formats);
        end_file(control, states, owner[k], std::move(r), ended);
    };
    std::vector<std::optional<EngineOutcome>> outcomes(jobs.size());
    if (jobs.size() > 1) outcomes = run_engine(events, plan.engine, jobs, control);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        if (!outcomes[k]) {
            if (control.cancelled()) break;
            if (control.cancelled(owner[k])) {
                end_cancelled(events, control, states, jobs[k].slot, plan, ended);
                jobs[k].audio.temp.reset();
                continue;
            }
            outcomes[k] = run_engine(events, plan.engine, borrowed(jobs[k]), control);
        }
        finish(k, std::move(*outcomes[k]));
        jobs[k].audio.temp.reset();  // its audio is no longer needed
    }
}

}  // namespace

std::vector<FileResult> run_batch(AppHandle& app, const std::vector<std::string>& given, const BatchPlan& planned,
                                  RunControl& control, const FileEnded& ended) {
    BatchPlan plan = planned;  // the check may give it to the CPU
    FileEvents events(app, control);
    // The page hears of each file when the engine (or the run's start) reaches it, as when files
    // go one by one.
    events.hold_from(0);
    TempArea temps;
    std::vector<std::string> files;
    std::vector<FileState> states;
    std::vector<fs::path> bases;
    // Files enqueued while the batch runs join at its end; each keeps the name it was given first.
    auto take_enqueued = [&] {
        auto more = control.files_from(files.size());
        if (more.empty()) return;
        files.insert(files.end(), more.begin(), more.end());
        states.resize(files.size());
        auto named = output_bases(files, plan.output_dir, plan.name_set);
        bases.insert(bases.end(), named.begin() + static_cast<std::ptrdiff_t>(bases.size()), named.end());
    };
    control.open(given);
    for (std::size_t next = 0; !control.cancelled();) {
        take_enqueued();
        if (next >= files.size()) {
            if (control.close_at(files.size())) break;
            continue;
        }
        next = prepare_run(events, files, bases, plan, temps, control, states, next, ended);
        if (!control.cancelled()) check_gpu_first(app, plan, temps, control, states);
        if (!control.cancelled()) transcribe_prepared(app, events, files, plan, control, states, ended);
    }
    // A cancel closes the batch: what was enqueued before it is part of the answer.
    control.close_at(files.size());
    take_enqueued();
    if (files.empty()) return {};

    // The file the cancel caught is the first without a result: it and every file after it are
    // "Cancelled", and the page learns it from that file.
    std::size_t cut = files.size();
    for (std::size_t i = 0; i < files.size() && cut == files.size(); ++i)
        if (!states[i].result) cut = i;
    if (cut < files.size()) {
        events.release_through(cut);
        events.progress(FileSlot{cut, files.size(), files[cut]}, events.reached(cut), kStageCancelled);
    } else {
        events.release_through(files.size() - 1);
    }
    std::vector<FileResult> out;
    out.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i < cut) out.push_back(std::move(*states[i].result));
        else out.push_back(cancelled_result(files[i], plan));
    }
    return out;
}

namespace {

// The application's batch for as long as it runs.
class BatchLease {
public:
    static std::optional<BatchLease> take(BatchSlot& slot) {
        auto control = slot.begin();
        if (!control) return std::nullopt;
        return BatchLease(slot, std::move(control));
    }
    BatchLease(BatchLease&& o) noexcept : slot_(o.slot_), control_(std::move(o.control_)) {}
    BatchLease& operator=(BatchLease&&) = delete;
    ~BatchLease() {
        if (control_) slot_.end();
    }
    RunControl& control() const { return *control_; }

private:
    BatchLease(BatchSlot& slot, std::shared_ptr<RunControl> c) : slot_(slot), control_(std::move(c)) {}
    BatchSlot& slot_;
    std::shared_ptr<RunControl> control_;
};

}  // namespace

std::shared_ptr<RunControl> BatchSlot::begin() {
    std::lock_guard lock(m_);
    if (running_) return nullptr;
    running_ = std::make_shared<RunControl>();
    return running_;
}

void BatchSlot::end() {
    std::lock_guard lock(m_);
    running_.reset();
}

bool BatchSlot::cancel() {
    std::lock_guard lock(m_);
    if (!running_) return false;
    running_->cancel();
    return true;
}

BatchTally tally_of(const std::vector<FileResult>& results) {
    BatchTally t;
    for (const auto& r : results) {
        if (r.status == FileStatus::done) ++t.done;
        else if (r.status == FileStatus::cancelled) ++t.cancelled;
        else ++t.failed;
    }
    return t;
}

namespace {

// A batch from its plan to its end, its journal kept as each file ends. A batch that the program's
// end cuts short keeps its journal; one that gets to its end, or is cancelled, does not.
std::expected<std::vector<FileResult>, std::string> run_journaled(AppHandle& app, const TranscribeArgs& args,
                                                                  RunControl& control,
                                                                  std::optional<BatchJournal>& journal) {
    auto plan = plan_batch(app, args);
    if (!plan) return std::unexpected(plan.error());
    if (!journal)
        if (auto started = BatchJournal::start(app, args)) journal.emplace(std::move(*started));
    FileEnded ended;
    if (journal) ended = [&journal](std::size_t i) { journal->ended(i); };
    // A crash must not forget what was added meanwhile.
    if (journal) control.on_enqueue([&journal](const std::vector<std::string>& files) { journal->add(files); });
    // Released when the batch ends however it ends, on the thread that took it.
    auto awake = app.keep_awake();
    auto results = run_batch(app, args.files, *plan, control, ended);
    control.on_enqueue(nullptr);
    awake.reset();
    if (journal) journal->close();
    app.batch_ended(tally_of(results));
    return results;
}

}  // namespace

std::string tally_text(const BatchTally& t) {
    std::string text = std::to_string(t.done) + (t.done == 1 ? " file transcribed" : " files transcribed");
    if (t.failed) text += ", " + std::to_string(t.failed) + " failed";
    if (t.cancelled) text += ", " + std::to_string(t.cancelled) + " cancelled";
    return text;
}

std::expected<std::vector<FileResult>, std::string> transcribe(AppHandle& app, TranscribeArgs args) {
    auto lease = BatchLease::take(app.batches());
    if (!lease) return std::unexpected(std::string(kAlreadyRunning));
    std::optional<BatchJournal> journal;
    return run_journaled(app, args, lease->control(), journal);
}

std::expected<std::vector<FileResult>, std::string> resume_interrupted(AppHandle& app) {
    auto lease = BatchLease::take(app.batches());
    if (!lease) return std::unexpected(std::string(kAlreadyRunning));
    auto journal = BatchJournal::take_over(app);
    if (!journal) return std::unexpected(std::string(kNothingInterrupted));
    TranscribeArgs args = journal->batch().args;
    // Named as the whole batch named them, so that a file keeps the name it would have had.
    if (args.name_set.empty()) args.name_set = args.files;
    args.files = journal->run_files();
    return run_journaled(app, args, lease->control(), journal);
}

std::expected<bool, std::string> cancel_transcribe(AppHandle& app) { return app.batches().cancel(); }

std::shared_ptr<RunControl> BatchSlot::running() {
    std::lock_guard lock(m_);
    return running_;
}

std::expected<std::vector<std::size_t>, std::string> enqueue(AppHandle& app, std::vector<std::string> files) {
    if (files.empty()) return std::unexpected("No files selected.");
    auto control = app.batches().running();
    auto added = control ? control->enqueue(files) : std::nullopt;
    if (!added) return std::unexpected(std::string(contract::kNoTranscriptionRunning));
    return std::move(*added);
}

std::expected<bool, std::string> cancel_file(AppHandle& app, std::size_t index) {
    auto control = app.batches().running();
    return control && control->cancel_file(index);
}

std::expected<bool, std::string> pause_transcribe(AppHandle& app) {
    auto control = app.batches().running();
    return control && control->pause();
}

std::expected<bool, std::string> resume_transcribe(AppHandle& app) {
    auto control = app.batches().running();
    return control && control->resume();
}

}  // namespace vx
