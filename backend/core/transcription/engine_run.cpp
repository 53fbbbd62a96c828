#include "transcription/engine_run.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "environment.hpp"
#include "json_util.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "transcription/engine_output.hpp"

namespace vx {

namespace {

bool is_transcript_format(const std::string& f) { return find_output_format(f) != nullptr; }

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

// What ggml's CUDA and Vulkan code print when the card's memory does not hold the model; the
// engine may go on and write nothing, or an empty transcript, after it.
bool says_out_of_memory(std::string_view line) {
    if (line.find("-->") != std::string_view::npos) return false;  // a segment, whatever its words
    static constexpr std::string_view kMarks[] = {"ErrorOutOfDeviceMemory", "out of memory",
                                                  "Device memory allocation of size", "failed to allocate"};
    return std::ranges::any_of(kMarks, [&](std::string_view m) { return line.find(m) != std::string_view::npos; });
}

// One job as the engine goes through it.
struct JobTrack {
    std::chrono::steady_clock::time_point started_at;
    std::vector<std::string> candidates;                     // base + "." + format, per format
    std::vector<std::optional<platform::FileStamp>> before;  // what was there before the run
    std::vector<bool> announced;                             // the engine said it saved it
    bool started = false;
    bool out_of_memory = false;
    std::optional<EngineOutcome> outcome;
};

// Follows the engine's merged output: which file it works on, its progress, segments and saved
// transcripts. Runs on the reader thread while the engine lives, then on the caller's.
class EngineFollower {
public:
    EngineFollower(FileEvents& events, const EngineSetup& setup, std::vector<EngineJob>& jobs, RunControl& control)
        : events_(events), setup_(setup), jobs_(jobs), control_(control), tracks_(jobs.size()) {
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            for (const auto& f : setup.formats) {
                tracks_[j].candidates.push_back(platform::path_to_utf8(jobs[j].base) + "." + f);
                tracks_[j].before.push_back(
                    platform::file_stamp(platform::path_from_utf8(tracks_[j].candidates.back())));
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
        if (setup_.use_gpu && says_out_of_memory(line)) tracks_[*current_].out_of_memory = true;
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
    void on_exit(std::optional<int> code) {
        if (!current_) return;
        const std::size_t j = *current_;
        const bool stopped = control_.cancelled() || control_.stopped_for_file();
        if (stopped && code != 0 && !tracks_[j].outcome) {
            remove_new_outputs(j);
            // Stopped for a file the engine had just left: this one is run again.
            if (!control_.cancelled(jobs_[j].slot.index)) return;
            tracks_[j].outcome = std::unexpected(EngineFailure{std::string(kCancelled), true, elapsed(j), true});
            return;
        }
        finish(j, code == 0, code);
    }

    std::vector<std::optional<EngineOutcome>> outcomes() {
        std::vector<std::optional<EngineOutcome>> out;
        for (auto& t : tracks_)
            out.push_back(std::move(t.outcome));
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
        control_.working_on(jobs_[j].slot.index);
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

    void finish(std::size_t j, bool went_through, std::optional<int> code = std::nullopt) {
        auto& t = tracks_[j];
        if (t.outcome) return;
        if (!went_through || t.out_of_memory) {
            EngineFailure failure{"Engine exited with an error", true, elapsed(j)};
            failure.exit_code = code;
            failure.out_of_memory = t.out_of_memory;
            if (t.out_of_memory) failure.message = "The graphics card ran out of memory";
            t.outcome = std::unexpected(std::move(failure));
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
    RunControl& control_;
    std::vector<JobTrack> tracks_;
    std::optional<std::size_t> current_;
};

}  // namespace

std::vector<std::optional<EngineOutcome>> run_engine(FileEvents& events, const EngineSetup& setup,
                                                     std::vector<EngineJob>& jobs, RunControl& control) {
    if (jobs.empty()) return {};
    EngineFollower follower(events, setup, jobs, control);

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
    std::optional<RunControl::Start> start(std::in_place, control);
    if (!control.cancelled()) proc = platform::spawn(spec);
    if (!proc) {
        if (control.cancelled()) {
            follower.on_exit(std::nullopt);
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
        start.reset();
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
    follower.on_exit(code);
    return follower.outcomes();
}

EngineOutcome run_engine(FileEvents& events, const EngineSetup& setup, EngineJob job, RunControl& control) {
    std::vector<EngineJob> jobs;
    jobs.push_back(std::move(job));
    auto outcomes = run_engine(events, setup, jobs, control);
    return std::move(*outcomes.at(0));
}

}  // namespace vx
