// Cost of the environment probes: the model scan over a crowded models directory against a bare
// directory walk of the same directory, detect_env on a machine without GPU tools, and reading a
// large catalogue file against parsing its JSON alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "environment.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

// Mean wall time of one call, loop overhead included: 200 calls in 50 ms give 250 us. `calls` must
// be above zero.
template <class F>
double micros_per_call(int calls, F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / calls;
}

int main() {
    vx::test::TempDir tmp;
    ::setenv("VOXTRELL_HOME", (tmp / "home").c_str(), 1);
    ::setenv("PATH", (tmp / "empty-bin").c_str(), 1);  // no nvidia-smi, no ffmpeg
    vx::AppOptions o;
    o.resource_dir = tmp / "app";
    o.data_dir = tmp / "data";
    vx::test::RecordingApp app(o);
    const fs::path models = vx::user_models_dir(app);
    for (int i = 0; i < 1000; ++i) {
        // Every fourth file, starting with 0, gets .txt, which leaves the 750 .bin files that the
        // report line below states as a fixed number.
        const fs::path p = models / ("ggml-model-" + std::to_string(i) + (i % 4 ? ".bin" : ".txt"));
        std::FILE* f = std::fopen(p.c_str(), "w");
        if (f) std::fclose(f);
        // File i gets a length of i MiB without any data being written, so where the file system
        // supports sparse files the directory takes little disk space.
        fs::resize_file(p, static_cast<std::uintmax_t>(i) << 20);
    }
    const int calls = 200;
    // Collects something from every timed call, so the compiler cannot drop the work as unused.
    std::size_t sink = 0;
    const double walk = micros_per_call(calls, [&] {
        for (const auto& e : fs::directory_iterator(models)) sink += e.path().native().size();
    });
    const double walk_stat = micros_per_call(calls, [&] {
        // The fairer baseline for a scan that reports sizes, as it also asks for each entry's
        // metadata; the ratios below divide by this one.
        struct stat st{};
        for (const auto& e : fs::directory_iterator(models))
            if (::lstat(e.path().c_str(), &st) == 0) sink += static_cast<std::size_t>(st.st_size);
    });
    const double scan = micros_per_call(calls, [&] { sink += vx::list_models(app).size(); });
    const double detect = micros_per_call(calls, [&] { sink += vx::detect_env(app)->models.size(); });
    std::printf("models directory: 1000 entries, 750 models\n");
    std::printf("directory walk (reference): %8.1f us/call\n", walk);
    std::printf("walk + lstat (reference):   %8.1f us/call\n", walk_stat);
    std::printf("list_models:                %8.1f us/call  ratio to walk+lstat %.2f\n", scan, scan / walk_stat);
    std::printf("detect_env (no GPU tools):  %8.1f us/call  ratio to walk+lstat %.2f\n", detect, detect / walk_stat);

    // A mirror's catalogue of 200,000 entries: checking each must not search the ones before it.
    std::string text = "[";
    // The names m0 to m199999 all differ, so a duplicate check that searched all earlier entries
    // would need about 20 billion comparisons and stand out in the ratio.
    for (int i = 0; i < 200000; ++i)
        text += (i ? "," : "") + std::string(R"({"name":"m)") + std::to_string(i) +
                R"(","size_mb":1,"sha1":"0123456789abcdef0123456789abcdef01234567"})";
    text += "]";
    {
        std::FILE* f = std::fopen((tmp / "catalogue.json").c_str(), "w");
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            // Closing flushes the buffered text, which has to be on file before the timed reads.
            std::fclose(f);
        }
    }
    // Parses from memory, so the ratio also contains the cost of reading the file.
    const double json_only = micros_per_call(3, [&] { sink += nlohmann::json::parse(text).size(); });
    const double read = micros_per_call(3, [&] { sink += vx::read_catalogue_file(tmp / "catalogue.json")->size(); });
    std::printf("catalogue: 200000 entries, %zu bytes\n", text.size());
    std::printf("JSON parse alone (reference): %10.0f us/call\n", json_only);
    std::printf("read_catalogue_file:          %10.0f us/call  ratio to JSON parse %.2f\n", read, read / json_only);
    // Exits with 0 when the timed calls produced something, and with 1 if the sum stayed zero.
    return sink == 0;
}
