#pragma once
// What the pipeline tests share: the engine stand-in's script and log, small WAV files, and real
// speech made once per test program with espeak-ng and converted with ffmpeg.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment_fixture.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

namespace fs = std::filesystem;

// A RIFF/WAVE file of 16 kHz 16-bit silence, mono unless told.
inline std::string wav_bytes(double seconds, std::uint16_t channels = 1) {
    const std::uint32_t data = static_cast<std::uint32_t>(seconds * 16000) * 2 * channels;
    std::string out = "RIFF";
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(16000);
    u32(32000 * channels);
    u16(static_cast<std::uint16_t>(2 * channels));
    u16(16);
    out += "data";
    u32(data);
    out.append(data, '\0');
    return out;
}

// Names each case of a parameterised suite after its `name` member.
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& i) const {
        return i.param.name;
    }
};

inline constexpr const char* kModelBytes = "lmgg-stand-in-model";

inline fs::path fake_engine() { return fs::path(VOXTRELL_FAKES_DIR) / platform::program_file_name("whisper-cli"); }

// Points the engine stand-in at a script and a log inside `dir` for the current scope.
class EngineStage {
public:
    EngineStage(const fs::path& dir, ScopedEnv& env) : script_(dir / "engine-script.json"), log_(dir / "engine.log") {
        env.set("VOXTRELL_FAKE_ENGINE_SCRIPT", script_.string());
        env.set("VOXTRELL_FAKE_ENGINE_LOG", log_.string());
        script(json::object());
    }
    void script(const json& j) const { std::ofstream(script_) << j.dump(); }
    // One entry per engine start: {"argv": [...], "LD_LIBRARY_PATH": ..., "PATH": ..., "cwd": ...}.
    std::vector<json> runs() const {
        std::vector<json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

private:
    fs::path script_, log_;
};

// Every audio file an engine start was given (the values of its -f options), in order.
inline std::vector<std::string> audio_args(const json& run) {
    std::vector<std::string> out;
    const auto& argv = run["argv"];
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-f") out.push_back(argv[i + 1]);
    return out;
}

// Engine starts the stand-in logged so far.
inline std::size_t test_engine_starts(const EngineStage& stage) {
    std::size_t n = 0;
    for (const auto& r : stage.runs()) n += r.contains("argv");
    return n;
}

// Found with the PATH the tests started with, before a fixture narrows it.
inline const std::optional<fs::path>& real_ffmpeg() {
    static const auto p = platform::find_on_path("ffmpeg");
    return p;
}

// speech.wav (espeak-ng, 22 kHz), speech.mp3 and speech.ogg made from it.
inline const fs::path& speech_dir() {
    static const fs::path dir = [] {
        static TempDir keep;
        auto espeak = platform::find_on_path("espeak-ng");
        if (!espeak || !real_ffmpeg()) return fs::path();
        auto run = [](const fs::path& prog, std::vector<std::string> args) {
            platform::ProcessSpec spec{prog, std::move(args), {}, false, false, true};
            auto p = platform::spawn(spec);
            return p && p->wait() == 0;
        };
        fs::path wav = keep / "speech.wav";
        if (!run(*espeak, {"-w", wav.string(), "Hello world. This is a short test of the transcription."}))
            return fs::path();
        for (const char* ext : {"mp3", "ogg"})
            if (!run(*real_ffmpeg(), {"-y", "-loglevel", "error", "-i", wav.string(),
                                      (keep / (std::string("speech.") + ext)).string()}))
                return fs::path();
        return keep.path();
    }();
    return dir;
}

// Stage names and percentages of the "vx-progress" events of one file, in order.
inline std::vector<std::pair<std::string, double>> stages_of(const RecordingApp& app, std::size_t index) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& e : app.events_named("vx-progress"))
        if (e.payload["index"] == index) out.emplace_back(e.payload["stage"], e.payload["percent"].get<double>());
    return out;
}

}  // namespace vx::test
