// Pipeline overhead: a batch of real speech files through `transcribe` (real ffmpeg, the engine
// stand-in) against a shell script running the same converter and engine command lines, in
// alternating rounds of the same process. Prints both and their ratio (aim: <= 1.02).
//   bench_transcribe_pipeline [files=6] [rounds=5] [mixed|wav|mp3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "transcription/conversion.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// A program that cannot be started and one that exits with a nonzero status both come back as
// false. The call blocks until the child ends, so timing it covers the child's whole life.
bool run(const fs::path& program, std::vector<std::string> args) {
    vx::platform::ProcessSpec spec{program, std::move(args), {}, false, false, true};
    auto p = vx::platform::spawn(spec);
    return p && p->wait() == 0;
}

// Wraps a string as one word for sh. Inside single quotes nothing can be escaped, so an embedded
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 6;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string mix = argc > 3 ? argv[3] : "mixed";
    // Both tools are required whatever the mix, since the speech itself comes from espeak-ng and
    // the script text names ffmpeg.
    auto ffmpeg = vx::platform::find_on_path("ffmpeg");
    auto espeak = vx::platform::find_on_path("espeak-ng");
    if (!ffmpeg || !espeak) {
        std::fprintf(stderr, "needs ffmpeg and espeak-ng on PATH\n");
        return 1;
    }
    vx::test::TempDir tmp;
    // This link lies under the folder given to the app as its resource folder below, and the
    // script calls the same path, so both sides run one engine file. The model is shared the same
    // way through the data folder.
    const fs::path engine = tmp / "app/resources/engine/cpu/whisper-cli";
    fs::create_directories(engine.parent_path());
    fs::create_symlink(fs::path(VOXTRELL_FAKES_DIR) / "whisper-cli", engine);
    const fs::path model = tmp.write("data/models/ggml-bench.bin", "lmgg-bench-model");
    ::setenv("VOXTRELL_FAKE_ENGINE_SCRIPT", (tmp / "none.json").c_str(), 1);

    // Half the batch needs converting, as a mixed drop of recordings would.
    fs::path speech = tmp / "speech.wav";
    if (!run(*espeak, {"-w", speech.string(), "A short recording of speech for measuring the pipeline."})) return 1;
    std::vector<std::string> inputs;
    for (int i = 0; i < files; ++i) {
        // One folder per recording, because every input has the stem "talk" and their transcripts
        // would otherwise land on the same name.
        fs::path dir = tmp / ("rec" + std::to_string(i));
        fs::create_directories(dir);
        // In a mixed batch the odd indexes are WAV: with 6 files, 1, 3 and 5 are copied as they
        // are and 0, 2 and 4 become MP3. A word other than "wav" or "mixed" gives MP3 throughout.
        const bool wav = mix == "wav" || (mix == "mixed" && i % 2);
        fs::path in = dir / (wav ? "talk.wav" : "talk.mp3");
        if (wav) fs::copy_file(speech, in);
        else if (!run(*ffmpeg, {"-y", "-loglevel", "error", "-i", speech.string(), in.string()})) return 1;
        inputs.push_back(in.string());
    }

    // The reference: the same command lines, one after another, from a script.
    fs::path script = tmp / "reference.sh";
    {
        std::ofstream out(script);
        // With set -e a failing converter or engine ends the script with a nonzero status, which
        // stops the benchmark instead of recording a round that was cut short.
        out << "#!/bin/sh\nset -e\nT=$(mktemp -d)\n";
        for (int i = 0; i < files; ++i) {
            fs::path in = inputs[i];
            // A WAV is handed to the engine where it lies. For the rest, $T stays in double quotes
            // so the shell expands it, while the name after it is single-quoted; sh joins the two
            // into one word.
            std::string wav = in.extension() == ".wav" ? quote(in.string())
                                                       : "\"$T\"/" + quote(vx::temp_wav_name(i, in.string()));
            if (in.extension() != ".wav")
                out << quote(ffmpeg->string()) << " -y -loglevel error -i " << quote(in.string())
                    << " -ar 16000 -ac 1 -c:a pcm_s16le " << wav << "\n";
            // The -of value has no extension. These flags have to describe the same work as the
            // request built below: English, txt alone and no GPU.
            out << quote(engine.string()) << " -m " << quote(model.string()) << " -f " << wav << " -l en -of "
                << quote((in.parent_path() / "talk").string()) << " -pp -otxt -ng >/dev/null 2>&1\n";
            if (in.extension() != ".wav") out << "rm -f " << wav << "\n";
        }
        out << "rm -rf \"$T\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);

    vx::AppOptions options;
    options.resource_dir = tmp / "app";
    options.data_dir = tmp / "data";
    vx::test::RecordingApp app(options);
    // The inner braces around "txt" make a JSON array of one element, so formats is sent as a list
    // like files.
    vx::json args = {{"args",
                      {{"files", inputs}, {"language", "en"}, {"model", "ggml-bench.bin"}, {"formats", {"txt"}},
                       {"prefer_gpu", false}}}};
    std::vector<double> pipeline, reference;
    // The clock stops before the events are cleared and the reply is checked, so neither counts as
    // pipeline time. A single file that is not ok voids the measurement.
    auto time_pipeline = [&]() -> std::optional<double> {
        auto t = clock_type::now();
        auto reply = app.call("transcribe", args);
        double took = seconds_since(t);
        app.clear_events();
        if (!reply || !std::ranges::all_of(*reply, [](const auto& f) { return f["ok"] == true; })) {
            std::fprintf(stderr, "pipeline failed: %s\n", reply ? reply->dump().c_str() : reply.error().c_str());
            return std::nullopt;
        }
        return took;
    };
    auto time_script = [&]() -> std::optional<double> {
        auto t = clock_type::now();
        if (!run("/bin/sh", {script.string()})) return std::nullopt;
        return seconds_since(t);
    };
    for (int r = 0; r < rounds; ++r) {
        // Alternating which goes first keeps warm caches from favouring either side.
        std::optional<double> p, s;
        // The comma operator runs its left side first, so odd rounds time the script before the
        // pipeline and even rounds the other way round.
        if (r % 2) s = time_script(), p = time_pipeline();
        else p = time_pipeline(), s = time_script();
        if (!p || !s) return 1;
        pipeline.push_back(*p);
        reference.push_back(*s);
    }
    // Rounds run back to back, so the ratio of each round is steadier than a ratio of medians
    // when other work shares the machine.
    std::vector<double> ratios;
    // Both lists grow together, after both timings of a round succeeded, so the same index means
    // the same round.
    for (std::size_t i = 0; i < pipeline.size(); ++i) ratios.push_back(pipeline[i] / reference[i]);
    // The list is taken by value, so sorting it leaves the caller's order alone. With an even
    // count this is the upper of the two middle values: index 2 of 4.
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    std::printf("files per batch: %d (%s), rounds: %d (medians)\n", files, mix.c_str(), rounds);
    std::printf("transcribe:       %.3f s\n", median(pipeline));
    std::printf("direct script:    %.3f s\n", median(reference));
    // This need not equal the quotient of the two medians above. Pipeline times 2, 3, 10 against
    // 1, 3, 4 give ratios 2, 1 and 2.5, so a median of 2, while both medians are 3.
    std::printf("overhead ratio:   %.3f (per-round ratios %.3f .. %.3f)\n", median(ratios), std::ranges::min(ratios),
                std::ranges::max(ratios));
    return 0;
}
