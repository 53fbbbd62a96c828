// Cancel latency: from the ask (the page's cancel_transcribe, or SIGINT to voxtrell-invoke) to
// the returned result, against the engine stand-in's own time from SIGTERM to its exit, in
// interleaved rounds of the same process. Prints medians and their ratios.
//   bench_cancel_latency [rounds=7]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "transcription/batch.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// Times the stand-in has reached its hang, as its log says.
std::size_t hangs(const fs::path& log) {
    // A log that does not exist yet gives no lines and so counts as zero, which lets callers take
    // a count before the first engine start.
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"hung\"") != std::string::npos;
    return n;
}

// Polls the log about once a millisecond, for at least 30 s before giving up. The caller has to
// take `before` ahead of starting the engine: a hang already included in that count would never be
// seen as new, and the wait would run out.
bool wait_for_hang(const fs::path& log, std::size_t before) {
    for (int i = 0; i < 30000; ++i) {
        if (hangs(log) > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: for 4 values, index 2, the third smallest. The list must not be empty.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    vx::test::TempDir tmp;
    const fs::path engine = tmp / "app/resources/engine/cpu/whisper-cli";
    fs::create_directories(engine.parent_path());
    fs::create_symlink(fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli", engine);
    const fs::path model = tmp.write("data/models/ggml-bench.bin", "lmgg-bench-model");
    const fs::path log = tmp / "engine.log";
    // The name here has to match the input file written below, or no run reaches the hang that
    // every measurement waits for.
    std::ofstream(tmp / "hang.json") << R"({"hang_on": "talk.wav"})";
    ::setenv("VOXTRELL_FAKE_ENGINE_SCRIPT", (tmp / "hang.json").c_str(), 1);
    ::setenv("VOXTRELL_FAKE_ENGINE_LOG", log.c_str(), 1);
    // One second of 16 kHz mono silence.
    std::string wav = "RIFF";
    // Copies the number's bytes as they lie in memory; WAV fields are little-endian, so this
    // relies on a little-endian host.
    auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36, plus 32000 bytes of samples.
    u32(36 + 32000);
    wav += "WAVEfmt ";
    // In order: fmt chunk length, PCM, one channel, sample rate, bytes per second (16000 * 2),
    // bytes per frame, bits per sample.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav += "data";
    u32(32000);
    wav.append(32000, '\0');
    const fs::path input = tmp.write("rec/talk.wav", wav);

    // The reference: the stand-in alone, hung, then SIGTERM until it is reaped.
    auto time_engine = [&]() -> std::optional<double> {
        vx::platform::ProcessSpec spec{engine, {"-m", model.string(), "-f", input.string(), "-of", (tmp / "rec/talk").string(),
                                                "-l", "en", "-pp", "-otxt"}, {}, true, false, true};
        spec.merge_stderr = true;
        spec.null_stdin = true;
        const std::size_t before = hangs(log);
        auto p = vx::platform::spawn(spec);
        if (!p) return std::nullopt;
        std::thread drain([out = vx::platform::PipeReader(p->take_stdout())]() mutable {
            vx::platform::read_lines(out, [](std::string_view) {});
        });
        if (!wait_for_hang(log, before)) {
            ::kill(p->pid(), SIGKILL);
            // A std::thread destroyed while still joinable ends the program, so the early return
            // has to join as well.
            drain.join();
            return std::nullopt;
        }
        auto t = clock_type::now();
        ::kill(p->pid(), SIGTERM);
        // The time is taken as soon as the process is reaped, before the join, so the reader's own
        // shutdown is not counted.
        p->wait();
        double took = seconds_since(t);
        drain.join();
        return took;
    };

    vx::AppOptions options;
    options.resource_dir = tmp / "app";
    options.data_dir = tmp / "data";
    vx::test::RecordingApp app(options);
    const vx::json args = {{"args",
                            {{"files", {input.string()}}, {"language", "en"}, {"model", "ggml-bench.bin"},
                             {"formats", {"txt"}}, {"prefer_gpu", false}}}};
    // The page's Cancel: cancel_transcribe through the dispatcher, until transcribe has replied.
    auto time_command = [&]() -> std::optional<double> {
        const std::size_t before = hangs(log);
        std::optional<vx::Result> reply;
        clock_type::time_point replied;
        // transcribe blocks until it is done, so it runs on its own thread while this one cancels
        // it. That thread stamps the reply time itself, which keeps thread exit and join out of
        // the result. Both variables are read only after the join, so they need no lock.
        std::thread caller([&] {
            reply = app.call("transcribe", args);
            replied = clock_type::now();
        });
        if (!wait_for_hang(log, before)) {
            caller.detach();
            return std::nullopt;
        }
        auto t = clock_type::now();
        app.call("cancel_transcribe");
        caller.join();
        app.clear_events();
        // Checks in turn that there is a reply, that it is not an error, and that its first file
        // was cancelled; a run that ended any other way gives no time.
        if (!reply || !*reply || (**reply)[0]["status"] != vx::contract::kStatusCancelled) return std::nullopt;
        return std::chrono::duration<double>(replied - t).count();
    };
    // Ctrl-C to voxtrell-invoke, until it has printed its result line and exited.
    auto time_invoke = [&]() -> std::optional<double> {
        vx::platform::ProcessSpec spec{VOXTRELL_INVOKE,
                                       {"--resource-dir", (tmp / "app").string(), "--data-dir", (tmp / "data").string(),
                                        "transcribe", args.dump()},
                                       {},
                                       true,
                                       false,
                                       true};
        spec.null_stdin = true;
        const std::size_t before = hangs(log);
        auto p = vx::platform::spawn(spec);
        if (!p) return std::nullopt;
        std::string last;
        // Each line overwrites the one before, so after the join `last` holds the final line
        // printed.
        std::thread reader([&, out = vx::platform::PipeReader(p->take_stdout())]() mutable {
            vx::platform::read_lines(out, [&](std::string_view l) { last = l; });
        });
        if (!wait_for_hang(log, before)) {
            ::kill(p->pid(), SIGKILL);
            reader.join();
            return std::nullopt;
        }
        auto t = clock_type::now();
        ::kill(p->pid(), SIGINT);
        auto code = p->wait();
        double took = seconds_since(t);
        reader.join();
        // 130 is the shell convention for an end by SIGINT, 128 + 2. Together with the result line
        // it shows that the interrupt was handled and a result still came out.
        if (code != 130 || !last.starts_with("{\"result\"")) return std::nullopt;
        return took;
    };

    std::vector<double> engine_alone, command, invoke;
    for (int r = 0; r < rounds; ++r) {
        // The three run one after another, never at once: they share one log, and a hang from
        // another run would satisfy the wait too early.
        auto e = time_engine();
        auto c = time_command();
        auto i = time_invoke();
        if (!e || !c || !i) {
            std::fprintf(stderr, "round %d failed (engine %d, command %d, invoke %d)\n", r, bool(e), bool(c), bool(i));
            return 1;
        }
        engine_alone.push_back(*e);
        command.push_back(*c);
        invoke.push_back(*i);
    }
    // The printed ratios divide these medians; they are not medians of per-round ratios.
    const double e = median(engine_alone), c = median(command), i = median(invoke);
    std::printf("rounds: %d (medians)\n", rounds);
    std::printf("stand-in, SIGTERM to exit:               %.2f ms\n", e * 1e3);
    std::printf("cancel_transcribe to transcribe's reply: %.2f ms  ratio %.2f\n", c * 1e3, c / e);
    std::printf("voxtrell-invoke, SIGINT to exit 130:     %.2f ms  ratio %.2f\n", i * 1e3, i / e);
    return 0;
}
