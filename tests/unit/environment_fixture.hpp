#pragma once
// A sandbox for the environment probes: every root they read (resource directory, data directory,
// VOXTRELL_HOME, HOME, PATH, the temporary folder, LOCALAPPDATA) points into a fresh temporary
// directory, restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/recording_app.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

// Sets or unsets environment variables for one scope.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            platform::set_env(name.c_str(), old);
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            saved_[name] = platform::get_env(name.c_str());
        }
        platform::set_env(name.c_str(), value);
    }
    // Sets it to a value that is not text on this system.
    void set_not_text(const std::string& name) {
        set(name, std::nullopt);
        set_env_not_text(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A handle whose resource or data directory can be missing, as when the system cannot say.
class SandboxApp : public RecordingApp {
public:
    SandboxApp(std::optional<std::filesystem::path> res, std::optional<std::filesystem::path> data,
               std::string model_base_url = "http://127.0.0.1:9/", std::optional<Catalogue> catalogue = std::nullopt,
               std::chrono::seconds stall_limit = std::chrono::seconds(60))
        : RecordingApp(options(std::move(model_base_url), std::move(catalogue), stall_limit)),
          res_(std::move(res)),
          data_(std::move(data)) {}
    // Tasks read the directories below.
    ~SandboxApp() override { tasks().join_all(); }
    std::optional<std::filesystem::path> resource_dir() const override { return res_; }
    std::optional<std::filesystem::path> data_dir() const override { return data_; }
    std::chrono::milliseconds probe_limit() const override { return probe.value_or(RecordingApp::probe_limit()); }
    std::optional<std::filesystem::path> config_dir() const override {
        return config ? config : RecordingApp::config_dir();
    }
    std::chrono::milliseconds gpu_check_limit() const override {
        return check_limit.value_or(RecordingApp::gpu_check_limit());
    }
    std::uintmax_t engine_run_audio_bytes() const override {
        return run_audio_bytes.value_or(RecordingApp::engine_run_audio_bytes());
    }

    platform::MinimumRate min_rate() const override { return rate.value_or(RecordingApp::min_rate()); }

    std::optional<std::chrono::milliseconds> probe;
    std::optional<std::uintmax_t> run_audio_bytes;
    std::optional<platform::MinimumRate> rate;
    std::optional<std::filesystem::path> config;
    std::optional<std::chrono::milliseconds> check_limit;

private:
    static AppOptions options(std::string model_base_url, std::optional<Catalogue> catalogue,
                              std::chrono::seconds stall_limit) {
        AppOptions o;
        o.model_base_url = std::move(model_base_url);
        o.catalogue = std::move(catalogue);
        o.stall_limit = stall_limit;
        return o;
    }
    std::optional<std::filesystem::path> res_, data_;
};

// One device of `vulkaninfo --summary`, as the Vulkan tools of 1.3 print it.
struct VulkanDevice {
    const char* type;  // after PHYSICAL_DEVICE_TYPE_
    const char* name;
    const char* driver_name;
    const char* driver_info;
    const char* driver_version = "23.2.1";
};
inline std::string vulkan_summary(const std::vector<VulkanDevice>& devices, const std::string& eol = "\n") {
    std::string out = "==========" + eol + "VULKANINFO" + eol + "==========" + eol + eol +
                      "Vulkan Instance Version: 1.3.239" + eol + eol + "Instance Extensions: count = 2" + eol +
                      "-------------------------------" + eol + "VK_KHR_surface : extension revision 25" + eol +
                      "VK_KHR_display : extension revision 23" + eol + eol + "Devices:" + eol + "========" + eol;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        out += "GPU" + std::to_string(i) + ":" + eol;
        const std::pair<std::string, std::string> rows[] = {
            {"apiVersion", "1.3.255"},     {"driverVersion", d.driver_version},
            {"vendorID", "0x1002"},        {"deviceType", std::string("PHYSICAL_DEVICE_TYPE_") + d.type},
            {"deviceName", d.name},        {"driverName", d.driver_name},
            {"driverInfo", d.driver_info}, {"conformanceVersion", "1.3.0.0"},
        };
        for (const auto& [key, value] : rows)
            out += "\t" + key + std::string(19 - key.size(), ' ') + "= " + value + eol;
    }
    return out;
}

class EnvSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin());
        env.set("VOXTRELL_HOME", home().string());
        env.set("HOME", (tmp / "user").string());
        env.set("PATH", bin().string());
        // The temporary folder by the names every system reads; %LOCALAPPDATA% holds WinGet's links.
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.set(name, (tmp / "tmp").string());
        env.set("LOCALAPPDATA", (tmp / "local").string());
        env.set("LD_LIBRARY_PATH", std::nullopt);
    }

    std::filesystem::path res() const { return tmp / "app"; }
    std::filesystem::path data() const { return tmp / "data"; }
    std::filesystem::path home() const { return tmp / "home"; }
    std::filesystem::path bin() const { return tmp / "bin"; }
    std::filesystem::path tree() const { return home() / "whisper.cpp"; }
    std::filesystem::path shipped_models() const { return res() / "resources" / "models"; }
    std::filesystem::path user_models() const { return data() / "models"; }
    std::filesystem::path tree_models() const { return tree() / "models"; }

    // Puts a copy of a stand-in program from the fakes directory on PATH under `name` (a copy:
    // not every system lets a test make links).
    void install_fake(const std::string& fake, const std::string& name) const {
        std::filesystem::copy_file(std::filesystem::path(VOXTRELL_FAKES_DIR) / platform::program_file_name(fake),
                                   bin() / platform::program_file_name(name));
    }
    // An executable file (content irrelevant: the probes only look for it).
    std::filesystem::path make_exe(const std::filesystem::path& p) const {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p;
    }
    std::filesystem::path make_sized(const std::filesystem::path& p, std::uintmax_t bytes) const {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p).close();
        std::filesystem::resize_file(p, bytes);
        return p;
    }

    TempDir tmp;
    ScopedEnv env;
};

}  // namespace vx::test
