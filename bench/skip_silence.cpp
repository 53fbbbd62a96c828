// Skipping silence against transcribing it: one clip of 30 s of speech and 30 s of silence through
// `transcribe` with the voice detector and without, in alternating rounds; and the speakers that
// two voices on the two channels of a stereo clip get.
//
//   bench_skip_silence --engine PATH/whisper-cli --detector PATH/ggml-silero-v6.2.0.bin [rounds=3]
//       A real whisper-cli build with the random base-sized model of random_model.hpp, greedy
//       decoding with temperature fallback off (-nf -bs 1 -bo 1), so that every run of a clip does
//       the same work; the real Silero detector (whisper.cpp's source tree carries it for its tests
//       as models/for-tests-silero-v6.2.0-ggml.bin). Needs espeak-ng and ffmpeg.
// It prints the ratio of the times with and without the detector per round, and the speakers of the
// stereo clip's segments (a model of random weights times its segments at random, so these say
// only that marks from both channels come through).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "random_model.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "transcription/batch.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n(needs espeak-ng and ffmpeg)\n", cmd.c_str());
        std::exit(1);
    }
}

// `seconds` of speech in `voice`, as 16 kHz mono WAV, padded or cut to that length.
fs::path speech(const fs::path& dir, const std::string& name, const std::string& voice, int seconds) {
    const fs::path raw = dir / (name + "-raw.wav"), out = dir / (name + ".wav");
    const std::string text =
        "The river ran quietly past the garden in the morning. Seven letters came across the "
        "window in winter, and the numbers were measured slowly on bright paper.";
    run("espeak-ng -v " + voice + " -s 160 -w '" + raw.string() + "' '" + text + " " + text + "'");
    run("ffmpeg -v error -y -i '" + raw.string() + "' -ar 16000 -ac 1 -af apad -t " + std::to_string(seconds) +
        " -c:a pcm_s16le '" + out.string() + "'");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest(argv + 1, argv + argc);
    fs::path real_engine, detector;
    for (int i = 0; i < 2 && rest.size() >= 2; ++i) {
        if (rest[0] == "--engine") real_engine = fs::absolute(rest[1]);
        else if (rest[0] == "--detector") detector = fs::absolute(rest[1]);
        else break;
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (!fs::is_regular_file(real_engine) || !fs::is_regular_file(detector)) {
        std::fprintf(stderr, "usage: bench_skip_silence --engine PATH/whisper-cli --detector PATH [rounds=3]\n");
        return 2;
    }
    const int rounds = rest.empty() ? 3 : std::max(1, std::atoi(rest[0].c_str()));

    vx::test::TempDir tmp;
    const fs::path engine = tmp / "app/resources/engine/cpu/whisper-cli";
    fs::create_directories(engine.parent_path());
    std::ofstream(engine) << "#!/bin/sh\nexec '" << real_engine.string() << "' -nf -bs 1 -bo 1 \"$@\"\n";
    fs::permissions(engine, fs::perms::owner_all);
    const std::string model = "ggml-base-random.bin";
    fs::create_directories(tmp / "data/models");
    vx::bench::write_random_base_model(tmp / "data/models" / model);
    fs::copy_file(detector, tmp / "data/models/ggml-silero-v6.2.0.bin");

    fs::create_directories(tmp / "rec");
    const fs::path talk = speech(tmp / "rec", "talk", "en", 30);
    const fs::path half = tmp / "rec/half-silent.wav";
    run("ffmpeg -v error -y -i '" + talk.string() + "' -af apad -t 60 -c:a pcm_s16le '" + half.string() + "'");
    // Two voices, one on each channel, taking turns of 10 s.
    const fs::path a = speech(tmp / "rec", "a", "en", 10), b = speech(tmp / "rec", "b", "en+f3", 10);
    const fs::path stereo = tmp / "rec/two-voices.wav";
    run("ffmpeg -v error -y -i '" + a.string() + "' -i '" + b.string() +
        "' -filter_complex \"[0]apad=pad_dur=10[l];[1]adelay=10000[r];[l][r]join=inputs=2:channel_layout=stereo\" "
        "-t 20 -c:a pcm_s16le '" +
        stereo.string() + "'");

    vx::AppOptions options;
    options.resource_dir = tmp / "app";
    options.data_dir = tmp / "data";
    vx::test::RecordingApp app(options);
    auto call = [&](const fs::path& input, vx::json extra) {
        vx::json args = {{"files", {input.string()}}, {"language", "en"},    {"model", model},
                         {"formats", {"txt"}},        {"prefer_gpu", false}, {"loop_guard", false}};
        args.update(extra);
        auto reply = app.call("transcribe", {{"args", args}}, std::chrono::hours(1));
        app.clear_events();
        if (!reply || !std::ranges::all_of(*reply, [](const auto& f) { return f["ok"] == true; })) {
            std::fprintf(stderr, "transcribe failed: %s\n", reply ? reply->dump().c_str() : reply.error().c_str());
            std::exit(1);
        }
        return (*reply)[0];
    };
    auto timed = [&](bool vad) {
        auto t = clock_type::now();
        call(half, {{"vad", vad}});
        return std::chrono::duration<double>(clock_type::now() - t).count();
    };
    call(half, {{"vad", false}});  // warm-up: the model and engine come into the page cache
    std::vector<double> with, without, ratios;
    for (int r = 0; r < rounds; ++r) {
        double w = 0, wo = 0;
        if (r % 2) wo = timed(false), w = timed(true);
        else w = timed(true), wo = timed(false);
        with.push_back(w), without.push_back(wo), ratios.push_back(w / wo);
    }
    std::ranges::sort(ratios);
    std::printf("60 s clip, half of it silence, %s with a random base-sized model, greedy, %d interleaved rounds\n",
                real_engine.c_str(), rounds);
    std::printf("with the detector:    min %.3f s\n", std::ranges::min(with));
    std::printf("without it:           min %.3f s\n", std::ranges::min(without));
    std::printf("ratio per round:      min %.2f  median %.2f  max %.2f\n", ratios.front(), ratios[ratios.size() / 2],
                ratios.back());

    // The stereo clip's speakers, as the history keeps them.
    const auto result = call(stereo, {{"vad", false}, {"speakers", "stereo"}});
    std::set<std::string> speakers;
    int segments = 0;
    if (result["history_id"].is_string()) {
        const auto entry = vx::json::parse(
            vx::test::read_file(tmp / "data/history" / (result["history_id"].get<std::string>() + ".json")));
        for (const auto& s : entry["document"]["segments"]) {
            ++segments;
            speakers.insert(s["speaker"].is_string() ? s["speaker"].get<std::string>() : "(none)");
        }
    }
    std::string names;
    for (const auto& s : speakers)
        names += (names.empty() ? "" : ", ") + s;
    std::printf("two voices on two channels: %d segments, speakers: %s\n", segments, names.c_str());
    return 0;
}
