// What reading the engine's output costs: progress-line parsing throughput against a bare marker
// search, a pipe of stderr lines read and parsed against one only drained, and an engine run
// flooding both pipes against the same engine whose pipes `cat` drains.
//   bench_transcribe_parsing [lines=2000000] [flood_mib=32]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app_base.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "transcription/engine_output.hpp"
#include "transcription/engine_run.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

class CountingApp final : public vx::BasicApp {
public:
    CountingApp() : BasicApp(vx::AppOptions{}) {}
    void emit(std::string_view, const vx::ojson&) override { events.fetch_add(1, std::memory_order_relaxed); }
    vx::FileDialog* file_dialog() override { return nullptr; }
    vx::Opener& opener() override { std::abort(); }
    void restart() override {}
    vx::TaskGroup& tasks() override { return tasks_; }
    std::atomic<std::size_t> events = 0;

private:
    vx::TaskGroup tasks_;
};

template <class F>
double timed(F&& f) {
    auto t = clock_type::now();
    f();
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Writes `text` `times` times into a fresh pipe from a thread while `consume` reads it.
double through_pipe(const std::string& text, std::size_t times, const std::function<void(vx::platform::PipeReader&)>& consume) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::thread writer([&] {
        for (std::size_t i = 0; i < times; ++i)
            for (std::size_t off = 0; off < text.size();) {
                ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
                if (n <= 0) std::abort();
                off += static_cast<std::size_t>(n);
            }
        ::close(fds[1]);
    });
    vx::platform::PipeReader reader(fds[0]);
    double took = timed([&] { consume(reader); });
    writer.join();
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2'000'000;
    const std::size_t flood_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;

    // 1. Parsing alone: every other line a progress line, as with -pp on a long recording.
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < lines; ++i)
        sample.push_back(i % 2 ? "whisper_print_progress_callback: progress = " + std::to_string(i % 101) + "%"
                               : "whisper_print_timings:   encode time =  1234.56 ms /     1 runs");
    std::size_t found = 0, marked = 0;
    double parse = timed([&] {
        for (const auto& l : sample) found += vx::parse_progress(l).has_value();
    });
    double search = timed([&] {
        for (const auto& l : sample) marked += l.find("progress =") != std::string::npos;
    });
    if (found != marked) return 1;
    std::printf("progress parsing:  %.1f M lines/s (marker search alone %.1f M lines/s, ratio %.2f)\n",
                static_cast<double>(lines) / parse / 1e6, static_cast<double>(lines) / search / 1e6, parse / search);

    // 2. A pipe full of stderr lines: read, parse and emit, against draining the bytes.
    std::string block;
    for (int i = 0; i < 100; ++i)
        block += i % 2 ? "whisper_print_progress_callback: progress =  " + std::to_string(i) + "%\n"
                       : std::string("whisper_model_load: model size    = 1533.14 MB\n");
    const std::size_t times = lines / 100;
    CountingApp app;
    vx::FileSlot slot{0, 1, "talk.wav"};
    double parsed = through_pipe(block, times, [&](vx::platform::PipeReader& r) {
        vx::platform::read_lines(r, [&](std::string_view l) {
            if (auto p = vx::parse_progress(l)) vx::emit_progress(app, slot, *p, "transcribing");
        });
    });
    double drained = through_pipe(block, times, [](vx::platform::PipeReader& r) {
        char buf[8192];
        while (auto n = r.read_some(buf))
            if (*n == 0) break;
    });
    std::printf("stderr pipe:       %.2f M lines/s with events (%zu events), drain alone %.2f M lines/s, ratio %.2f\n",
                static_cast<double>(times * 100) / parsed / 1e6, app.events.load(),
                static_cast<double>(times * 100) / drained / 1e6, parsed / drained);

    // 3. An engine flooding both pipes with invalid UTF-8, through run_engine and straight to /dev/null.
    vx::test::TempDir tmp;
    const fs::path engine = fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli";
    const fs::path model = tmp.write("ggml-bench.bin", "lmgg-bench-model");
    const fs::path wav = tmp / "talk.wav";
    {
        std::ofstream out(wav, std::ios::binary);
        const char header[] = "RIFF\x24\x7d\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\x7d\0\0";
        out.write(header, sizeof header - 1);
        out << std::string(32000, '\0');
    }
    std::ofstream(tmp / "flood.json") << "{\"flood_bytes\": " << (flood_mib << 20) << "}";
    ::setenv("VOXTRELL_FAKE_ENGINE_SCRIPT", (tmp / "flood.json").c_str(), 1);
    vx::EngineSetup setup{engine, false, std::nullopt, model, "en", {"txt"}, 1};
    auto job = [&] { return vx::EngineJob{vx::FileSlot{0, 1, wav.string()}, vx::PreparedAudio{wav, std::nullopt}, tmp / "talk"}; };
    double ours = 1e9, direct = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, timed([&] {
            // The input names where transcripts go: beside it, inside the temporary directory.
            vx::FileEvents events(app);
            vx::RunControl control;
            if (!vx::run_engine(events, setup, job(), control)) std::abort();
        }));
        std::string cmd = "'" + engine.string() + "'";
        std::vector<vx::EngineJob> jobs;
        jobs.push_back(job());
        for (const auto& a : vx::engine_args(setup, jobs)) cmd += " '" + a + "'";
        direct = std::min(direct, timed([&] {
            // Both pipes drained by `cat`, as a reader that does nothing with the lines would.
            vx::platform::ProcessSpec spec{
                "/bin/sh", {"-c", "{ " + cmd + " 2>&3 | cat >/dev/null; } 3>&1 | cat >/dev/null"}, {}, false, false, false};
            auto p = vx::platform::spawn(spec);
            if (!p || p->wait() != 0) std::abort();
        }));
    }
    std::printf("flood of %zu MiB on each pipe: run_engine %.3f s, drained by cat %.3f s, ratio %.2f\n", flood_mib / 2, ours,
                direct, ours / direct);
    return 0;
}
