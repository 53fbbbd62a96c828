// Stands in for whisper.cpp's command-line program, as it behaves when run by the pipeline:
// -m MODEL (-f WAV -of BASE)... -l LANG [-t N] -pp [-tr] [--vad -vm VAD] [--prompt TEXT] [-ml N -sow] [-mc N]
// [-di] [-tdrz] [-otxt] [-osrt] [-ovtt] [-ojf] [-olrc] [-ocsv] [-ng].
//
// What it observes is recorded as one JSON line per start appended to $VOXTRELL_FAKE_ENGINE_LOG
// (argv, pid, LD_LIBRARY_PATH and PATH, working directory, the first audio's WAV format). What it does may
// be set by a JSON script named by $VOXTRELL_FAKE_ENGINE_SCRIPT, else by "<program>.json" beside
// the program, else defaults:
//   "segments":   ["text", ...]        one stdout line and one transcript line each, per file
//   "translation": ["text", ...]       the segments with -tr (default: English ones)
//   "looping": ["text", ...]           the segments while context is carried (no "-mc 0"), as an
//                                      engine caught in a loop writes them
//   "detected": "de"                   the language "-l auto" finds (default "en"), announced with
//                                      "auto-detected language: de (p = ...)" as the real one does
//   "speakers": ["0", "1", "?", ...]   with -di and a two-channel WAV: each segment's speaker, marked
//                                      "(speaker N)" in the text (default: 0 and 1 by turns)
//   "turns": [true, false, ...]        with -tdrz: whether the speaker changes after each segment,
//                                      marked " [SPEAKER_TURN]" (default: after every one)
//   "progress":   [26, 53, ...]        "-pp" progress values written to stderr, per file
//   "stdout"/"stderr": ["line", ...]   extra raw lines, written before the segments/progress
//   "flood_bytes": N                   N bytes of invalid UTF-8 on both pipes, interleaved
//   "write": ["txt", ...]              which requested transcripts to write (default: all)
//   "exit": code                       exit code after a run that went through
//   "delay_ms": N                      sleep before writing each file's transcripts
//   "load_ms": N                       sleep while "loading the model", once per start
//   "broken_txt": true                 the .txt transcript ends in a byte that is not UTF-8
//   "broken_json": true                the .json transcript stops half-way, as a full disk leaves it
//   "disk_room": N                     the run's transcripts share N bytes: what does not fit is lost
//                                      without a word and the run ends well, as on a full disk
//   "file_limit": N                    the system kills it (SIGXFSZ, as under `ulimit -f`) at its first
//   "file_limit_on": "name"            write past N bytes in a transcript of the files whose path ends
//                                      in this (default: every file)
//   "single_file": true                an old build: only the last -f and -of count
//   "refuse_several": true             a build that takes one input only: more fail the run (exit 1)
//   "fail_on": "name"                  files whose path ends in this make the run fail at once
//                                      ("failed to process audio", exit 10), as the real one does
//   "hang_on": "name"                  files whose path ends in this stop before their transcripts (or,
//   "hang_after": "txt"                with this, after writing that one) and wait to be killed,
//                                      after appending {"hung": pid} to the log
//   "wait_for": "path"                 before each file's transcripts, append {"waiting": pid} to the log
//                                      and wait until that file exists
//   "term_note": true                  on SIGTERM, append {"terminated": pid} to the log, then die of it
//   "ignore_term": true                SIGTERM is ignored (only SIGKILL ends it)
//   "crash_on": "name"                 files whose path ends in this abort the program (SIGABRT; on
//                                      Windows its fail-fast exception code), as a driver fault does,
//                                      after their segments
//   "gpu": {...}                       members that replace the ones above in a run without -ng: a
//                                      GPU build whose GPU misbehaves while its CPU path works
// Like the real program: inputs that do not exist are dropped from the list before anything else
// (so the -of names after them shift), none left exits 2, an unknown language prints an error and
// exits 0, a missing or invalid model exits 3, a model with a good magic but no body aborts, and
// audio that is not RIFF/WAVE prints an error and goes on with the next file. Every file begins
// with "main: processing '<file>' (...)" and every transcript written is announced with
// "output_<ext>: saving output to '<file>'"; the progress count restarts per file. An English-only
// model (".en." in its name) ignores -tr with a warning. -oj/-ojf write BASE.json, -olrc BASE.lrc,
// -ocsv BASE.csv in the real program's layouts (-ojf adds the tokens with their timing).
// -d MS takes only the first MS milliseconds of each file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "platform/paths.hpp"
#include "platform/process.hpp"

using nlohmann::json;

namespace {

void write_fd(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) std::_Exit(141);  // the reader went away
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string slurp(const std::string& path, bool& ok) {
    std::ifstream in(vx::platform::path_from_utf8(path), std::ios::binary);
    ok = static_cast<bool>(in);
    return ok ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

json load_script(const char* argv0) {
    std::string path;
    if (const char* s = std::getenv("VOXTRELL_FAKE_ENGINE_SCRIPT")) path = s;
    else path = std::string(argv0) + ".json";
    bool ok = false;
    std::string text = slurp(path, ok);
    if (!ok) return json::object();
    return json::parse(text);
}

// Sample rate, channels and bits of a RIFF/WAVE "fmt " chunk, or null.
json wav_format(const std::string& bytes) {
    if (bytes.size() < 36 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(12, 4, "fmt ") != 0) return nullptr;
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::memcpy(&channels, bytes.data() + 22, 2);
    std::memcpy(&rate, bytes.data() + 24, 4);
    std::memcpy(&bits, bytes.data() + 34, 2);
    return {{"rate", rate}, {"channels", channels}, {"bits", bits}};
}

void append_log(const json& entry) {
    const char* log = std::getenv("VOXTRELL_FAKE_ENGINE_LOG");
    if (!log) return;
    std::ofstream(log, std::ios::app) << entry.dump() << '\n';
}

void record(int argc, char** argv, const std::string& audio) {
    json entry;
    entry["wav"] = wav_format(audio);
    entry["pid"] = ::getpid();
    entry["argv"] = json::array();
    for (int i = 0; i < argc; ++i) entry["argv"].push_back(argv[i]);
    // Where the loader looks for the CUDA runtime: LD_LIBRARY_PATH, and PATH on Windows.
    for (const char* name : {"LD_LIBRARY_PATH", "PATH"}) {
        const char* value = std::getenv(name);
        entry[name] = value ? json(value) : json(nullptr);
    }
    std::error_code ec;
    entry["cwd"] = vx::platform::path_to_utf8(std::filesystem::current_path(ec));
    append_log(entry);
}

// The note a SIGTERM leaves: made and its log opened before the handler is set, so that the
// handler needs nothing but write(2).
int g_term_log = -1;
char g_term_note[64];
std::size_t g_term_note_size = 0;

extern "C" void note_term(int) {
    if (g_term_log >= 0) {
        [[maybe_unused]] ssize_t n = ::write(g_term_log, g_term_note, g_term_note_size);
    }
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
}

void note_terms() {
    if (const char* log = std::getenv("VOXTRELL_FAKE_ENGINE_LOG")) {
        const std::string note = json{{"terminated", ::getpid()}}.dump() + '\n';
        g_term_note_size = std::min(note.size(), sizeof g_term_note);
        std::memcpy(g_term_note, note.data(), g_term_note_size);
#ifdef _WIN32
        constexpr int kBinary = O_BINARY;
#else
        constexpr int kBinary = 0;
#endif
        g_term_log = ::open(log, O_WRONLY | O_APPEND | O_CREAT | kBinary, 0644);
    }
    ::signal(SIGTERM, note_term);
}

// Seconds of 16-bit audio in a RIFF/WAVE file, or a negative value when it is not one.
double wav_seconds(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return -1;
    std::uint32_t byte_rate = 0;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        std::string id = bytes.substr(pos, 4);
        std::uint32_t len = 0;
        std::memcpy(&len, bytes.data() + pos + 4, 4);
        if (id == "fmt " && pos + 16 <= bytes.size()) std::memcpy(&byte_rate, bytes.data() + pos + 16, 4);
        if (id == "data") {
            if (byte_rate == 0) return -1;
            std::size_t avail = bytes.size() - pos - 8;
            return static_cast<double>(std::min<std::size_t>(len, avail)) / byte_rate;
        }
        pos += 8 + len + (len & 1);
    }
    return -1;
}

std::string stamp(double seconds, char sep) {
    long ms = static_cast<long>(seconds * 1000 + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld%c%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep,
                  ms % 1000);
    return buf;
}

long ms(double seconds) { return static_cast<long>(seconds * 100 + 0.5) * 10; }

// [mm:ss.xx], as the real program writes each segment's start.
std::string lrc_stamp(double seconds) {
    long cs = ms(seconds) / 10;
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%02ld:%02ld.%02ld]", cs / 6000, cs / 100 % 60, cs % 100);
    return buf;
}

std::string csv_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out;
}

// One element of "transcription"; the full form adds each word as a token with its timing.
json json_segment(const std::string& text, double from, double to, bool full) {
    auto times = [](double a, double b) {
        return std::pair{json{{"from", stamp(a, ',')}, {"to", stamp(b, ',')}}, json{{"from", ms(a)}, {"to", ms(b)}}};
    };
    auto [ts, offsets] = times(from, to);
    json seg = {{"timestamps", ts}, {"offsets", offsets}, {"text", text}};
    if (!full) return seg;
    std::vector<std::string> words;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t next = text.find(' ', pos + 1);
        words.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        pos = next == std::string::npos ? text.size() : next;
    }
    json tokens = json::array();
    double step = words.empty() ? 0 : (to - from) / static_cast<double>(words.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        auto [wts, woff] = times(from + step * static_cast<double>(w), from + step * static_cast<double>(w + 1));
        tokens.push_back({{"text", words[w]}, {"timestamps", wts}, {"offsets", woff}, {"id", 1000 + w}, {"p", 0.9},
                          {"t_dtw", -1}});
    }
    seg["tokens"] = tokens;
    return seg;
}

// Bytes the transcripts of this run may still take ("disk_room").
std::size_t disk_room = 0;

#ifdef _WIN32
// No per-process file size limit here: the bytes that fit are written and the process ends as
// the signal would end it.
std::size_t file_limit = 0;
void limit_file_size(std::size_t bytes) { file_limit = bytes; }
void write_past_limit(std::ofstream& out, const std::string& content) {
    out << content.substr(0, file_limit);
    out.close();
    std::_Exit(128 + 25);
}
#else
void limit_file_size(std::size_t bytes) {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}
// The system stops it at the write past the limit.
void write_past_limit(std::ofstream&, const std::string&) {}
#endif

struct Options {
    std::string model, language;
    std::vector<std::string> formats;
    bool progress = false, translate = false, json_full = false, diarize = false, tinydiarize = false;
    int threads = 2;
    int max_context = -1;
    long duration_ms = 0;  // 0: the whole file
};

// One file's run: lines on both pipes, then its transcripts; an unreadable audio only says so.
void transcribe_one(const json& script, const std::string& wav, const std::string& base, const Options& o) {
    const auto& formats = o.formats;
    const bool progress_flag = o.progress;
    const int threads = o.threads;
    bool ok = false;
    std::string audio = slurp(wav, ok);
    double seconds = ok ? wav_seconds(audio) : -1;
    if (o.duration_ms > 0) seconds = std::min(seconds, static_cast<double>(o.duration_ms) / 1000.0);
    if (seconds < 0) {
        write_fd(2, "error: failed to read audio file '" + wav + "'\n");
        return;
    }
    write_fd(2, "\nsystem_info: n_threads = " + std::to_string(threads) + " / 2 | AVX = 1 |\n\n");
    char info[160];
    std::snprintf(info, sizeof info, "' (%d samples, %.1f sec), %d threads, 1 processors, 5 beams + best of 5, lang = %s, "
                  "task = %s, timestamps = 1 ...\n\n", static_cast<int>(seconds * 16000), seconds, threads,
                  o.language.c_str(), o.translate ? "translate" : "transcribe");
    write_fd(2, "main: processing '" + wav + info);
    const std::string detected = script.value("detected", "en");
    if (o.language == "auto")
        write_fd(2, "whisper_full_with_state: auto-detected language: " + detected + " (p = 0.97)\n");
    // The real one tells speakers apart only in a two-channel recording.
    const json audio_format = wav_format(audio);
    const bool two_channels = o.diarize && audio_format.is_object() && audio_format["channels"] == 2;
    if (const char* fail = script.contains("fail_on") ? script["fail_on"].get_ref<const std::string&>().c_str() : nullptr;
        fail && wav.ends_with(fail)) {
        write_fd(2, "whisper-cli: failed to process audio\n");
        std::exit(10);
    }

    for (const auto& l : script.value("stderr", json::array())) write_fd(2, l.get<std::string>() + "\n");
    for (const auto& l : script.value("stdout", json::array())) write_fd(1, l.get<std::string>() + "\n");

    // Interleaved so that a reader which stops draining either pipe stalls or breaks the run.
    std::size_t flood = script.value("flood_bytes", std::size_t{0});
    const std::string junk = "\xff\xfe\xc3(\xed\xa0\x80 progress \xe2\x82 [\xf4\x90-->\xc0\xaf]\n";
    for (std::size_t done = 0; done < flood; done += 2 * junk.size()) {
        write_fd(1, junk);
        write_fd(2, junk);
    }

    std::vector<std::string> segments;
    if (o.translate && script.contains("translation")) segments = script["translation"].get<std::vector<std::string>>();
    else if (o.translate) segments = {"Hello from the speech engine, in English.", "This is the second segment, translated."};
    else if (script.contains("looping") && o.max_context != 0)
        segments = script["looping"].get<std::vector<std::string>>();
    else if (script.contains("segments")) segments = script["segments"].get<std::vector<std::string>>();
    else segments = {"Hello from the speech engine.", "This is the second segment."};
    write_fd(1, "\n");
    std::vector<int> progress = script.value("progress", std::vector<int>{26, 53, 80, 100});
    double step = segments.empty() ? 0 : std::max(seconds, 0.5) / static_cast<double>(segments.size());
    std::string txt, srt, vtt = "WEBVTT\n\n", lrc = "[by:whisper.cpp]\n", csv = "start,end,text\n";
    json transcription = json::array();
    for (std::size_t k = 0; k < std::max(segments.size(), progress.size()); ++k) {
        if (k < segments.size()) {
            double from = step * static_cast<double>(k), to = step * static_cast<double>(k + 1);
            std::string speaker;
            if (two_channels) {
                speaker =
                    script.contains("speakers") ? script["speakers"].at(k).get<std::string>() : std::to_string(k % 2);
            }
            const std::string mark = two_channels ? "(speaker " + speaker + ")" : "";
            const bool turn = o.tinydiarize && (!script.contains("turns") || script["turns"].at(k).get<bool>());
            const std::string text = segments[k] + (turn ? " [SPEAKER_TURN]" : "");
            write_fd(1, "[" + stamp(from, '.') + " --> " + stamp(to, '.') + "]   " + text + "\n");
            txt += mark + " " + text + "\n";
            srt += std::to_string(k + 1) + "\n" + stamp(from, ',') + " --> " + stamp(to, ',') + "\n " + text + "\n\n";
            vtt += stamp(from, '.') + " --> " + stamp(to, '.') + "\n " + text + "\n\n";
            lrc += lrc_stamp(from) + " " + text + "\n";
            csv += std::to_string(ms(from)) + "," + std::to_string(ms(to)) + ",\"" + csv_escape(" " + text) + "\"\n";
            json seg = json_segment(" " + segments[k], from, to, o.json_full);
            if (two_channels) seg["speaker"] = speaker;
            if (o.tinydiarize) seg["speaker_turn_next"] = turn;
            transcription.push_back(std::move(seg));
        }
        if (progress_flag && k < progress.size()) {
            char line[96];
            std::snprintf(line, sizeof line, "whisper_print_progress_callback: progress = %3d%%\n", progress[k]);
            write_fd(2, line);
        }
    }

    if (script.contains("crash_on") && wav.ends_with(script["crash_on"].get<std::string>())) {
#ifdef _WIN32
        std::_Exit(static_cast<int>(0xC0000409u));  // how Windows ends a program that failed fast
#else
        std::abort();
#endif
    }
    if (int ms = script.value("delay_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (script.contains("wait_for")) {
        const std::filesystem::path gate = vx::platform::path_from_utf8(script["wait_for"].get<std::string>());
        append_log({{"waiting", ::getpid()}});
        std::error_code ec;
        while (!std::filesystem::exists(gate, ec))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool hangs = script.contains("hang_on") && wav.ends_with(script["hang_on"].get<std::string>());
    const std::string hang_after = script.value("hang_after", "");
    auto hang = [] {
        append_log({{"hung", ::getpid()}});
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until a signal ends it
    };
    if (hangs && hang_after.empty()) hang();
    write_fd(1, "\n");
    std::set<std::string> allowed = {"txt", "srt", "vtt", "json", "lrc", "csv"};
    if (script.contains("write")) allowed = script["write"].get<std::set<std::string>>();
    const json full = {{"systeminfo", "AVX = 1 | stand-in"},
                       {"model", {{"type", "base"}, {"multilingual", o.model.find(".en.") == std::string::npos}}},
                       {"params", {{"model", o.model}, {"language", o.language}, {"translate", o.translate}}},
                       {"result", {{"language", o.language == "auto" ? detected : o.language}}},
                       {"transcription", transcription}};
    // Past its limit a write kills the process (SIGXFSZ), as under `ulimit -f`; the real program
    // dies with a transcript half-written.
    const bool limited = script.contains("file_limit") && wav.ends_with(script.value("file_limit_on", std::string()));
    if (limited) limit_file_size(script["file_limit"].get<std::size_t>());
    // The real program writes them in this order, whatever the order of the flags.
    for (const char* f : {"txt", "vtt", "srt", "csv", "json", "lrc"}) {
        if (std::ranges::count(formats, f) == 0 || !allowed.contains(f)) continue;
        const std::string name = base + "." + f;
        std::ofstream out(vx::platform::path_from_utf8(name), std::ios::binary | std::ios::trunc);
        if (!out) {
            write_fd(2, std::string("output_") + f + ": failed to open '" + name + "' for writing\n");
            continue;
        }
        write_fd(2, std::string("output_") + f + ": saving output to '" + name + "'\n");
        const std::string format = f;
        std::string content;
        if (format == "txt") content = txt;
        else if (format == "srt") content = srt;
        else if (format == "vtt") content = vtt;
        else if (format == "lrc") content = lrc;
        else if (format == "csv") content = csv;
        else if (script.value("broken_json", false)) content = full.dump(2).substr(0, 40);
        else content = full.dump(2) + '\n';
        if (format == "txt" && script.value("broken_txt", false)) content += '\xff';
        // A full disk: the real program ignores its failed writes, so what did not fit is lost
        // without a word and the run still ends well.
        if (script.contains("disk_room")) {
            content.resize(std::min(content.size(), disk_room));
            disk_room -= content.size();
        }
        if (limited && content.size() > script["file_limit"].get<std::size_t>()) write_past_limit(out, content);
        out << content;
        out.close();
        if (hangs && hang_after == f) hang();
    }
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
    // Paths arrive as UTF-8 whatever the system's own argument encoding is.
    vx::platform::prepare_standard_streams();
    std::vector<std::string> arg_text = vx::platform::utf8_arguments(raw_argc, raw_argv);
    std::vector<char*> arg_ptrs;
    for (auto& a : arg_text) arg_ptrs.push_back(a.data());
    const int argc = static_cast<int>(arg_ptrs.size());
    char** argv = arg_ptrs.data();
    Options o;
    o.language = "en";
    std::string& model = o.model;
    std::string& language = o.language;
    std::vector<std::string>& formats = o.formats;
    std::vector<std::string> inputs, bases;
    json script = load_script(argv[0]);
    const bool single = script.value("single_file", false);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        auto add = [&](std::vector<std::string>& list, std::string v) {
            if (single) list.clear();
            list.push_back(std::move(v));
        };
        if (a == "-m") model = value();
        else if (a == "-f") add(inputs, value());
        else if (a == "-l") language = value();
        else if (a == "-of") add(bases, value());
        else if (a == "-t") o.threads = std::atoi(value().c_str());
        else if (a == "-d") o.duration_ms = std::atol(value().c_str());
        else if (a == "-pp") o.progress = true;
        else if (a == "-tr" || a == "--translate") o.translate = true;
        else if (a == "-mc") o.max_context = std::atoi(value().c_str());
        else if (a == "-di") o.diarize = true;
        else if (a == "-tdrz") o.tinydiarize = true;
        else if (a == "-vm" || a == "--prompt" || a == "-ml") value();  // taken, not acted on
        else if (a == "-otxt" || a == "-osrt" || a == "-ovtt" || a == "-olrc" || a == "-ocsv") formats.push_back(a.substr(2));
        else if (a == "-oj" || a == "-ojf") {
            o.json_full = o.json_full || a == "-ojf";
            if (std::ranges::count(formats, "json") == 0) formats.push_back("json");
        }
    }
    if (std::find(argv + 1, argv + argc, std::string("-ng")) == argv + argc && script.contains("gpu"))
        for (const auto& [key, value] : script["gpu"].items())
            script[key] = value;
    disk_room = script.value("disk_room", std::size_t{0});
    if (script.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
    else if (script.value("term_note", false)) note_terms();

    bool ok = false;
    record(argc, argv, inputs.empty() ? std::string() : slurp(inputs[0], ok));
    if (inputs.size() > 1 && script.value("refuse_several", false)) {
        write_fd(2, "error: several input files are not supported\n");
        return 1;
    }
    for (auto it = inputs.begin(); it != inputs.end();) {
        if (!std::filesystem::exists(vx::platform::path_from_utf8(*it))) {
            write_fd(2, "error: input file not found '" + *it + "'\n");
            it = inputs.erase(it);
        } else {
            ++it;
        }
    }
    if (inputs.empty()) {
        write_fd(2, "error: no input files specified\n");
        return 2;
    }
    static const std::set<std::string> languages = {"auto", "en", "es", "pt", "fr", "de", "it", "nl", "ja"};
    if (!languages.contains(language)) {
        write_fd(2, "error: unknown language '" + language + "'\n");
        return 0;
    }
    write_fd(2, "whisper_init_from_file_with_params_no_state: loading model from '" + model + "'\n");
    std::string model_bytes = slurp(model, ok);
    if (!ok || model_bytes.compare(0, 4, "lmgg") != 0) {
        write_fd(2, "error: failed to initialize whisper context\n");
        return 3;
    }
    if (model_bytes.size() < 8) std::abort();  // a truncated model trips an assertion in the real one
    if (o.translate && model.find(".en.") != std::string::npos) {
        write_fd(2, "main: WARNING: model is not multilingual, ignoring language and translation options\n");
        o.translate = false;
    }
    if (int ms = script.value("load_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));

    for (std::size_t f = 0; f < inputs.size(); ++f) {
        // Paired by position after the drop; a missing -of falls back to the input's own name.
        const std::string base = f < bases.size() && !bases[f].empty() ? bases[f] : inputs[f];
        transcribe_one(script, inputs[f], base, o);
    }
    write_fd(2, "whisper_print_timings:    total time =   1234.56 ms\n");
    return script.value("exit", 0);
}
