// One engine process per batch against one per file: a batch of WAV clips through `transcribe`
// once, against the same clips given to `transcribe` one at a time, in alternating rounds. The
// engine stand-in pays a fixed model-load time per start (as the real engine does), so the ratio
// shows what loading the model once saves.
//   bench_batch_engine [files=20] [load_ms=300] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "transcription.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 20;
    const int load_ms = argc > 2 ? std::atoi(argv[2]) : 300;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    vx::test::TempDir tmp;
    const fs::path engine = tmp / "app/resources/engine/cpu/whisper-cli";
    fs::create_directories(engine.parent_path());
    fs::create_symlink(fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli", engine);
    tmp.write("data/models/ggml-bench.bin", "lmgg-bench-model");
    std::ofstream(tmp / "engine.json") << "{\"load_ms\": " << load_ms << "}";
    ::setenv("VOXTRELL_FAKE_ENGINE_SCRIPT", (tmp / "engine.json").c_str(), 1);

    // 30 s clips of 16 kHz mono silence.
    std::string wav = "RIFF";
    const std::uint32_t data = 30 * 32000;
    auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + data);
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav += "data";
    u32(data);
    wav.append(data, '\0');
    std::vector<std::string> inputs;
    for (int i = 0; i < files; ++i) inputs.push_back(tmp.write("rec/clip" + std::to_string(i) + ".wav", wav).string());

    vx::AppOptions options;
    options.resource_dir = tmp / "app";
    options.data_dir = tmp / "data";
    vx::test::RecordingApp app(options);
    auto call = [&](const std::vector<std::string>& batch) {
        vx::json args = {{"args",
                          {{"files", batch}, {"language", "en"}, {"model", "ggml-bench.bin"}, {"formats", {"txt"}},
                           {"prefer_gpu", false}}}};
        auto reply = app.call("transcribe", args);
        app.clear_events();
        if (!reply || !std::ranges::all_of(*reply, [](const auto& f) { return f["ok"] == true; })) std::exit(1);
    };
    auto timed = [](auto&& f) {
        auto t = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - t).count();
    };
    std::vector<double> batch, per_file;
    for (int r = 0; r < rounds; ++r) {
        auto one = [&] { batch.push_back(timed([&] { call(inputs); })); };
        auto each = [&] { per_file.push_back(timed([&] { for (const auto& f : inputs) call({f}); })); };
        if (r % 2) each(), one();
        else one(), each();
    }
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    std::printf("%d clips of 30 s, model load %d ms per engine start, %d rounds (medians)\n", files, load_ms, rounds);
    std::printf("one process per batch: %.3f s\n", median(batch));
    std::printf("one process per file:  %.3f s\n", median(per_file));
    std::printf("ratio:                 %.2f\n", median(batch) / median(per_file));
    return 0;
}
