#include "transcription.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "environment.hpp"
#include "json_util.hpp"
#include "platform/cpu.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"

namespace vx {

// ---- records ----

void from_json(const json& j, TranscribeArgs& a) {
    j.at("files").get_to(a.files);
    j.at("language").get_to(a.language);
    j.at("model").get_to(a.model);
    j.at("formats").get_to(a.formats);
    j.at("prefer_gpu").get_to(a.prefer_gpu);
    a.threads.reset();
    if (auto it = j.find("threads"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > kMaxThreads)
            throw json::other_error::create(
                501, "threads must be a whole number from 1 to " + std::to_string(kMaxThreads), &j);
        a.threads = it->get<int>();
    }
    // Optional members: absent and null both mean the default.
    a.output_dir.reset();
    if (auto it = j.find("output_dir"); it != j.end() && !it->is_null()) a.output_dir = it->get<std::string>();
    if (auto it = j.find("task"); it != j.end() && !it->is_null()) it->get_to(a.task);
}

void to_json(ojson& j, const FileResult& r) {
    j = ojson::object();
    j["input"] = r.input;
    j["ok"] = r.ok;
    j["text"] = r.text;
    j["outputs"] = r.outputs;
    j["engine"] = r.engine;
    j["seconds"] = r.seconds;
    j["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
}

void to_json(ojson& j, const ProgressPayload& p) {
    j = ojson::object();
    j["index"] = p.index;
    j["total"] = p.total;
    j["input"] = p.input;
    j["percent"] = float_json(p.percent);
    j["stage"] = p.stage;
}

void emit_progress(AppHandle& app, const FileSlot& slot, float percent, std::string_view stage) {
    app.emit("vx-progress", ojson(ProgressPayload{slot.index, slot.total, slot.input, percent, std::string(stage)}));
}

void FileEvents::emit_locked(std::size_t index, std::string_view event, ojson payload) {
    if (index >= held_from_) held_.push_back({index, std::string(event), std::move(payload)});
    else app_.emit(event, payload);
}

void FileEvents::progress(const FileSlot& slot, float percent, std::string_view stage) {
    std::lock_guard lock(m_);
    if (reached_.size() <= slot.index) reached_.resize(slot.index + 1, kPercentPreparing);
    reached_[slot.index] = percent;
    emit_locked(slot.index, "vx-progress",
                ojson(ProgressPayload{slot.index, slot.total, slot.input, percent, std::string(stage)}));
}

void FileEvents::segment(const FileSlot& slot, std::string text) {
    std::lock_guard lock(m_);
    emit_locked(slot.index, "vx-segment", ojson::array({slot.index, std::move(text)}));
}

void FileEvents::hold_from(std::size_t index) {
    std::lock_guard lock(m_);
    held_from_ = std::min(held_from_, index);
}

void FileEvents::release_through(std::size_t index) {
    std::lock_guard lock(m_);
    if (index < held_from_) return;
    std::vector<Held> keep;
    // Stable by file: files come out in order, each with its events in the order they happened.
    std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.index < b.index; });
    for (auto& h : held_) {
        if (h.index <= index) app_.emit(h.event, h.payload);
        else keep.push_back(std::move(h));
    }
    held_ = std::move(keep);
    held_from_ = index + 1;
}

float FileEvents::reached(std::size_t index) const {
    std::lock_guard lock(m_);
    return index < reached_.size() ? reached_[index] : kPercentPreparing;
}

bool RunControl::cancelled() const {
    std::lock_guard lock(m_);
    return cancelled_;
}

void RunControl::cancel() {
    std::lock_guard lock(m_);
    cancelled_ = true;
    if (child_) child_->stop();
}

RunControl::Watch::Watch(RunControl& control, platform::StopHandle child) : control_(control) {
    std::lock_guard lock(control_.m_);
    // A cancel that came between the check before starting and now still ends the child.
    if (control_.cancelled_) child.stop();
    control_.child_ = std::move(child);
}

RunControl::Watch::~Watch() {
    std::lock_guard lock(control_.m_);
    control_.child_.reset();
}

// ---- parsing ----

std::optional<float> parse_progress(std::string_view line) {
    static constexpr std::string_view kMarker = "progress =";
    auto pos = line.find(kMarker);
    if (pos == std::string_view::npos) return std::nullopt;
    std::string digits;
    for (char c : line.substr(pos + kMarker.size()))
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.empty()) return std::nullopt;
    float p = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    if (ec == std::errc::result_out_of_range) p = std::numeric_limits<float>::infinity();
    // The engine's own figure can pass 100; the file's share of the bar must not.
    p = std::clamp(p, 0.0f, 100.0f);
    // Two statements so that nothing fuses the multiply and the add: the page sees 50.05 for 45.
    float scaled = p * kEngineShare;
    return scaled + kPercentEngineStart;
}

std::optional<std::string> parse_segment(std::string_view line) {
    std::string t = trim_unicode(line);
    if (t.empty() || t.front() != '[' || t.find("-->") == std::string::npos) return std::nullopt;
    return t;
}

void read_lines(platform::PipeReader& pipe, const std::function<void(std::string_view)>& on_line) {
    std::array<char, 8192> buf;
    std::string pending;
    bool dropping = false;  // the current line was cut and handed over; skip to its end
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
    };
    // Adds to the pending line, handing it over cut once it reaches the cap.
    auto take = [&](std::string_view piece) {
        if (dropping) return;
        pending.append(piece.substr(0, kMaxLineBytes - pending.size()));
        if (pending.size() < kMaxLineBytes) return;
        deliver(pending);
        pending.clear();
        dropping = true;
    };
    for (;;) {
        auto n = pipe.read_some(buf);
        if (!n || *n == 0) break;
        std::string_view chunk(buf.data(), *n);
        for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
            if (dropping) {
                dropping = false;
            } else if (pending.empty() && nl < kMaxLineBytes) {
                deliver(chunk.substr(0, nl));
            } else {
                take(chunk.substr(0, nl));
                if (!dropping) deliver(pending);
                pending.clear();
                dropping = false;
            }
            chunk.remove_prefix(nl + 1);
        }
        take(chunk);
    }
    if (!pending.empty()) deliver(pending);
}

// ---- audio conversion ----

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The file name without its last extension; empty when the path has no file name.
std::string stem_of(const std::string& input) {
    fs::path p = platform::path_from_utf8(input);
    if (p.filename().empty()) return {};
    return platform::path_to_utf8(p.stem());
}

bool is_regular_input(const std::string& input) {
    std::error_code ec;
    return fs::is_regular_file(platform::path_from_utf8(input), ec);
}

}  // namespace

bool is_wav_name(const fs::path& input) {
    std::string ext = platform::path_to_utf8(input.extension());  // a leading dot alone is no extension here
    return ext.size() > 1 && equals_ascii_nocase(std::string_view(ext).substr(1), "wav");
}

std::string temp_wav_name(std::size_t index, const std::string& input) {
    std::string stem = stem_of(input);
    if (stem.size() > kMaxTempStemBytes) {
        // Cut before a UTF-8 continuation byte, so the name stays readable; the index keeps it unique.
        std::size_t cut = kMaxTempStemBytes;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    return "voxtrell_" + std::to_string(index) + "_" + (stem.empty() ? "audio" : stem) + ".wav";
}

TempFile::~TempFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

std::optional<fs::path> TempArea::dir() {
    if (!dir_) {
        auto created = platform::PrivateTempDir::create(kBatchTempPrefix);
        if (!created) return std::nullopt;
        dir_.emplace(std::move(*created));
    }
    return dir_->path();
}

std::expected<PreparedAudio, std::string> prepare_audio(FileEvents& events, const FileSlot& slot,
                                                        const std::optional<fs::path>& ffmpeg, TempArea& temps,
                                                        RunControl& control) {
    const fs::path input = platform::path_from_utf8(slot.input);
    if (is_wav_name(input)) return PreparedAudio{input, std::nullopt};
    if (!ffmpeg) return std::unexpected("ffmpeg not found (needed for non-WAV audio)");
    events.progress(slot, kPercentConverting, kStageConverting);

    const std::string failed = "Audio conversion failed (ffmpeg)";
    auto dir = temps.dir();
    if (!dir) return std::unexpected(failed);
    // Owned from here: partial output of a failed or cancelled conversion is nobody's to keep.
    TempFile out(*dir / platform::path_from_utf8(temp_wav_name(slot.index, slot.input)));

    platform::ProcessSpec spec;
    spec.program = *ffmpeg;
    // Without -nostdin ffmpeg takes keys from the terminal: a `q` typed there ends the conversion early.
    spec.args = {"-nostdin", "-y", "-loglevel", "error", "-i", slot.input, "-ar", "16000", "-ac", "1",
                 "-c:a", "pcm_s16le", platform::path_to_utf8(out.path())};
    spec.no_console_window = true;
    spec.null_stdin = true;
    spec.capture_stderr = true;
    if (control.cancelled()) return std::unexpected(std::string(kCancelled));
    auto proc = platform::spawn(spec);
    std::optional<int> code;
    std::string last_line;  // ffmpeg's own reason, the last thing it said
    if (proc) {
        RunControl::Watch watch(control, proc->stop_handle());
        // Read on its own thread, so that this one can end a converter that does not stop when asked.
        std::jthread reader([&last_line, err = platform::PipeReader(proc->take_stderr())]() mutable {
            read_lines(err, [&](std::string_view line) {
                std::string t = trim_unicode(utf8_lossy(line));
                if (!t.empty()) last_line = std::move(t);
            });
        });
        code = proc->wait();
    }
    if (control.cancelled()) return std::unexpected(std::string(kCancelled));
    if (code == 0 && present(out.path())) {
        fs::path wav = out.path();
        return PreparedAudio{std::move(wav), std::move(out)};
    }
    return std::unexpected(last_line.empty() ? failed : failed + ": " + last_line);
}

// ---- engine run ----

const OutputFormat* find_output_format(std::string_view name) {
    auto it = std::ranges::find(kOutputFormats, name, &OutputFormat::name);
    return it == kOutputFormats.end() ? nullptr : &*it;
}

namespace {
bool is_transcript_format(const std::string& f) { return find_output_format(f) != nullptr; }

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

fs::path output_base(const std::string& input, const std::optional<std::string>& output_dir) {
    fs::path p = platform::path_from_utf8(input);
    fs::path dir = output_dir ? platform::path_from_utf8(*output_dir) : p.parent_path();
    std::string stem = stem_of(input);
    return (dir.empty() ? fs::path(".") : dir) / platform::path_from_utf8(stem.empty() ? "output" : stem);
}

std::vector<fs::path> output_bases(const std::vector<std::string>& files, const std::optional<std::string>& output_dir) {
    std::vector<fs::path> bases;
    bases.reserve(files.size());
    std::set<std::string> taken;
    for (const auto& input : files) {
        const fs::path plain = output_base(input, output_dir);
        fs::path base = plain;
        for (int n = 2; taken.contains(platform::path_to_utf8(base)); ++n)
            base = platform::path_from_utf8(platform::path_to_utf8(plain) + " (" + std::to_string(n) + ")");
        taken.insert(platform::path_to_utf8(base));
        bases.push_back(std::move(base));
    }
    return bases;
}

std::vector<std::string> engine_args(const EngineSetup& setup, const std::vector<EngineJob>& jobs) {
    std::vector<std::string> args = {"-m", platform::path_to_utf8(setup.model)};
    for (const auto& job : jobs) {
        args.insert(args.end(),
                    {"-f", platform::path_to_utf8(job.audio.wav), "-of", platform::path_to_utf8(job.base)});
    }
    args.insert(args.end(), {"-l", setup.language, "-t", std::to_string(setup.threads), "-pp"});
    if (setup.translate) args.push_back("-tr");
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
    std::ranges::sort(dirs);
    std::ranges::reverse(dirs);
    std::optional<fs::path> first_existing;
    for (const auto& d : dirs) {
        for (const auto& subdir : layout.runtime_subdirs) {
            fs::path candidate = d / subdir;
            if (!present(candidate)) continue;
            if (present(candidate / layout.runtime_library)) return candidate;
            if (!first_existing) first_existing = candidate;
        }
    }
    return first_existing;
}

namespace {

// Text of a transcript file; empty when it cannot be read or is not UTF-8.
std::string read_transcript(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::string text(std::istreambuf_iterator<char>(in), {});
    return in.bad() || !is_valid_utf8(text) ? std::string() : text;
}

// The quoted name after `marker` in an engine line such as "main: processing 'a.wav' (…)".
std::optional<std::string_view> quoted_after(std::string_view line, std::string_view marker) {
    auto pos = line.find(marker);
    if (pos == std::string_view::npos) return std::nullopt;
    return line.substr(pos + marker.size());
}

// One job as the engine goes through it.
struct JobTrack {
    std::chrono::steady_clock::time_point started_at;
    std::vector<std::string> candidates;                     // base + "." + format, per format
    std::vector<std::optional<platform::FileStamp>> before;  // what was there before the run
    std::vector<bool> announced;                             // the engine said it saved it
    bool started = false;
    std::optional<EngineOutcome> outcome;
};

// Follows the engine's merged output: which file it works on, its progress, segments and saved
// transcripts. Runs on the reader thread while the engine lives, then on the caller's.
class EngineFollower {
public:
    EngineFollower(FileEvents& events, const EngineSetup& setup, std::vector<EngineJob>& jobs)
        : events_(events), setup_(setup), jobs_(jobs), tracks_(jobs.size()) {
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            for (const auto& f : setup.formats) {
                tracks_[j].candidates.push_back(platform::path_to_utf8(jobs[j].base) + "." + f);
                tracks_[j].before.push_back(platform::file_stamp(platform::path_from_utf8(tracks_[j].candidates.back())));
                tracks_[j].announced.push_back(false);
            }
        }
        // A single file is the process's whole work, whatever it prints about it.
        if (jobs.size() == 1) start(0);
    }

    void on_line(std::string_view line) {
        if (auto rest = quoted_after(line, "processing '"); rest && jobs_.size() > 1) {
            for (std::size_t j = current_ ? *current_ + 1 : 0; j < jobs_.size(); ++j) {
                const std::string wav = platform::path_to_utf8(jobs_[j].audio.wav);
                if (rest->starts_with(wav) && rest->substr(wav.size()).starts_with("' (")) {
                    if (current_) finish(*current_, true);
                    start(j);
                    return;
                }
            }
            return;
        }
        if (!current_) return;
        if (auto rest = quoted_after(line, "saving output to '")) {
            auto end = rest->rfind('\'');
            if (end == std::string_view::npos) return;
            std::string_view saved = rest->substr(0, end);
            auto& t = tracks_[*current_];
            for (std::size_t k = 0; k < t.candidates.size(); ++k)
                if (t.candidates[k] == saved) t.announced[k] = true;
            return;
        }
        if (auto percent = parse_progress(line)) {
            events_.progress(jobs_[*current_].slot, *percent, kStageTranscribing);
            return;
        }
        // Decoding is skipped for the many lines that cannot be segments.
        if (line.find("-->") == std::string_view::npos) return;
        if (auto seg = parse_segment(utf8_lossy(line))) events_.segment(jobs_[*current_].slot, std::move(*seg));
    }

    // After the process has ended with `code` (nullopt: waiting failed).
    void on_exit(std::optional<int> code, bool cancelled) {
        if (!current_) return;
        const std::size_t j = *current_;
        if (cancelled && code != 0 && !tracks_[j].outcome) {
            remove_new_outputs(j);
            tracks_[j].outcome = std::unexpected(EngineFailure{std::string(kCancelled), true, elapsed(j)});
            return;
        }
        finish(j, code == 0);
    }

    std::vector<std::optional<EngineOutcome>> outcomes() {
        std::vector<std::optional<EngineOutcome>> out;
        for (auto& t : tracks_) out.push_back(std::move(t.outcome));
        return out;
    }

private:
    double elapsed(std::size_t j) const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - tracks_[j].started_at).count();
    }

    void start(std::size_t j) {
        current_ = j;
        tracks_[j].started = true;
        tracks_[j].started_at = std::chrono::steady_clock::now();
        events_.release_through(jobs_[j].slot.index);
        events_.progress(jobs_[j].slot, kPercentEngineStart, kStageTranscribing);
    }

    // Only files this run created for the job go; what was there before is never touched.
    void remove_new_outputs(std::size_t j) const {
        const auto& t = tracks_[j];
        for (std::size_t k = 0; k < t.candidates.size(); ++k) {
            if (t.before[k]) continue;
            std::error_code ec;
            fs::remove(platform::path_from_utf8(t.candidates[k]), ec);
        }
    }

    void finish(std::size_t j, bool went_through) {
        auto& t = tracks_[j];
        if (t.outcome) return;
        if (!went_through) {
            t.outcome = std::unexpected(EngineFailure{"Engine exited with an error", true, elapsed(j)});
            return;
        }
        // Only files this run created or rewrote are its transcripts; earlier runs leave files
        // behind. With several files, the engine must also have said it wrote them for this one.
        EngineOutput result;
        bool asked = false, wrote = false;
        for (std::size_t k = 0; k < t.candidates.size(); ++k) {
            const std::string& f = setup_.formats[k];
            asked = asked || is_transcript_format(f);
            const fs::path written = platform::path_from_utf8(t.candidates[k]);
            auto after = platform::file_stamp(written);
            if (!after || after == t.before[k]) continue;
            if (jobs_.size() > 1 && !t.announced[k]) continue;
            wrote = wrote || is_transcript_format(f);
            if (f == "txt" && result.text.empty()) result.text = read_transcript(written);
            result.outputs.push_back(t.candidates[k]);
        }
        if (asked && !wrote) {
            t.outcome = std::unexpected(EngineFailure{"Engine produced no transcript", true, elapsed(j)});
            return;
        }
        events_.progress(jobs_[j].slot, kPercentDone, kStageDone);
        result.seconds = elapsed(j);
        t.outcome = std::move(result);
    }

    FileEvents& events_;
    const EngineSetup& setup_;
    std::vector<EngineJob>& jobs_;
    std::vector<JobTrack> tracks_;
    std::optional<std::size_t> current_;
};

}  // namespace

std::vector<std::optional<EngineOutcome>> run_engine(FileEvents& events, const EngineSetup& setup,
                                                     std::vector<EngineJob>& jobs, RunControl& control) {
    if (jobs.empty()) return {};
    EngineFollower follower(events, setup, jobs);

    platform::ProcessSpec spec;
    spec.program = setup.engine;
    spec.args = engine_args(setup, jobs);
    spec.capture_stdout = true;
    // One stream: the engine flushes every segment, so "processing" lines, progress and segments
    // arrive in the order it wrote them.
    spec.merge_stderr = true;
    spec.null_stdin = true;
    spec.no_console_window = true;
    if (setup.cuda_dir) {
        const std::string& variable = platform::cuda_runtime_layout().search_variable;
        spec.env_overrides[variable] = engine_library_path(*setup.cuda_dir, platform::get_env(variable.c_str()));
    }
    std::expected<platform::Process, std::string> proc = std::unexpected(std::string(kCancelled));
    if (!control.cancelled()) proc = platform::spawn(spec);
    if (!proc) {
        if (control.cancelled()) {
            follower.on_exit(std::nullopt, true);
            return follower.outcomes();
        }
        std::vector<std::optional<EngineOutcome>> failed(jobs.size());
        if (jobs.size() == 1)
            failed[0] = std::unexpected(EngineFailure{"Failed to start engine: " + proc.error(), false});
        return failed;
    }

    std::optional<int> code;
    {
        RunControl::Watch watch(control, proc->stop_handle());
        // Read on its own thread so that this one can wait for the engine and end it when cancelled
        // even if it stops reading or writing.
        std::jthread reader([&follower, out = platform::PipeReader(proc->take_stdout())]() mutable {
            try {
                read_lines(out, [&](std::string_view line) { follower.on_line(line); });
            } catch (...) {
                // Whatever went wrong, the engine must not block on a full pipe: drain the rest.
                std::array<char, 8192> buf;
                while (auto n = out.read_some(buf))
                    if (*n == 0) break;
            }
        });
        code = proc->wait();
    }  // the reader is joined here: the pipe has ended with the process
    follower.on_exit(code, control.cancelled());
    return follower.outcomes();
}

EngineOutcome run_engine(FileEvents& events, const EngineSetup& setup, EngineJob job, RunControl& control) {
    std::vector<EngineJob> jobs;
    jobs.push_back(std::move(job));
    auto outcomes = run_engine(events, setup, jobs, control);
    return std::move(*outcomes.at(0));
}

// ---- the batch ----

std::uintmax_t AppHandle::engine_run_audio_bytes() const { return kEngineRunAudioBytes; }

std::expected<BatchPlan, std::string> plan_batch(AppHandle& app, const TranscribeArgs& args) {
    if (args.files.empty()) return std::unexpected("No files selected.");
    if (args.formats.empty()) return std::unexpected("No output format selected.");
    for (const auto& f : args.formats)
        if (!find_output_format(f)) return std::unexpected("Unknown output format: " + f);
    if (args.task != "transcribe" && args.task != "translate") return std::unexpected("Unknown task: " + args.task);
    const auto gpu = args.prefer_gpu ? choose_gpu(app) : std::nullopt;
    const bool use_gpu = gpu.has_value();
    auto engine = use_gpu ? std::optional(gpu->engine.path) : find_engine(app, false);
    if (!engine) engine = find_engine(app, true);
    // The page shows this text as it stands, file name included.
    if (!engine) return std::unexpected("No transcription engine found (whisper-cli.exe missing).");
    auto model = find_model(app, args.model);
    if (!model) return std::unexpected("Model not found: " + args.model + ". Download it first.");

    BatchPlan plan;
    plan.engine = EngineSetup{*engine, use_gpu, std::nullopt, *model, args.language, args.formats,
                              args.threads.value_or(default_engine_threads()), args.task == "translate"};
    // An empty folder name is no folder: transcripts go beside the inputs.
    if (args.output_dir && !args.output_dir->empty()) plan.output_dir = args.output_dir;
    plan.label = use_gpu ? "GPU" : "CPU";
    plan.run_audio_bytes = app.engine_run_audio_bytes();
    plan.ffmpeg = find_ffmpeg(app);
    if (use_gpu && gpu->engine.api == GpuApi::cuda) plan.engine.cuda_dir = find_cuda_runtime_dir();
    return plan;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void apply(FileResult& r, EngineOutcome outcome, double seconds_before) {
    if (!outcome) {
        r.error = std::move(outcome.error().message);
        if (outcome.error().ran) r.seconds = seconds_before + outcome.error().seconds;
        return;
    }
    r.ok = true;
    r.text = std::move(outcome->text);
    r.outputs = std::move(outcome->outputs);
    r.seconds = seconds_before + outcome->seconds;
}

// A file of the batch on its way: what its own checks and conversion gave.
struct FileState {
    std::optional<FileResult> result;  // final, or the file's own failure before the engine
    std::optional<EngineJob> job;      // ready for the engine
    double prepare_seconds = 0;
};

// Checks and converts the files from `from` on, in order, until their audio fills one engine run.
// The first file's events go out at once (every file before it is finished), the others' wait for
// the engine. Returns where the next run starts.
std::size_t prepare_run(FileEvents& events, const std::vector<std::string>& files, const std::vector<fs::path>& bases,
                        const BatchPlan& plan, TempArea& temps, RunControl& control, std::vector<FileState>& states,
                        std::size_t from) {
    events.release_through(from);
    std::uintmax_t audio_bytes = 0;
    std::size_t i = from;
    for (; i < files.size() && audio_bytes < plan.run_audio_bytes && !control.cancelled(); ++i) {
        const auto start = Clock::now();
        const FileSlot slot{i, files.size(), files[i]};
        events.progress(slot, kPercentPreparing, kStagePreparing);
        FileResult r{slot.input, false, "", {}, plan.label, 0, std::nullopt};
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
        } else if (auto audio = prepare_audio(events, slot, plan.ffmpeg, temps, control); !audio) {
            if (audio.error() == kCancelled) return i;
            r.error = audio.error();
        } else {
            std::error_code ec;
            const auto size = fs::file_size(audio->wav, ec);
            audio_bytes += ec ? 0 : size;
            states[i].job.emplace(EngineJob{slot, std::move(*audio), bases[i]});
            states[i].prepare_seconds = seconds_between(start, Clock::now());
            continue;
        }
        states[i].result = std::move(r);
    }
    return i;
}

// Runs the prepared files through one engine process, then on its own each file that process
// did not get to (an engine that takes one file, an unreadable file, a run that broke off).
void transcribe_prepared(FileEvents& events, const std::vector<std::string>& files, const BatchPlan& plan,
                         RunControl& control, std::vector<FileState>& states) {
    std::vector<EngineJob> jobs;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (!states[i].job) continue;
        jobs.push_back(std::move(*states[i].job));
        states[i].job.reset();
        owner.push_back(i);
    }
    auto finish = [&](std::size_t k, EngineOutcome outcome) {
        FileState& st = states[owner[k]];
        if (!outcome && outcome.error().message == kCancelled) return;  // stays open: the cancel's file
        FileResult r{files[owner[k]], false, "", {}, plan.label, 0, std::nullopt};
        apply(r, std::move(outcome), st.prepare_seconds);
        st.result = std::move(r);
    };
    std::vector<std::optional<EngineOutcome>> outcomes(jobs.size());
    if (jobs.size() > 1) outcomes = run_engine(events, plan.engine, jobs, control);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        if (outcomes[k]) {
            finish(k, std::move(*outcomes[k]));
            jobs[k].audio.temp.reset();  // its audio is no longer needed
            continue;
        }
        if (control.cancelled()) break;
        finish(k, run_engine(events, plan.engine, std::move(jobs[k]), control));
    }
}

}  // namespace

std::vector<FileResult> run_batch(AppHandle& app, const std::vector<std::string>& files, const BatchPlan& plan,
                                  RunControl& control) {
    FileEvents events(app);
    // The page hears of each file when the engine (or the run's start) reaches it, as when files
    // go one by one.
    events.hold_from(0);
    TempArea temps;
    std::vector<FileState> states(files.size());
    const std::vector<fs::path> bases = output_bases(files, plan.output_dir);
    for (std::size_t next = 0; next < files.size() && !control.cancelled();) {
        next = prepare_run(events, files, bases, plan, temps, control, states, next);
        if (!control.cancelled()) transcribe_prepared(events, files, plan, control, states);
    }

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
        else out.push_back(FileResult{files[i], false, "", {}, plan.label, 0, std::string(kCancelled)});
    }
    return out;
}

namespace {

// The one batch a process runs at a time.
std::mutex g_batch_mutex;
std::shared_ptr<RunControl> g_batch;

class BatchLease {
public:
    static std::optional<BatchLease> take() {
        std::lock_guard lock(g_batch_mutex);
        if (g_batch) return std::nullopt;
        g_batch = std::make_shared<RunControl>();
        return BatchLease(g_batch);
    }
    BatchLease(BatchLease&& o) noexcept : control_(std::move(o.control_)) {}
    BatchLease& operator=(BatchLease&&) = delete;
    ~BatchLease() {
        if (!control_) return;
        std::lock_guard lock(g_batch_mutex);
        g_batch.reset();
    }
    RunControl& control() const { return *control_; }

private:
    explicit BatchLease(std::shared_ptr<RunControl> c) : control_(std::move(c)) {}
    std::shared_ptr<RunControl> control_;
};

}  // namespace

std::expected<std::vector<FileResult>, std::string> transcribe(AppHandle& app, TranscribeArgs args) {
    auto lease = BatchLease::take();
    if (!lease) return std::unexpected(std::string(kAlreadyRunning));
    auto plan = plan_batch(app, args);
    if (!plan) return std::unexpected(plan.error());
    return run_batch(app, args.files, *plan, lease->control());
}

std::expected<bool, std::string> cancel_transcribe(AppHandle&) {
    std::lock_guard lock(g_batch_mutex);
    if (!g_batch) return false;
    g_batch->cancel();
    return true;
}

}  // namespace vx
