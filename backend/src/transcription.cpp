/*
 * Turns a list of audio files into transcripts by running ffmpeg and the speech engine as child
 * processes. transcribe() first settles everything the files share in a plan, and an error there
 * fails the whole call; after that the files run one after another, and a file's failure is
 * recorded in its own result while the batch goes on. Each file is converted to WAV if needed and
 * given to the engine, whose two output streams are read at the same time and passed to the page
 * as progress and segment events. The transcripts are the files whose stamps changed during the
 * run.
 */
#include "transcription.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>

#include "environment.hpp"
#include "json_util.hpp"
#include "platform/file_stamp.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"

namespace vx {

// ---- records ----

void from_json(const json& j, TranscribeArgs& a) {
    // at() throws on a missing key, so all five are required, even prefer_gpu with its default.
    // take_arg() catches the exception and makes it the argument error.
    j.at("files").get_to(a.files);
    j.at("language").get_to(a.language);
    j.at("model").get_to(a.model);
    j.at("formats").get_to(a.formats);
    j.at("prefer_gpu").get_to(a.prefer_gpu);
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

// During an engine run this is called from the stderr reader thread while the main one emits
// segments, so emitting has to work from two threads at once.
void emit_progress(AppHandle& app, const FileSlot& slot, float percent, std::string_view stage) {
    app.emit("vx-progress", ojson(ProgressPayload{slot.index, slot.total, slot.input, percent, std::string(stage)}));
}

// ---- parsing ----

std::optional<float> parse_progress(std::string_view line) {
    static constexpr std::string_view kMarker = "progress =";
    auto pos = line.find(kMarker);
    if (pos == std::string_view::npos) return std::nullopt;
    // The digits after the marker are joined and everything else dropped, so "progress =  45%"
    // gives "45".
    std::string digits;
    for (char c : line.substr(pos + kMarker.size()))
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.empty()) return std::nullopt;
    float p = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    // from_chars leaves p untouched when the number is too large, so without this line a huge
    // value would read as 0.
    if (ec == std::errc::result_out_of_range) p = std::numeric_limits<float>::infinity();
    // Two statements so that nothing fuses the multiply and the add: the page sees 50.05 for 45.
    float scaled = p * 0.89f;
    // The engine's 0 to 100 is mapped onto 10 to 99: 10 is what run_engine() reports at the start,
    // and 100 is kept for "done".
    return scaled + 10.0f;
}

std::optional<std::string> parse_segment(std::string_view line) {
    std::string t = trim_unicode(line);
    // A segment looks like "[00:00:00.000 --> 00:00:02.000]  Hello". Both signs are asked for,
    // since other output may have one of them.
    if (t.empty() || t.front() != '[' || t.find("-->") == std::string::npos) return std::nullopt;
    return t;
}

void read_lines(platform::PipeReader& pipe, const std::function<void(std::string_view)>& on_line) {
    std::array<char, 8192> buf;
    // Holds the start of a line whose end has not been read yet. Outside take() it is shorter than
    // kMaxLineBytes, so the subtraction in there cannot wrap around.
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
        // A read error ends the loop like the end of the stream, and what has been gathered is
        // still delivered below.
        if (!n || *n == 0) break;
        std::string_view chunk(buf.data(), *n);
        for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
            if (dropping) {
                // This line feed ends a line whose cut part was already handed over, so nothing is
                // delivered for it.
                dropping = false;
            } else if (pending.empty() && nl < kMaxLineBytes) {
                // A line lying wholly inside the chunk goes out straight from the buffer without a
                // copy. The view is good only during the callback, so a callback must copy what it
                // keeps.
                deliver(chunk.substr(0, nl));
            } else {
                take(chunk.substr(0, nl));
                // If take() just reached the cap, it has delivered the line itself and set
                // dropping; delivering here as well would hand it over twice.
                if (!dropping) deliver(pending);
                pending.clear();
                dropping = false;
            }
            chunk.remove_prefix(nl + 1);
        }
        // The rest of the chunk has no line feed and waits for the next read, or is discarded if
        // its line was already cut.
        take(chunk);
    }
    if (!pending.empty()) deliver(pending);
}

// ---- audio conversion ----

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // Folds only A to Z, so the result does not depend on the locale.
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The file name without its last extension; empty when the path has no file name.
std::string stem_of(const std::string& input) {
    fs::path p(input);
    // A path ending in a slash has no file name. Otherwise only the last extension goes:
    // "talk.part1.mp3" gives "talk.part1".
    if (p.filename().empty()) return {};
    return p.stem().string();
}

bool is_regular_input(const std::string& input) {
    std::error_code ec;
    return fs::is_regular_file(input, ec);
}

}  // namespace

// Goes by the name alone, in any letter case: "clip.WAV" passes, while "clip." and a file called
// just ".wav" do not.
bool is_wav_name(const fs::path& input) {
    std::string ext = input.extension().string();  // a leading dot alone is no extension here
    return ext.size() > 1 && equals_ascii_nocase(std::string_view(ext).substr(1), "wav");
}

std::string temp_wav_name(std::size_t index, const std::string& input) {
    std::string stem = stem_of(input);
    if (stem.size() > kMaxTempStemBytes) {
        // Cut before a UTF-8 continuation byte, so the name stays readable; the index keeps it unique.
        std::size_t cut = kMaxTempStemBytes;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        // stem[cut] is the first byte dropped. With a two-byte character on bytes 119 and 120,
        // byte 120 is a continuation byte, so cut moves back to 119 and the whole character goes.
        stem.resize(cut);
    }
    // Index 3 and "talk.mp3" give "voxtrell_3_talk.wav". The index separates inputs from different
    // directories that share a stem.
    return "voxtrell_" + std::to_string(index) + "_" + (stem.empty() ? "audio" : stem) + ".wav";
}

std::optional<fs::path> TempArea::dir() {
    if (!dir_) {
        auto created = platform::PrivateTempDir::create("voxtrell-");
        // A failure is not remembered, so the next file that needs a conversion tries again.
        if (!created) return std::nullopt;
        dir_.emplace(std::move(*created));
    }
    return dir_->path();
}

std::expected<PreparedAudio, std::string> prepare_audio(AppHandle& app, const FileSlot& slot,
                                                        const std::optional<fs::path>& ffmpeg, TempArea& temps) {
    // A WAV goes to the engine as it is. Leaving temp empty is what keeps remove_temp() from
    // deleting the user's own file.
    if (is_wav_name(slot.input)) return PreparedAudio{fs::path(slot.input), std::nullopt};
    if (!ffmpeg) return std::unexpected("ffmpeg not found (needed for non-WAV audio)");
    emit_progress(app, slot, 5.0f, "converting");

    const std::string failed = "Audio conversion failed (ffmpeg)";
    auto dir = temps.dir();
    if (!dir) return std::unexpected(failed);
    fs::path out = *dir / temp_wav_name(slot.index, slot.input);

    // The arguments below ask for 16 kHz, mono, 16-bit PCM, the format whisper.cpp works on; -y
    // overwrites without a question that nobody could answer.
    platform::ProcessSpec spec;
    spec.program = *ffmpeg;
    // Without -nostdin ffmpeg takes keys from the terminal: a `q` typed there ends the conversion early.
    spec.args = {"-nostdin", "-y", "-loglevel", "error", "-i", slot.input, "-ar", "16000", "-ac", "1",
                 "-c:a", "pcm_s16le", out.string()};
    spec.null_stdin = true;
    spec.capture_stderr = true;
    auto proc = platform::spawn(spec);
    // Stays empty if ffmpeg cannot be started, and an empty optional does not equal 0, so that
    // case falls through to the failure path.
    std::optional<int> code;
    std::string last_line;  // ffmpeg's own reason, the last thing it said
    if (proc) {
        // Read to the end before waiting: with a full pipe ffmpeg would block, and the wait would
        // not return.
        platform::PipeReader err(proc->take_stderr());
        read_lines(err, [&](std::string_view line) {
            std::string t = trim_unicode(utf8_lossy(line));
            if (!t.empty()) last_line = std::move(t);
        });
        code = proc->wait();
    }
    // The exit code alone is not enough; the engine needs the file to be there.
    if (code == 0 && present(out)) return PreparedAudio{out, out};
    // Partial output of a failed conversion is nobody's to keep.
    std::error_code ec;
    fs::remove(out, ec);
    return std::unexpected(last_line.empty() ? failed : failed + ": " + last_line);
}

// ---- engine run ----

const OutputFormat* find_output_format(std::string_view name) {
    // The result points into the constant table, so it stays valid and nobody frees it.
    auto it = std::ranges::find(kOutputFormats, name, &OutputFormat::name);
    return it == kOutputFormats.end() ? nullptr : &*it;
}

fs::path output_base(const std::string& input) {
    fs::path p(input);
    fs::path parent = p.parent_path();
    std::string stem = stem_of(input);
    // "/a/talk.mp3" gives "/a/talk", and a bare "talk.mp3" gives "./talk". The engine adds the
    // format's extension, as run_engine() does when it looks for the files.
    return (parent.empty() ? fs::path(".") : parent) / (stem.empty() ? "output" : stem);
}

std::vector<std::string> engine_args(const EngineSetup& setup, const fs::path& wav, const fs::path& base) {
    // -pp makes the engine print the progress lines that parse_progress() looks for; without it
    // the page would see no movement between start and end.
    std::vector<std::string> args = {"-m", setup.model.string(), "-f", wav.string(), "-l", setup.language,
                                     "-of", base.string(), "-pp"};
    for (const auto& f : setup.formats)
        if (const auto* known = find_output_format(f)) args.emplace_back(known->engine_flag);
    // Needed even with a build that can use the GPU, because plan_batch() may fall back to that
    // build for a CPU run.
    if (!setup.use_gpu) args.push_back("-ng");
    return args;
}

std::string engine_library_path(const fs::path& cuda_dir, const std::optional<std::string>& inherited) {
    // An empty entry would make the loader search the working directory.
    if (!inherited || inherited->empty()) return cuda_dir.string();
    return cuda_dir.string() + ":" + *inherited;
}

// Looks for directories named "cuda..." directly under the root that hold a lib64, and prefers one
// with version 13 of the runtime library.
std::optional<fs::path> find_cuda_runtime_dir(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error midway ends the scan but keeps the directories found so far.
        if (ec) break;
        std::error_code kind_ec;
        if (it->path().filename().string().starts_with("cuda") && it->is_directory(kind_ec)) dirs.push_back(it->path());
    }
    std::ranges::sort(dirs);
    // The order is by text, not by number: "cuda-13.0" comes before "cuda-12.4", and plain "cuda"
    // comes last.
    std::ranges::reverse(dirs);
    std::optional<fs::path> first_existing;
    for (const auto& d : dirs) {
        fs::path candidate = d / "lib64";
        if (!present(candidate)) continue;
        if (present(candidate / "libcudart.so.13")) return candidate;
        // Remembered as the fallback; the loop goes on, since a later directory may still have the
        // preferred library.
        if (!first_existing) first_existing = candidate;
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

void remove_temp(const PreparedAudio& audio) {
    // No temp means the engine read the user's own file, which must stay. Errors are ignored, as
    // the batch's TempArea clears what is left.
    if (!audio.temp) return;
    std::error_code ec;
    fs::remove(*audio.temp, ec);
}

}  // namespace

std::expected<EngineOutput, EngineFailure> run_engine(AppHandle& app, const EngineSetup& setup,
                                                      const PreparedAudio& audio, const FileSlot& slot) {
    const fs::path base = output_base(slot.input);
    emit_progress(app, slot, 10.0f, "transcribing");

    // Only files this run creates or rewrites are its transcripts; earlier runs leave files behind.
    std::vector<std::string> candidates;
    // Runs in step with candidates and setup.formats: index k means the same format in all three.
    // The stamps must be taken before the engine starts, or its own writes would look old.
    std::vector<std::optional<platform::FileStamp>> before;
    for (const auto& f : setup.formats) {
        candidates.push_back(base.string() + "." + f);
        before.push_back(platform::file_stamp(candidates.back()));
    }

    platform::ProcessSpec spec;
    spec.program = setup.engine;
    spec.args = engine_args(setup, audio.wav, base);
    spec.capture_stdout = true;
    spec.capture_stderr = true;
    if (setup.cuda_dir)
        spec.env_overrides["LD_LIBRARY_PATH"] =
            engine_library_path(*setup.cuda_dir, platform::get_env("LD_LIBRARY_PATH"));
    auto proc = platform::spawn(spec);
    if (!proc) {
        remove_temp(audio);
        // The false says no process existed, so run_batch() leaves the file's seconds at 0.
        return std::unexpected(EngineFailure{"Failed to start engine: " + proc.error(), false});
    }

    std::optional<int> code;
    {
        // Stderr needs its own thread: reading one stream to its end first could let the other
        // pipe fill up, and then engine and reader would wait for each other. Capturing app by
        // reference works because the thread is joined before this block ends.
        std::jthread reader([&app, slot, err = platform::PipeReader(proc->take_stderr())]() mutable {
            try {
                // Only ASCII matters here, and no replacement character is ASCII: raw bytes are searched.
                read_lines(err, [&](std::string_view line) {
                    if (auto percent = parse_progress(line)) emit_progress(app, slot, *percent, "transcribing");
                });
            } catch (...) {
                // Whatever went wrong, the engine must not block on a full pipe: drain the rest.
                std::array<char, 8192> buf;
                while (auto n = err.read_some(buf))
                    if (*n == 0) break;
            }
        });
        {
            platform::PipeReader out(proc->take_stdout());
            read_lines(out, [&](std::string_view line) {
                // Decoding is skipped for the many lines that cannot be segments.
                if (line.find("-->") == std::string_view::npos) return;
                // The event is a pair of the file's index and the segment line, such as [0,
                // "[00:00 --> 00:02] Hi"].
                if (auto seg = parse_segment(utf8_lossy(line)))
                    app.emit("vx-segment", ojson::array({slot.index, std::move(*seg)}));
            });
        }  // closed before waiting: an engine still writing to it gets an error instead of blocking
        code = proc->wait();
    }  // the reader is joined here
    // Done before the exit code is looked at, so a failed run also gives up its converted audio.
    remove_temp(audio);
    // An empty code counts as a failure too, since it does not equal 0.
    if (code != 0) return std::unexpected(EngineFailure{"Engine exited with an error", true});

    EngineOutput result;
    bool asked = false, wrote = false;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const std::string& f = setup.formats[k];
        asked = asked || find_output_format(f);
        auto after = platform::file_stamp(candidates[k]);
        // No file, or the same stamp as before the run, means this run did not write it. A file
        // that was absent before has an empty stamp there, so a new one differs.
        if (!after || after == before[k]) continue;
        wrote = wrote || find_output_format(f);
        // Only the txt format fills the text for the page; a run asking for srt alone succeeds
        // with an empty text.
        if (f == "txt" && result.text.empty()) result.text = read_transcript(candidates[k]);
        result.outputs.push_back(candidates[k]);
    }
    // A zero exit with nothing written is a failure, but one transcript is enough: if txt and srt
    // were asked for and only srt appeared, the run succeeds with that one output.
    if (asked && !wrote) return std::unexpected(EngineFailure{"Engine produced no transcript", true});
    emit_progress(app, slot, 100.0f, "done");
    return result;
}

// ---- the batch ----

std::expected<BatchPlan, std::string> plan_batch(AppHandle& app, const TranscribeArgs& args) {
    if (args.files.empty()) return std::unexpected("No files selected.");
    if (args.formats.empty()) return std::unexpected("No output format selected.");
    for (const auto& f : args.formats)
        if (!find_output_format(f)) return std::unexpected("Unknown output format: " + f);
    // The order matters for cost: query_gpu_name() starts a process, which is skipped when the
    // caller does not want the GPU.
    const bool use_gpu = args.prefer_gpu && query_gpu_name() && find_engine(app, true);
    auto engine = find_engine(app, use_gpu);
    if (!engine) engine = find_engine(app, false);
    // Last resort for a CPU run when only the GPU build is installed. use_gpu stays false, so the
    // engine gets -ng and the label reads "CPU".
    if (!engine) engine = find_engine(app, true);
    // The page shows this text as it stands, file name included.
    if (!engine) return std::unexpected("No transcription engine found (whisper-cli.exe missing).");
    // find_model() also refuses names with path parts, so those end in the same message as a model
    // that is absent.
    auto model = find_model(app, args.model);
    if (!model) return std::unexpected("Model not found: " + args.model + ". Download it first.");

    BatchPlan plan;
    plan.engine = EngineSetup{*engine, use_gpu, std::nullopt, *model, args.language, args.formats};
    plan.label = use_gpu ? "GPU" : "CPU";
    plan.ffmpeg = find_ffmpeg(app);
    if (use_gpu) plan.engine.cuda_dir = find_cuda_runtime_dir();
    return plan;
}

std::vector<FileResult> run_batch(AppHandle& app, const std::vector<std::string>& files, const BatchPlan& plan) {
    using clock = std::chrono::steady_clock;
    // Lives for the whole batch, so the files share one directory, which goes away when this
    // function returns.
    TempArea temps;
    std::vector<FileResult> results;
    results.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Taken before the conversion, so the reported seconds cover ffmpeg as well as the engine.
        const auto start = clock::now();
        const FileSlot slot{i, files.size(), files[i]};
        auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
        emit_progress(app, slot, 0.0f, "preparing");

        // Starts as a failure with 0 seconds; each branch below fills in only what it knows.
        // Checks run from cheap to costly, and the first that fails decides the error.
        FileResult r{slot.input, false, "", {}, plan.label, 0, std::nullopt};
        // A NUL would end the path early at the system and so name another file.
        if (slot.input.find('\0') != std::string::npos || !present(slot.input)) {
            r.error = "File not found";
        } else if (!is_regular_input(slot.input)) {
            // A FIFO or device would hold the converter or engine for ever; a directory is no audio.
            r.error = "Not a regular file";
        } else if (auto audio = prepare_audio(app, slot, plan.ffmpeg, temps); !audio) {
            r.error = audio.error();
        } else if (auto run = run_engine(app, plan.engine, *audio, slot); !run) {
            r.error = run.error().message;
            // An engine that started and then failed used real time, so it is reported; failures
            // before that keep 0.
            if (run.error().ran) r.seconds = elapsed();
        } else {
            r.ok = true;
            r.text = std::move(run->text);
            r.outputs = std::move(run->outputs);
            r.seconds = elapsed();
        }
        // Added on success and failure alike, so results[i] belongs to files[i].
        results.push_back(std::move(r));
    }
    return results;
}

std::expected<std::vector<FileResult>, std::string> transcribe(AppHandle& app, TranscribeArgs args) {
    auto plan = plan_batch(app, args);
    // Only errors of the plan fail the call. Once it stands, the call succeeds even if every file
    // in it failed, and the page must look at each result.
    if (!plan) return std::unexpected(plan.error());
    return run_batch(app, args.files, *plan);
}

}  // namespace vx
