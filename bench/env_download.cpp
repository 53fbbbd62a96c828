// Verified model download (SHA-1 while writing) against `curl -o` followed by `sha1sum` of the same
// file from the same loopback server in the same run (throughput ratio), and the download's peak
// memory for a 64 MiB and a 1 GiB model (each in a fresh child process).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "models.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "support/http_server.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long vm_hwm_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

vx::test::RecordingApp make_app(const std::string& base_url, const fs::path& data, vx::Catalogue catalogue) {
    vx::AppOptions o;
    o.resource_dir = data / "no-resources";
    o.data_dir = data;
    o.model_base_url = base_url;
    o.catalogue = std::move(catalogue);
    return vx::test::RecordingApp(o);
}

// The digest as `sha1sum` prints it; empty on failure.
std::string sha1sum(const fs::path& p) {
    auto run = vx::platform::run_capture("sha1sum", {p.string()});
    if (!run || run->exit_code != 0 || run->out.size() < 40) return {};
    return run->out.substr(0, 40);
}

// Child mode: one verified download, then the peak resident size.
int fetch(const std::string& base_url, const std::string& name, const fs::path& data, const std::string& sha1) {
    auto app = make_app(base_url, data, {{name, 0, sha1}});
    auto r = vx::download_model(app, name);
    if (!r) {
        std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
        return 1;
    }
    std::printf("%ld\n", vm_hwm_kb());
    return 0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long child_peak_kb(const std::string& base_url, const std::string& name, const fs::path& data,
                   const std::string& sha1) {
    auto exe = vx::platform::executable_path();
    auto run = vx::platform::run_capture(*exe, {"--fetch", base_url, name, data.string(), sha1});
    fs::remove_all(data);
    if (!run || run->exit_code != 0) return -1;
    return std::atol(run->out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--fetch") return fetch(argv[2], argv[3], argv[4], argv[5]);
    if (!vx::platform::find_on_path("curl") || !vx::platform::find_on_path("sha1sum")) {
        std::fprintf(stderr, "curl and sha1sum are needed as the reference\n");
        return 1;
    }
    vx::test::TempDir tmp;
    ::setenv("VOXTRELL_HOME", (tmp / "home").c_str(), 1);
    const std::uint64_t big = 1ull << 30, mid = 64ull << 20;
    for (auto [file, size] : {std::pair{"big", big}, std::pair{"mid", mid}}) {
        std::ofstream(tmp / file) << "lmgg";  // the ggml magic, as every model file begins
        fs::resize_file(tmp / file, size);  // sparse: served from the page cache, not the disk
    }
    const std::string big_sha1 = sha1sum(tmp / "big"), mid_sha1 = sha1sum(tmp / "mid");
    if (big_sha1.empty() || mid_sha1.empty()) return 1;
    vx::test::HttpServer server;
    for (auto [name, file] : {std::pair{"ggml-big.bin", "big"}, std::pair{"ggml-mid.bin", "mid"}}) {
        vx::test::HttpRoute r;
        r.body_file = tmp / file;
        r.chunk_size = 1 << 20;
        server.route(std::string("/m/") + name, r);
    }
    const std::string base = server.base_url() + "/m/";

    // Best of three alternating runs each, so that neither side profits from a warmer cache.
    double ours = 1e9, reference = 1e9, reference_synced = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto curl = vx::platform::run_capture("curl", {"-sS", "-o", (tmp / "curl.out").string(), base + "ggml-big.bin"});
        if (!curl || curl->exit_code != 0) return 1;
        if (sha1sum(tmp / "curl.out") != big_sha1) return 1;
        reference = std::min(reference, seconds_since(t0));
        // The download makes its file durable before renaming it; the like-for-like reference does too.
        (void)vx::platform::UniqueFd(::open((tmp / "curl.out").c_str(), O_RDONLY | O_CLOEXEC)).sync();
        reference_synced = std::min(reference_synced, seconds_since(t0));
        fs::remove(tmp / "curl.out");

        auto app = make_app(base, tmp / "data", {{"big", 1024, big_sha1}});
        t0 = Clock::now();
        auto r = vx::download_model(app, "big");
        ours = std::min(ours, seconds_since(t0));
        if (!r) {
            std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
            return 1;
        }
        fs::remove_all(tmp / "data");
    }
    const double gib = static_cast<double>(big) / (1 << 30);
    std::printf("1 GiB over loopback, best of 3\n");
    std::printf("curl -o + sha1sum (reference):  %6.2f s  %7.1f MiB/s\n", reference, gib * 1024 / reference);
    std::printf("download_model, SHA-1 verified: %6.2f s  %7.1f MiB/s  (includes fsync)\n", ours, gib * 1024 / ours);
    std::printf("curl -o + sha1sum + fsync:      %6.2f s  %7.1f MiB/s\n", reference_synced, gib * 1024 / reference_synced);
    std::printf("throughput ratio download_model / (curl -o + sha1sum + fsync): %.3f\n", reference_synced / ours);
    std::printf("throughput ratio download_model / (curl -o + sha1sum):         %.3f\n", reference / ours);

    const long peak_mid = child_peak_kb(base, "mid", tmp / "data-mid", mid_sha1);
    const long peak_big = child_peak_kb(base, "big", tmp / "data-big", big_sha1);
    std::printf("peak memory (VmHWM): 64 MiB model %ld kB, 1 GiB model %ld kB, ratio %.3f\n", peak_mid, peak_big,
                peak_mid > 0 ? static_cast<double>(peak_big) / static_cast<double>(peak_mid) : 0.0);
    return peak_mid > 0 && peak_big > 0 ? 0 : 1;
}
