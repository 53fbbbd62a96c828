// One engine process per batch against one per file: a batch of 30 s clips through `transcribe`
// once, against the same clips given to `transcribe` one at a time, in alternating rounds.
//
//   bench_batch_engine [files=20] [load_ms=300] [rounds=3]
//       The engine stand-in, paying a fixed model-load time per start as the real engine does;
//       the clips are silence.
//   bench_batch_engine --engine PATH/whisper-cli [files=20] [rounds=3]
//       A real whisper-cli build with a base-sized model of random weights that the bench writes
//       itself, on spoken clips (espeak-ng, ffmpeg). Decoding runs with temperature fallback off
//       (-nf), so that every run of a clip does the same work.
//   bench_batch_engine --engine PATH/whisper-cli --greedy [files=20] [rounds=3]
//       The same with greedy decoding (-bs 1 -bo 1). With its default beam search whisper-cli draws
//       the candidates of its first decoder from a random generator seeded once per process, so
//       the second and later files of one run get other (equally valid) draws than in a run of
//       their own; greedy decoding draws nothing and gives the same transcripts both ways.
// Besides the ratio it prints what one engine start costs (the time a batch saves per file) next
// to the time per file, which bounds the ratio from below: engine work per file is not saved.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "random_model.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "transcription/batch.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// 16 kHz mono 16-bit silence.
std::string silent_wav(int seconds) {
    std::string wav = "RIFF";
    const std::uint32_t data = std::uint32_t(seconds) * 32000;
    auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + data);
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav += "data";
    u32(data);
    wav.append(data, '\0');
    return wav;
}

// 30 s of 16 kHz mono speech: espeak-ng reads a different text per clip, ffmpeg pads or cuts it.
std::string spoken_clip(const fs::path& dir, int i) {
    static const char* words[] = {"the", "river", "morning", "quietly", "engine", "seven", "paper", "window",
                                  "garden", "measured", "slowly", "across", "winter", "letters", "bright", "numbers"};
    std::string text;
    for (int w = 0; w < 90; ++w) text += std::string(words[(i * 7 + w * 5 + w / 3) % 16]) + (w % 12 == 11 ? ". " : " ");
    const fs::path speech = dir / ("speech" + std::to_string(i) + ".wav");
    const fs::path clip = dir / ("clip" + std::to_string(i) + ".wav");
    std::ofstream(dir / "text.txt") << text;
    std::string cmd = "espeak-ng -s 165 -f '" + (dir / "text.txt").string() + "' -w '" + speech.string() +
                      "' && ffmpeg -v error -y -i '" + speech.string() +
                      "' -ar 16000 -ac 1 -af apad -t 30 -c:a pcm_s16le '" + clip.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cannot make %s (needs espeak-ng and ffmpeg)\n", clip.c_str());
        std::exit(1);
    }
    fs::remove(speech);
    return clip.string();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest(argv + 1, argv + argc);
    fs::path real_engine;
    std::string decoding = "-nf";
    if (rest.size() >= 2 && rest[0] == "--engine") {
        real_engine = fs::absolute(rest[1]);
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (!rest.empty() && rest[0] == "--greedy") {
        decoding += " -bs 1 -bo 1";
        rest.erase(rest.begin());
    }
    const bool real = !real_engine.empty();
    auto arg = [&](std::size_t i, int fallback) { return rest.size() > i ? std::atoi(rest[i].c_str()) : fallback; };
    const int files = arg(0, 20);
    const int load_ms = real ? 0 : arg(1, 300);
    const int rounds = arg(real ? 1 : 2, 3);

    vx::test::TempDir tmp;
    const fs::path engine = tmp / "app/resources/engine/cpu/whisper-cli";
    fs::create_directories(engine.parent_path());
    std::string model = "ggml-bench.bin";
    std::vector<std::string> inputs;
    fs::create_directories(tmp / "rec");
    if (real) {
        if (!fs::is_regular_file(real_engine)) {
            std::fprintf(stderr, "no engine at %s\n", real_engine.c_str());
            return 2;
        }
        std::ofstream(engine) << "#!/bin/sh\nexec '" << real_engine.string() << "' " << decoding << " \"$@\"\n";
        fs::permissions(engine, fs::perms::owner_all);
        model = "ggml-base-random.bin";
        fs::create_directories(tmp / "data/models");
        vx::bench::write_random_base_model(tmp / "data/models" / model);
        for (int i = 0; i < files; ++i) inputs.push_back(spoken_clip(tmp / "rec", i));
    } else {
        fs::create_symlink(fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli", engine);
        tmp.write("data/models/" + model, "lmgg-bench-model");
        std::ofstream(tmp / "engine.json") << "{\"load_ms\": " << load_ms << "}";
        ::setenv("VOXTRELL_FAKE_ENGINE_SCRIPT", (tmp / "engine.json").c_str(), 1);
        const std::string wav = silent_wav(30);
        for (int i = 0; i < files; ++i)
            inputs.push_back(tmp.write("rec/clip" + std::to_string(i) + ".wav", wav).string());
    }

    vx::AppOptions options;
    options.resource_dir = tmp / "app";
    options.data_dir = tmp / "data";
    vx::test::RecordingApp app(options);
    auto call = [&](const std::vector<std::string>& batch) {
        vx::json args = {{"args",
                          {{"files", batch}, {"language", "en"}, {"model", model}, {"formats", {"txt"}},
                           {"prefer_gpu", false}}}};
        auto reply = app.call("transcribe", args, std::chrono::hours(2));
        app.clear_events();
        if (!reply || !std::ranges::all_of(*reply, [](const auto& f) { return f["ok"] == true; })) {
            std::fprintf(stderr, "transcribe failed: %s\n", reply ? reply->dump().c_str() : reply.error().c_str());
            std::exit(1);
        }
    };
    auto timed = [](auto&& f) {
        auto t = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - t).count();
    };
    if (real) call({inputs[0]});  // warm-up: the model and engine come into the page cache
    // Both ways must write the same transcripts, or the times compare different work.
    auto transcripts = [&] {
        std::vector<std::string> texts;
        for (const auto& f : inputs) texts.push_back(vx::test::read_file(fs::path(f).replace_extension(".txt")));
        return texts;
    };
    std::vector<std::string> batch_texts, per_file_texts;
    std::vector<double> batch, per_file;
    for (int r = 0; r < rounds; ++r) {
        auto one = [&] {
            batch.push_back(timed([&] { call(inputs); }));
            batch_texts = transcripts();
        };
        auto each = [&] {
            per_file.push_back(timed([&] { for (const auto& f : inputs) call({f}); }));
            per_file_texts = transcripts();
        };
        if (r % 2) each(), one();
        else one(), each();
    }
    auto stats = [](std::vector<double> v) {
        std::ranges::sort(v);
        static char line[96];
        std::snprintf(line, sizeof line, "min %.3f  median %.3f  max %.3f s", v.front(), v[v.size() / 2], v.back());
        return std::string(line);
    };
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(batch[r] / per_file[r]);
    std::ranges::sort(ratios);
    if (real)
        std::printf("%d spoken clips of 30 s, %s with a random base-sized model, %s, %d interleaved rounds\n", files,
                    real_engine.c_str(), decoding.c_str(), rounds);
    else
        std::printf("%d clips of 30 s, engine stand-in, model load %d ms per engine start, %d interleaved rounds\n",
                    files, load_ms, rounds);
    std::printf("one process per batch: %s\n", stats(batch).c_str());
    std::printf("one process per file:  %s\n", stats(per_file).c_str());
    std::printf("ratio per round:       min %.2f  median %.2f  max %.2f\n", ratios.front(), ratios[ratios.size() / 2],
                ratios.back());
    // What the batch saves per file against what a file costs at all.
    // From the fastest rounds, the ones least disturbed by the rest of the machine.
    const double each_min = std::ranges::min(per_file), one_min = std::ranges::min(batch);
    std::printf("per file (fastest rounds): %.3f s in a run of its own, of which one engine start %.3f s\n",
                each_min / files, (each_min - one_min) / files);
    int same = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) same += batch_texts[i] == per_file_texts[i];
    std::printf("transcripts the same both ways: %d of %d\n", same, files);
    return 0;
}
