#pragma once
// The transcribe command's test stage: a sandboxed application home with the engine stand-in,
// models, real speech where the system has it, and the command-line front end.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/system.hpp"
#include "transcription/batch.hpp"
#include "transcription_fixture.hpp"

namespace vx::test {

class TranscribeBatch : public EnvSandbox {
protected:
    void SetUp() override {
        test::real_ffmpeg();  // looked up before the sandbox narrows PATH
        test::speech_dir();
        EnvSandbox::SetUp();
        fs::create_directories(tmp / "tmp");
        stage.emplace(tmp.path(), env);
        app.config = tmp / "config";  // the settings of this test alone
    }

    void install_engine(const std::string& build) const {
        fs::path p = res() / "resources" / "engine" / build / platform::program_file_name("whisper-cli");
        fs::create_directories(p.parent_path());
        fs::copy_file(test::fake_engine(), p);
    }
    // Why real speech and the real converter cannot be had here; empty when they can.
    static std::string no_media() {
        if (test::real_ffmpeg() && !test::speech_dir().empty()) return "";
        return "no espeak-ng or ffmpeg for this system here (Debian has none for Windows, and the Linux ones "
               "that Wine would start cannot be waited for)";
    }
    // Why a shell script cannot stand in for the converter here; empty when it can.
    static std::string no_scripts() { return test::shell_scripts_run() ? "" : test::why_not_here(); }
    void install_model() const { tmp.write("data/models/ggml-x.bin", test::kModelBytes); }
    void install_real_ffmpeg() const {
        ASSERT_TRUE(test::real_ffmpeg());
        fs::create_symlink(*test::real_ffmpeg(), bin() / "ffmpeg");
    }
    // A copy of the real speech in `source` (speech.wav, .mp3 or .ogg) at rec/`name`.
    fs::path speech(const std::string& source, const std::string& name) const {
        if (test::speech_dir().empty()) throw std::runtime_error("espeak-ng or ffmpeg missing");
        fs::path p = tmp / ("rec/" + name);
        fs::create_directories(p.parent_path());
        fs::copy_file(test::speech_dir() / source, p, fs::copy_options::overwrite_existing);
        return p;
    }
    fs::path silence(const std::string& name) const { return tmp.write("rec/" + name, test::wav_bytes(1.0)); }

    static json args(std::vector<std::string> files, bool prefer_gpu = false, std::string model = "ggml-x.bin") {
        return {{"args",
                 {{"files", std::move(files)},
                  {"language", "en"},
                  {"model", std::move(model)},
                  {"formats", {"txt"}},
                  {"prefer_gpu", prefer_gpu}}}};
    }
    std::vector<FileResult> transcribe_ok(const json& a) {
        auto r = app.call("transcribe", a);
        if (!r) throw std::runtime_error(r.error());
        std::vector<FileResult> out;
        for (const auto& j : *r) {
            FileResult f{j["input"],  j["ok"],      FileStatus::failed, j["text"],   j["outputs"],
                         j["engine"], j["seconds"], std::nullopt,       std::nullopt};
            for (auto s : {FileStatus::done, FileStatus::failed, FileStatus::cancelled})
                if (j["status"] == status_name(s)) f.status = s;
            if (!j["error"].is_null()) f.error = j["error"];
            if (!j["history_id"].is_null()) f.history_id = j["history_id"];
            out.push_back(std::move(f));
        }
        return out;
    }
    // voxtrell-invoke transcribing with this sandbox's resources and data, its stdout piped, in a
    // process group of its own (as a shell's job is), with no terminal input.
    platform::Process start_invoke(const json& transcribe_args) const {
        platform::ProcessSpec spec{
            VOXTRELL_INVOKE,
            {"--resource-dir", res().string(), "--data-dir", data().string(), "transcribe", transcribe_args.dump()},
            {},
            true,
            false,
            true};
        spec.null_stdin = true;
        auto proc = platform::spawn(spec);
        if (!proc) throw std::runtime_error(proc.error());
        return std::move(*proc);
    }
    // Everything in TMPDIR: the batch's private directory must be gone.
    std::size_t temp_entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp / "tmp"), fs::directory_iterator()));
    }

    std::optional<EngineStage> stage;
    test::SandboxApp app{res(), data()};
};

inline const std::string kText = " Hello from the speech engine.\n This is the second segment.\n";

// Polls until `ready` holds; the limit only keeps a broken build from hanging the suite.
template <class F>
bool eventually(F ready) {
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Process ids the stand-ins noted: engine starts ("pid"), hangs ("hung"), SIGTERMs ("terminated").
inline std::vector<int> noted(const EngineStage& stage, const char* key) {
    std::vector<int> out;
    for (const auto& run : stage.runs())
        if (run.contains(key)) out.push_back(run[key]);
    return out;
}

}  // namespace vx::test
