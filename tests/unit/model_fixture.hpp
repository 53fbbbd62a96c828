#pragma once
// Model downloads against the loopback HTTP server: bodies that pass for model files, test
// catalogues, and the command-line front end run as a child.
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "environment_fixture.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/sha1.hpp"
#include "support/http_server.hpp"

namespace vx::test {

inline constexpr std::uint64_t MiB = 1 << 20;

// The ggml magic, then bytes that differ from offset to offset (and from seed to seed), so that
// a piece written at the wrong place shows.
inline std::string model_bytes(std::size_t n, unsigned seed = 1) {
    std::string out = std::string("lmgg").substr(0, n);
    std::uint32_t x = 2463534242u ^ seed;
    while (out.size() < n) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        out.push_back(static_cast<char>(x & 0xff));
    }
    return out;
}

// A big model-like file: the magic, then zeros (sparse, so it costs no disk).
inline void make_model_file(const std::filesystem::path& p, std::uint64_t size) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string("lmgg").substr(0, size);
    std::filesystem::resize_file(p, size);
}

inline std::string sha1_of(std::string_view bytes) {
    platform::Sha1 h;
    h.update(bytes);
    return h.finish_hex();
}

// Reads a child's pipe to its end, then closes it.
inline std::string read_to_end(int fd) { return platform::PipeReader(fd).read_to_end(); }

inline HttpRoute body_route(std::string body) {
    HttpRoute r;
    r.body = std::move(body);
    return r;
}

// `expected` ending in a space is the start of the message; otherwise the whole message.
inline void expect_error(const std::string& got, const std::string& expected, const std::string& name) {
    if (expected.ends_with(' ')) EXPECT_TRUE(got.starts_with(expected)) << name << ": " << got;
    else EXPECT_EQ(got, expected) << name;
}

class ModelSandbox : public EnvSandbox {
protected:
    // An empty catalogue unless given: every name downloads unverified.
    SandboxApp app_for(Catalogue catalogue = {}, std::chrono::seconds stall = std::chrono::seconds(60)) {
        return SandboxApp(res(), data(), server.base_url() + "/models/", std::move(catalogue), stall);
    }
    std::vector<double> progress(const RecordingApp& app) const {
        std::vector<double> out;
        for (const auto& e : app.events_named("model-progress")) out.push_back(e.payload.get<double>());
        return out;
    }
    std::filesystem::path part(const std::string& name) const { return user_models() / ("ggml-" + name + ".bin.part"); }
    std::filesystem::path final_file(const std::string& name) const { return user_models() / ("ggml-" + name + ".bin"); }
    std::uint64_t size_or_zero(const std::filesystem::path& p) const {
        std::error_code ec;
        auto n = std::filesystem::file_size(p, ec);
        return ec ? 0 : n;
    }
    // Waits, within a bound, until `p` holds `bytes` bytes; a test never waits for ever.
    bool wait_for_size(const std::filesystem::path& p, std::uint64_t bytes) const {
        for (int i = 0; i < 3000; ++i) {
            if (size_or_zero(p) == bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::filesystem::path write_catalogue(const Catalogue& entries) const {
        nlohmann::json doc = nlohmann::json::array();
        for (const auto& e : entries) doc.push_back({{"name", e.name}, {"size_mb", e.size_mb}, {"sha1", e.sha1}});
        return tmp.write("catalogue.json", doc.dump());
    }
    std::vector<std::string> invoke_args(std::vector<std::string> rest) const {
        std::vector<std::string> all = {"--resource-dir", res().string(), "--data-dir", data().string(),
                                        "--model-base-url", server.base_url() + "/models/"};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    static std::vector<ojson> json_lines(const std::string& out) {
        std::vector<ojson> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(ojson::parse(line));
        return lines;
    }
    std::vector<ojson> invoke(const std::vector<std::string>& args) {
        auto run = platform::run_capture(VOXTRELL_INVOKE, args);
        EXPECT_TRUE(run);
        return run ? json_lines(run->out) : std::vector<ojson>{};
    }

    HttpServer server;
};

class ModelDownload : public ModelSandbox {};
class InvokeEndToEnd : public ModelSandbox {};

}  // namespace vx::test
