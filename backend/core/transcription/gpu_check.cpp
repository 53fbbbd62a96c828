/*
 * Decides whether the GPU build gives usable transcripts by running the same short sample on the
 * CPU and then on the GPU, and remembers the answer in the settings. The CPU run supplies both the
 * GPU's time limit and the text to compare with. Verdicts are looked up by a key made of device,
 * engine, driver and model, so a change in any of them leads to a miss and a new check. The
 * command wraps this with the batch slot, the search for engines and model, and the preparation of
 * the audio.
 */
#include "transcription/gpu_check.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "json_util.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "settings.hpp"
#include "transcription/batch.hpp"
#include "transcription/conversion.hpp"
#include "transcription/finished_file.hpp"

namespace vx {

namespace {

constexpr const char* kVerdictsKey = "gpu_checks";
// One per device, engine, driver and model tried lately; older ones are forgotten.
constexpr std::size_t kKeptVerdicts = 8;

// Gives "size@mtime", so a file replaced at the same path gets another stamp. A file that cannot
// be examined gives an empty one.
std::string stamp_text(const fs::path& p) {
    auto s = platform::file_stamp(p);
    if (!s) return "";
    return std::to_string(s->size) + "@" + std::to_string(s->mtime_ns);
}

// The result and its reason are left out, so a fresh verdict matches, and replaces, an older one
// that came out differently.
bool same_key(const GpuVerdict& a, const GpuVerdict& b) {
    return a.device == b.device && a.engine == b.engine && a.engine_stamp == b.engine_stamp && a.driver == b.driver &&
           a.model == b.model && a.model_stamp == b.model_stamp;
}

std::string text_member(const ojson& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns the verdicts in stored order, newest first. Entries without a boolean "working" are
// skipped, while a missing text field just reads as empty and so matches no key that has a value
// there.
std::vector<GpuVerdict> kept_verdicts(AppHandle& app) {
    std::vector<GpuVerdict> out;
    auto settings = load_settings(app);
    if (!settings) return out;
    auto it = settings->find(kVerdictsKey);
    if (it == settings->end() || !it->is_array()) return out;
    for (const auto& j : *it) {
        if (!j.is_object() || !j.contains("working") || !j["working"].is_boolean()) continue;
        out.push_back({text_member(j, "device"), text_member(j, "engine"), text_member(j, "engine_stamp"),
                       text_member(j, "driver"), text_member(j, "model"), text_member(j, "model_stamp"),
                       j["working"].get<bool>(), text_member(j, "reason")});
    }
    return out;
}

void keep_verdict(AppHandle& app, const GpuVerdict& verdict) {
    auto verdicts = kept_verdicts(app);
    // Dropping the old verdict for this key, then inserting at the front, keeps one per key and
    // the newest first; the resize then forgets the oldest, so a ninth key pushes out the last.
    std::erase_if(verdicts, [&](const GpuVerdict& v) { return same_key(v, verdict); });
    verdicts.insert(verdicts.begin(), verdict);
    if (verdicts.size() > kKeptVerdicts) verdicts.resize(kKeptVerdicts);
    // A verdict that cannot be kept is only asked for again next time.
    (void)save_settings(app, json::parse(ojson{{kVerdictsKey, verdicts}}.dump()));
}

// The character of a transcript that is one character repeated ("!!!!", what a GPU build gives
// when its arithmetic is broken).
std::optional<char> repeated_character(const std::string& text) {
    std::string letters;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') letters += c;
    // One character alone is no repetition, and the size check also keeps front() off an empty
    // string. Blanks were dropped above, so "! ! !" counts as repeated. The comparison is by byte.
    if (letters.size() < 2 || !std::ranges::all_of(letters, [&](char c) { return c == letters.front(); }))
        return std::nullopt;
    return letters.front();
}

bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The time-out has its own flag because it ends the engine through a cancel, which the outcome
// alone would not tell from other failures.
struct SampleRun {
    EngineOutcome outcome;
    bool timed_out = false;
    double seconds = 0;
};

// One sample run, ended when it passes `limit` or `control` is cancelled.
SampleRun run_sample(AppHandle& app, const EngineSetup& setup, const fs::path& wav, const fs::path& base,
                     std::chrono::milliseconds limit, RunControl& control) {
    // A control of its own lets the time limit stop this run without cancelling the caller's whole
    // batch.
    RunControl mine;
    bool timed_out = false;
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    // The batch's cancel has no signal of its own to wait on, so it is looked at now and then.
    std::jthread watch([&] {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(m);
        while (!done) {
            if (control.cancelled()) return mine.cancel();
            if (std::chrono::steady_clock::now() >= until) {
                timed_out = true;
                return mine.cancel();
            }
            // Waiting releases the lock, so the end of the run can be signalled at once; a cancel
            // or the limit is noticed within about 50 ms.
            done_cv.wait_for(lock, std::chrono::milliseconds(50));
        }
    });
    FileEvents quiet(app);
    quiet.hold_from(0);  // the check's progress is no file's
    EngineJob job{FileSlot{0, 1, platform::path_to_utf8(wav)}, PreparedAudio{wav, std::nullopt}, base};
    const auto start = std::chrono::steady_clock::now();
    SampleRun run{run_engine(quiet, setup, std::move(job), mine)};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        // Set under the lock, so the change cannot slip in between the watcher's test and its wait
        // and leave the signal unheard.
        std::lock_guard lock(m);
        done = true;
    }
    done_cv.notify_all();
    // The watcher writes the time-out flag, so it is read only after the join.
    watch.join();
    run.timed_out = timed_out;
    remove_engine_files(base, setup.formats);
    return run;
}

// Why the GPU's sample is not to be trusted; empty when it is.
std::string judge(const SampleRun& gpu, const SampleRun& cpu, std::chrono::milliseconds limit) {
    // Asked first, because a run stopped at its limit may also carry a failed outcome, and that
    // would be worded as the engine's own failure.
    if (gpu.timed_out)
        return "the engine did not finish within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
    if (!gpu.outcome) return gpu_failure_reason(gpu.outcome.error());
    const std::string& text = gpu.outcome->text;
    // Four characters are shown however long the text was: a page of "!" is reported as "!!!!".
    if (auto c = repeated_character(text)) return "the engine wrote only \"" + std::string(4, *c) + "\"";
    // Silence gives no text on the CPU either: then there is nothing to hold against the GPU.
    if (is_blank(text) && cpu.outcome && !is_blank(cpu.outcome->text)) return "the engine gave no text";
    // A blank GPU text also passes when the CPU run failed, as there is then no reference to hold
    // against it.
    return "";
}

}  // namespace

void to_json(ojson& j, const GpuVerdict& v) {
    j = ojson::object();
    j["device"] = v.device;
    j["engine"] = v.engine;
    j["engine_stamp"] = v.engine_stamp;
    j["driver"] = v.driver;
    j["model"] = v.model;
    j["model_stamp"] = v.model_stamp;
    j["working"] = v.working;
    j["reason"] = v.reason;
    // Derived for display; reading the settings back ignores it and builds it anew from the other
    // fields.
    j["text"] = verdict_text(v);
}

std::string verdict_text(const GpuVerdict& v) {
    return v.device + (v.working ? " \u2014 working" : " \u2014 not used: " + v.reason);
}

// The result is still "not working" with no reason, so it serves for lookup and as the start of a
// verdict, not as one.
GpuVerdict verdict_key(const GpuChoice& gpu, const fs::path& model) {
    GpuVerdict key;
    key.device = gpu.device.name;
    key.engine = platform::path_to_utf8(gpu.engine.path);
    key.engine_stamp = stamp_text(gpu.engine.path);
    key.driver = gpu.device.driver;
    key.model = platform::path_to_utf8(model);
    key.model_stamp = stamp_text(model);
    return key;
}

std::optional<GpuVerdict> kept_verdict(AppHandle& app, const GpuVerdict& key) {
    for (auto& v : kept_verdicts(app))
        if (same_key(v, key)) return v;
    return std::nullopt;
}

std::optional<GpuVerdict> latest_verdict(AppHandle& app, const GpuChoice& gpu) {
    // The model is left empty because the comparison below skips both model fields. The list is
    // newest first, so the first match is the latest.
    const GpuVerdict key = verdict_key(gpu, {});
    for (auto& v : kept_verdicts(app))
        if (v.device == key.device && v.engine == key.engine && v.engine_stamp == key.engine_stamp &&
            v.driver == key.driver)
            return v;
    return std::nullopt;
}

bool gpu_check_wanted(AppHandle& app) {
    auto settings = load_settings(app);
    if (!settings) return true;
    auto it = settings->find("gpu_check");
    // Only a stored boolean false turns the check off; a missing value or one of another type
    // leaves it on.
    return it == settings->end() || !it->is_boolean() || it->get<bool>();
}

std::string gpu_failure_reason(const EngineFailure& failure) {
    // Asked before the exit code, which such a run may have as well and which would give a vaguer
    // reason.
    if (failure.out_of_memory) return "the graphics card ran out of memory";
    if (!failure.ran) return "the engine did not start";
    if (!failure.exit_code) return "the engine wrote no transcript";
#ifdef _WIN32
    // Windows ends a crashed program with an exception code: 0xC0000005 and its kind.
    const bool crashed = static_cast<unsigned>(*failure.exit_code) >= 0xC0000000u;
#else
    // A segmentation fault, signal 11, is seen as 139.
    const bool crashed = *failure.exit_code > 128;  // 128 + the signal that ended it
#endif
    if (crashed) return "the engine crashed";
    if (*failure.exit_code == 0) return "the engine wrote no transcript";
    return "the engine failed with exit code " + std::to_string(*failure.exit_code);
}

std::optional<GpuVerdict> check_gpu(AppHandle& app, const GpuVerdict& key, const EngineSetup& gpu,
                                    const EngineSetup& cpu, const fs::path& wav, const fs::path& temp_dir,
                                    RunControl& control) {
    // Takes the setup by value, so the caller's keeps its own formats and duration.
    auto sample = [](EngineSetup s) {
        s.formats = {"txt"};
        s.duration_ms = kGpuCheckSampleMs;
        return s;
    };
    // The CPU first: its time sets the GPU's limit, so a slow processor does not fail a good card.
    const SampleRun reference =
        run_sample(app, sample(cpu), wav, temp_dir / "gpu-check-cpu", app.gpu_check_limit() * 5, control);
    // A cancelled run looks like a failed one, so it has to leave here and after the GPU's run,
    // before a false verdict is judged and kept.
    if (control.cancelled()) return std::nullopt;
    // Twice the CPU's time is added to the base limit, in milliseconds: a 12 s reference adds
    // 24000.
    const auto limit =
        app.gpu_check_limit() + std::chrono::milliseconds(static_cast<long long>(reference.seconds * 2000));
    const SampleRun on_gpu = run_sample(app, sample(gpu), wav, temp_dir / "gpu-check-gpu", limit, control);
    if (control.cancelled()) return std::nullopt;
    GpuVerdict verdict = key;
    verdict.reason = judge(on_gpu, reference, limit);
    verdict.working = verdict.reason.empty();
    keep_verdict(app, verdict);
    return verdict;
}

std::expected<GpuVerdict, std::string> check_gpu_command(AppHandle& app, std::string file, std::string model) {
    auto lease = app.batches().begin();
    if (!lease) return std::unexpected(std::string(kAlreadyRunning));
    // Frees the batch slot on every return below. It is set up only once the slot was obtained, so
    // a refused call cannot end the batch that holds it, and it outlives the temporary folder
    // declared later.
    struct End {
        BatchSlot& slot;
        ~End() { slot.end(); }
    } end{app.batches()};
    auto gpu = choose_gpu(app);
    if (!gpu) return std::unexpected(std::string("No GPU with a GPU build of the engine found"));
    auto cpu_engine = find_engine(app, false);
    if (!cpu_engine) return std::unexpected(std::string("No CPU build of the engine to compare with"));
    auto model_path = find_model(app, model);
    if (!model_path) return std::unexpected("Model not found: " + model + ". Download it first.");
    if (!present(platform::path_from_utf8(file))) return std::unexpected("File not found: " + file);

    TempArea temps;
    auto dir = temps.dir();
    if (!dir) return std::unexpected("Cannot create a temporary folder: " + TempArea::why_none());
    FileEvents quiet(app);
    quiet.hold_from(0);
    auto audio = prepare_audio(quiet, FileSlot{0, 1, file}, find_ffmpeg(app), temps, *lease);
    if (!audio) return std::unexpected(audio.error().message);
    EngineSetup cpu{*cpu_engine, false, std::nullopt, *model_path, "auto", {"txt"}, default_engine_threads()};
    // Copied from the CPU's setup so that the two runs differ only in the engine and its GPU
    // settings.
    EngineSetup on_gpu = cpu;
    on_gpu.engine = gpu->engine.path;
    on_gpu.use_gpu = true;
    if (gpu->engine.api == GpuApi::cuda) on_gpu.cuda_dir = find_cuda_runtime_dir();
    auto verdict = check_gpu(app, verdict_key(*gpu, *model_path), on_gpu, cpu, audio->wav, *dir, *lease);
    if (!verdict) return std::unexpected(std::string(kCancelled));
    return *verdict;
}

}  // namespace vx
