// The cost of placing a file's transcripts: the engine writing them into the private folder, then
// checked, written beside their names, flushed and renamed over them, against the engine writing
// them straight to their names (as it did before). Alternating rounds in one process; prints both
// per file and their ratio.
//   bench_transcript_placement [files=100] [rounds=5] [target folder, default a temporary one]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"
#include "transcription/finished_file.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// The transcripts of a 30 s clip of speech in the engine's layouts, about the sizes it writes.
struct Transcripts {
    std::vector<std::pair<std::string, std::string>> files;  // format, content
};

Transcripts make_transcripts() {
    nlohmann::json segments = nlohmann::json::array();
    std::string txt, srt;
    for (int k = 0; k < 8; ++k) {
        const std::string text = " The speaker says something of about a dozen words in segment " + std::to_string(k);
        nlohmann::json tokens = nlohmann::json::array();
        for (int w = 0; w < 12; ++w)
            tokens.push_back({{"text", " word"},
                              {"timestamps", {{"from", "00:00:01,000"}, {"to", "00:00:01,200"}}},
                              {"offsets", {{"from", 1000}, {"to", 1200}}},
                              {"id", 1000 + w},
                              {"p", 0.9},
                              {"t_dtw", -1}});
        segments.push_back({{"timestamps", {{"from", "00:00:00,000"}, {"to", "00:00:03,750"}}},
                            {"offsets", {{"from", k * 3750}, {"to", (k + 1) * 3750}}},
                            {"text", text},
                            {"tokens", tokens}});
        txt += text + "\n";
        srt += std::to_string(k + 1) + "\n00:00:00,000 --> 00:00:03,750\n" + text + "\n\n";
    }
    const nlohmann::json full = {{"systeminfo", "AVX = 1"},
                                 {"model", {{"type", "base"}, {"multilingual", true}}},
                                 {"params", {{"model", "ggml-base.bin"}, {"language", "en"}, {"translate", false}}},
                                 {"result", {{"language", "en"}}},
                                 {"transcription", segments}};
    return {{{"txt", txt}, {"srt", srt}, {"json", full.dump(2) + "\n"}}};
}

// What the engine does for each: open, write, close; no flush to the device.
void engine_writes(const std::string& base, const Transcripts& t) {
    for (const auto& [format, content] : t.files)
        std::ofstream(vx::platform::path_from_utf8(base + "." + format), std::ios::binary | std::ios::trunc) << content;
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    vx::test::TempDir tmp;
    const fs::path target = argc > 3 ? fs::path(argv[3]) : tmp / "target";
    const fs::path private_dir = tmp / "private";
    fs::create_directories(target);
    fs::create_directories(private_dir);
    const Transcripts t = make_transcripts();
    // The full JSON is for the history only, as when json is not asked.
    const std::vector<std::string> formats = {"txt", "srt"}, written_formats = {"txt", "srt", "json"};

    std::vector<double> direct, placed;
    for (int round = 0; round < rounds; ++round) {
        auto start = clock_type::now();
        for (int i = 0; i < files; ++i)
            engine_writes(vx::platform::path_to_utf8(target / ("direct-" + std::to_string(i))), t);
        direct.push_back(seconds_since(start) / files);

        start = clock_type::now();
        for (int i = 0; i < files; ++i) {
            const fs::path engine_base = private_dir / ("voxtrell_" + std::to_string(i) + "_talk");
            const std::string from = vx::platform::path_to_utf8(engine_base);
            engine_writes(from, t);
            std::vector<std::string> written;
            for (const auto& f : written_formats)
                written.push_back(from + "." + f);
            auto done = vx::place_transcripts(engine_base, written, formats, target / ("placed-" + std::to_string(i)));
            if (!done) {
                std::fprintf(stderr, "placing failed: %s\n", done.error().c_str());
                return 1;
            }
            vx::remove_engine_files(engine_base, written_formats);
        }
        placed.push_back(seconds_since(start) / files);
    }
    std::ranges::sort(direct);
    std::ranges::sort(placed);
    const double d = direct[direct.size() / 2], p = placed[placed.size() / 2];
    std::printf("per file (txt, srt and the full JSON, %d files, median of %d rounds) in %s\n", files, rounds,
                target.c_str());
    std::printf("  engine writes beside the input:        %8.3f ms\n", d * 1000);
    std::printf("  private folder, checked and placed:    %8.3f ms\n", p * 1000);
    std::printf("  ratio: %.2f (extra %.3f ms per file)\n", p / d, (p - d) * 1000);
    return 0;
}
