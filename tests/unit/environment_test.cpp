// Directories, discovery and the model catalogue, each probe against a sandboxed file system.
#include <fstream>
#include <future>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "app_base.hpp"
#include "environment.hpp"
#include "environment_fixture.hpp"
#include "platform/process.hpp"
#include "support/system.hpp"
#include "transcription/engine_command.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// ---- directories ----

class Directories : public EnvSandbox {};

// The home directory is always joined with whisper.cpp, so the rows vary only what stands before
// it. An unset variable and an empty one differ: unset falls back to the default home, while empty
// is a value like any other and leaves a path relative to the working directory.
TEST_F(Directories, ApplicationHomeFollowsVoxtrellHome) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        fs::path expected;
        bool not_text = false;  // the value is not text on this system
    };
    // The default home: in the user's home directory, or at the root of the system drive.
    const fs::path fallback = test::per_system(tmp / "user" / "Voxtrell", fs::path("C:\\Voxtrell")) / "whisper.cpp";
    // Joining with the path operator explains several rows: it adds no second separator after
    // "/opt/tools/" and none after an empty path, so these give "/opt/tools/whisper.cpp" and
    // "whisper.cpp". The blanks around x have to survive, because they may be part of a real
    // folder name.
    const Case cases[] = {
        {"unset uses the default home", std::nullopt, fallback},
        {"set is taken as written", std::string("/opt/tools"), "/opt/tools/whisper.cpp"},
        {"trailing slash is not doubled", std::string("/opt/tools/"), "/opt/tools/whisper.cpp"},
        {"empty gives the relative tree", std::string(""), "whisper.cpp"},
        {"blanks are not trimmed", std::string(" x "), " x /whisper.cpp"},
        {"a value that is not text counts as unset", std::nullopt, fallback, true},
    };
    // The variable changes between calls in one process, and neighbouring rows expect different
    // roots. The root therefore has to be worked out from the environment at each call; a value
    // remembered from the first row would fail the second.
    for (const auto& c : cases) {
        if (c.not_text) env.set_not_text("VOXTRELL_HOME");
        else env.set("VOXTRELL_HOME", c.value);
        EXPECT_EQ(whisper_root(), c.expected) << c.name;
    }
}

// Asking for the list has a side effect: it creates the user directory. The check before the call
// proves that the directory was not there already, otherwise the checks after it would show
// nothing. The order matters as well, since the catalogue lets the first directory holding a name
// win.
TEST_F(Directories, ModelDirectoriesInSearchOrderAndUserDirCreated) {
    SandboxApp app(res(), data());
    ASSERT_FALSE(fs::exists(user_models()));
    EXPECT_EQ(model_dirs(app), (std::vector<fs::path>{shipped_models(), user_models(), tree_models()}));
    EXPECT_TRUE(fs::is_directory(user_models()));
    EXPECT_TRUE(fs::is_empty(user_models()));
    EXPECT_FALSE(fs::exists(shipped_models())) << "only the user models directory is created";
    EXPECT_FALSE(fs::exists(tree_models()));
}

// The two missing roots are treated differently. Without a resource directory the shipped entry
// disappears from the list, which shrinks from three to two. Without a data directory the user
// entry stays in its place but moves below the temporary directory, so there is still a place to
// put models.
TEST_F(Directories, MissingRootsDropOrRedirectTheirDirectories) {
    SandboxApp app(std::nullopt, std::nullopt);
    const fs::path temp_models = tmp / "tmp" / "models";
    EXPECT_EQ(model_dirs(app), (std::vector<fs::path>{temp_models, tree_models()}));
    EXPECT_TRUE(fs::is_directory(temp_models)) << "temporary directory stands in for the data directory";
    EXPECT_EQ(user_models_dir(app), temp_models);
}

// The redirect needs a last folder named bin directly below usr or usr/local. "/usr/local/bin"
// becomes "/usr/local/lib/voxtrell", but "/opt/local/bin" has no usr above it and "/usr/games"
// does not end in bin, so both stay as they are. What stands before usr is kept, as the unpacked
// package shows.
TEST(ResourceDirectory, BesideTheExecutableExceptUnderUsr) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/voxtrell", "/opt/voxtrell"},
        {"/home/me/build", "/home/me/build"},
        {"/home/me/bin", "/home/me/bin"},
        {"/usr/bin", "/usr/lib/voxtrell"},
        {"/usr/local/bin", "/usr/local/lib/voxtrell"},
        {"/tmp/root/usr/bin", "/tmp/root/usr/lib/voxtrell"},  // a package unpacked elsewhere
        {"/usr/games", "/usr/games"},
        {"/opt/local/bin", "/opt/local/bin"},
    };
    for (const auto& [exe_dir, want] : cases) EXPECT_EQ(resource_dir_for(exe_dir), fs::path(want)) << exe_dir;
}

// A regular file stands where a parent folder is needed, so creating the models directory below it
// must fail. The caller still gets the path, and the failure shows only when something is read
// from or written to it.
TEST_F(Directories, UncreatableUserDirIsStillReturned) {
    // The unnamed stream is destroyed at the end of the statement, so the file is closed and on
    // disk before the next line builds a path through it.
    std::ofstream(tmp / "file") << "x";
    SandboxApp app(res(), tmp / "file" / "data");
    EXPECT_EQ(user_models_dir(app), tmp / "file" / "data" / "models");
}

TEST_F(Directories, PresenceFollowsLinksAndIgnoresKind) {
    tmp.write("f", "x");
    fs::create_directory(tmp / "d");
    // The second link is made only if the first one worked, and a single flag covers both. Where
    // links cannot be made, both link rows are left out together. The target "gone" is never
    // created, which is what makes the second link dangle.
    const bool links = make_symlink(tmp / "f", tmp / "link") && make_symlink(tmp / "gone", tmp / "dangling");
    std::ofstream(tmp / "ctl") << "x";
    struct Case {
        const char* name;
        fs::path path;
        bool present;
        bool link = false;
    } const cases[] = {
        {"file", tmp / "f", true},
        {"directory", tmp / "d", true},
        {"link to a file", tmp / "link", true, true},
        {"dangling link", tmp / "dangling", false, true},
        {"missing", tmp / "missing", false},
        {"below a regular file", tmp / "ctl" / "x", false},
        {"empty path", fs::path(), false},
    };
    // A dangling link exists as a directory entry but must count as absent, so the check has to
    // look at the target and not at the link. A path below a regular file gives a different system
    // error from a missing file, and it too must come out as plain absence and not as a failure.
    for (const auto& c : cases) {
        if (!links && c.link) continue;
        EXPECT_EQ(present(c.path), c.present) << c.name;
    }
    // The skip comes after the loop so that the rows without links have been checked by then. It
    // marks the run as incomplete and does not hide a failure already recorded.
    if (!links) GTEST_SKIP() << "the cases with links: " << why_not_here();
}

// ---- discovery ----

class Discovery : public EnvSandbox {};

// A program's file name, and where a whisper.cpp build puts its programs, on this system.
fs::path exe(const std::string& name) { return per_system<fs::path>(name, name + ".exe"); }
// Relative on purpose: the tests append it to the tree's build, build-cpu and build-vulkan folders
// alike.
fs::path tree_bin() { return per_system<fs::path>("bin", "bin/Release"); }

// For two GPUs only the first line counts, and trimming also removes the carriage return left at
// its end when the text is split at the line feed. A non-zero exit discards a well-formed name. A
// byte that is not valid text becomes the replacement character instead of losing the whole name.
TEST_F(Discovery, GpuNameIsTheFirstTrimmedLineOfASuccessfulRun) {
    struct Case {
        const char* name;
        bool installed;
        std::string output;
        int exit_code;
        std::optional<std::string> expected;
    } const cases[] = {
        {"tool absent", false, "", 0, std::nullopt},
        {"non-zero exit", true, "NVIDIA GeForce RTX 4090\n", 1, std::nullopt},
        {"only blanks", true, " \t \r\n\n", 0, std::nullopt},
        {"empty output", true, "", 0, std::nullopt},
        {"two GPUs with CRLF", true, "  NVIDIA GeForce RTX 4090 \r\nNVIDIA A100\r\n", 0, "NVIDIA GeForce RTX 4090"},
        {"no final newline", true, "Tesla T4", 0, "Tesla T4"},
        {"Unicode blanks trimmed", true, "\xC2\xA0\xE3\x80\x80Quadro RTX\xE2\x80\x83\n", 0, "Quadro RTX"},
        {"invalid bytes replaced", true, "GPU \xFF\n", 0, "GPU \xEF\xBF\xBD"},
    };
    // Through a file: the environment cannot carry bytes that are not text on every system.
    env.set("VOXTRELL_FAKE_SMI_OUTPUT_FILE", platform::path_to_utf8(tmp / "smi-output"));
    // The tool is removed before each row, so that a row which installs none does not find the one
    // of the row before. The output file keeps its path and only its content changes, which is why
    // its variable is set once, outside the loop.
    for (const auto& c : cases) {
        fs::remove(bin() / platform::program_file_name("nvidia-smi"));
        if (c.installed) install_fake("nvidia-smi", "nvidia-smi");
        tmp.write("smi-output", c.output);
        env.set("VOXTRELL_FAKE_SMI_EXIT", std::to_string(c.exit_code));
        // A probe that runs out of time also gives nullopt, so a tight limit could make the
        // nullopt rows pass for the wrong reason and the others fail on a slow machine. Sixty
        // seconds keeps the limit out of this test.
        EXPECT_EQ(query_gpu_name(std::chrono::seconds(60)), c.expected) << c.name;
    }
}

// The parser takes the first line as the card's name, so the header has to be switched off: with
// it, the column title would be taken for a GPU. The fake writes one argument per line, and the
// exact comparison also rules out extra arguments.
TEST_F(Discovery, GpuQueryAsksForNamesOnly) {
    install_fake("nvidia-smi", "nvidia-smi");
    env.set("VOXTRELL_FAKE_SMI_OUTPUT", "Tesla T4\n");
    env.set("VOXTRELL_FAKE_SMI_ARGS", (tmp / "args").string());
    // The answer is asserted first because the argument file is of use only if the fake really
    // ran.
    ASSERT_TRUE(query_gpu_name(std::chrono::seconds(60)));
    EXPECT_EQ(read_file(tmp / "args"), "--query-gpu=name\n--format=csv,noheader\n");
}

// A wedged driver: nvidia-smi that never answers and never exits, through each way in.
TEST_F(Discovery, GpuProbeThatNeverEndsCountsAsNoGpu) {
    install_fake("nvidia-smi", "nvidia-smi");
    // A valid name is configured, so a missing result is not owed to empty output but to the run
    // that does not end.
    env.set("VOXTRELL_FAKE_SMI_OUTPUT", "NVIDIA A100\n");
    env.set("VOXTRELL_FAKE_SMI_HANG", "1");
    EXPECT_EQ(query_gpu_name(std::chrono::milliseconds(300)), std::nullopt);

    // The same limit reaches the command through the app's probe field. A probe given up is an
    // ordinary answer and not an error: the call succeeds with gpu false and a null name.
    SandboxApp app(res(), data());
    app.probe = std::chrono::seconds(1);
    auto r = app.call("detect_env");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["gpu"], false);
    EXPECT_EQ((*r)["gpu_name"], nullptr);

    // The third way in is a separate process, which takes the limit as an option. It prints JSON
    // with the command's answer under "result", and its exit code stays 0, because finding no GPU
    // is not a failure of the command.
    auto out = platform::run_capture(VOXTRELL_INVOKE, {"--probe-seconds", "1", "--resource-dir", res().string(),
                                                       "--data-dir", data().string(), "detect_env"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    auto line = json::parse(out->out);
    EXPECT_EQ(line["result"]["gpu"], false) << out->out;
}

// What the Vulkan probe finds, through detect_env: real GPUs of every kind, never the processor.
TEST_F(Discovery, VulkanDevicesAreTheGraphicsCardsOfTheSummary) {
    const VulkanDevice amd{"DISCRETE_GPU", "AMD Radeon RX 7600 (RADV NAVI33)", "radv", "Mesa 23.2.1"};
    const VulkanDevice intel{"INTEGRATED_GPU", "Intel(R) Iris(R) Xe Graphics (ADL GT2)",
                             "Intel open-source Mesa driver", "Mesa 23.2.1"};
    const VulkanDevice llvmpipe{"CPU", "llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe", "Mesa 22.3.6 (LLVM 15.0.6)",
                                "0.0.1"};
    // An old Mesa told its software renderer apart only by its driver.
    const VulkanDevice lavapipe_as_other{"OTHER", "llvmpipe (LLVM 11.0.1, 256 bits)", "llvmpipe", "Mesa 20.3.5",
                                         "0.0.1"};
    // The name mentions an NVIDIA card, yet the expected kind is virtual: the kind has to come
    // from the device type and not from words in the name.
    const VulkanDevice virtio{"VIRTUAL_GPU", "Virtio-GPU Venus (NVIDIA GeForce RTX 3060)", "venus", "Mesa 23.2.1"};
    // Carries exactly the name that nvidia-smi gives in the row where both tools report the card,
    // and that row expects one entry for it, not two.
    const VulkanDevice nvidia{"DISCRETE_GPU", "NVIDIA GeForce RTX 3060", "NVIDIA", "550.54.14", "2307358720"};
    // The expected devices are compared as dumped text, so the order of the devices, the order of
    // the keys and the compact form all count. An empty list is "[]" and never null, whether the
    // tool is missing, fails, hangs, prints garbage or lists only software renderers.
    struct Case {
        const char* name;
        std::optional<std::string> output;  // nullopt: no vulkaninfo installed
        int exit_code;
        std::optional<std::string> smi;  // what nvidia-smi says; nullopt: none installed
        const char* devices;             // gpu_devices as JSON
        bool hang = false;
    } const cases[] = {
        {"a discrete AMD card", vulkan_summary({amd, llvmpipe}), 0, std::nullopt,
         R"j([{"name":"AMD Radeon RX 7600 (RADV NAVI33)","kind":"discrete"}])j"},
        {"an integrated Intel, lines ending in CRLF", vulkan_summary({llvmpipe, intel}, "\r\n"), 0, std::nullopt,
         R"j([{"name":"Intel(R) Iris(R) Xe Graphics (ADL GT2)","kind":"integrated"}])j"},
        {"a virtual GPU and a discrete one, in the summary's order", vulkan_summary({virtio, amd}), 0, std::nullopt,
         R"j([{"name":"Virtio-GPU Venus (NVIDIA GeForce RTX 3060)","kind":"virtual"},)j"
         R"j({"name":"AMD Radeon RX 7600 (RADV NAVI33)","kind":"discrete"}])j"},
        {"only llvmpipe is no GPU", vulkan_summary({llvmpipe}), 0, std::nullopt, "[]"},
        {"llvmpipe of another type is no GPU either", vulkan_summary({lavapipe_as_other}), 0, std::nullopt, "[]"},
        {"no devices at all", vulkan_summary({}), 0, std::nullopt, "[]"},
        {"a failing run is no GPU, whatever it printed", vulkan_summary({amd}), 1, std::nullopt, "[]"},
        {"garbage", "\xFF\xFE GPU0: deviceType = = \n\n=====\nGPU:\n", 0, std::nullopt, "[]"},
        {"no vulkaninfo", std::nullopt, 0, std::nullopt, "[]"},
        {"nvidia-smi's card first, listed once, the integrated one after it", vulkan_summary({intel, nvidia}), 0,
         "NVIDIA GeForce RTX 3060\n",
         R"j([{"name":"NVIDIA GeForce RTX 3060","kind":"discrete"},)j"
         R"j({"name":"Intel(R) Iris(R) Xe Graphics (ADL GT2)","kind":"integrated"}])j"},
        {"a probe that hangs is no GPU", vulkan_summary({amd}), 0, std::nullopt, "[]", true},
    };
    env.set("VOXTRELL_FAKE_VULKANINFO_OUTPUT_FILE", platform::path_to_utf8(tmp / "vulkan-output"));
    env.set("VOXTRELL_FAKE_SMI_OUTPUT_FILE", platform::path_to_utf8(tmp / "smi-output"));
    env.set("VOXTRELL_FAKE_VULKANINFO_ARGS", platform::path_to_utf8(tmp / "vulkan-args"));
    // Both tools are removed and put back as the row asks, and exit code and hang flag are set
    // anew each time, so no row inherits anything from the one before. Output files are written
    // even for a tool that is not installed; nothing reads them then.
    for (const auto& c : cases) {
        fs::remove(bin() / exe("vulkaninfo"));
        fs::remove(bin() / exe("nvidia-smi"));
        if (c.output) install_fake("vulkaninfo", "vulkaninfo");
        if (c.smi) install_fake("nvidia-smi", "nvidia-smi");
        tmp.write("vulkan-output", c.output.value_or(""));
        tmp.write("smi-output", c.smi.value_or(""));
        env.set("VOXTRELL_FAKE_VULKANINFO_EXIT", std::to_string(c.exit_code));
        env.set("VOXTRELL_FAKE_VULKANINFO_HANG", c.hang ? std::optional<std::string>("1") : std::nullopt);
        SandboxApp app(res(), data());
        // Only the hanging row gets a short limit, because it has to wait that limit out. The
        // other rows get a minute, so that a slow start is not mistaken for a machine without a
        // GPU.
        app.probe = std::chrono::milliseconds(c.hang ? 300 : 60000);
        auto r = app.call("detect_env");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ((*r)["gpu_devices"].dump(), c.devices) << c.name;
        // The older fields must agree with the list: gpu says whether it has an entry, and
        // gpu_name repeats the first entry's name or is null. With Intel listed before NVIDIA by
        // Vulkan, nvidia-smi's card still moves to the front, so gpu_name is "NVIDIA GeForce RTX
        // 3060".
        const bool any = (*r)["gpu_devices"].size() > 0;
        EXPECT_EQ((*r)["gpu"], any) << c.name;
        EXPECT_EQ((*r)["gpu_name"], any ? (*r)["gpu_devices"][0]["name"] : ojson(nullptr)) << c.name;
        if (c.output) {
            EXPECT_EQ(read_file(tmp / "vulkan-args"), "--summary\n") << c.name;
        }
    }
}

// nvidia-smi names the card and Vulkan its driver: the version a GPU check is kept for.
TEST_F(Discovery, AnNvidiaCardTakesItsDriverFromVulkan) {
    install_fake("nvidia-smi", "nvidia-smi");
    install_fake("vulkaninfo", "vulkaninfo");
    env.set("VOXTRELL_FAKE_SMI_OUTPUT", "NVIDIA GeForce RTX 3060\n");
    // nvidia-smi is asked for names only, so the version has to come from the Vulkan entry for the
    // same card. The result joins two of its fields as "550.54.14 (2307358720)", while the entry
    // stays a single one and keeps cuda as its interface.
    env.set("VOXTRELL_FAKE_VULKANINFO_OUTPUT",
            vulkan_summary({{"DISCRETE_GPU", "NVIDIA GeForce RTX 3060", "NVIDIA", "550.54.14", "2307358720"}}));
    const auto devices = query_gpu_devices(std::chrono::seconds(60));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], (GpuDevice{"NVIDIA GeForce RTX 3060", "discrete", GpuApi::cuda, "550.54.14 (2307358720)"}));
}

// The rows cover an empty value, a sign, a fraction and a word, and then a number that is well
// formed but beyond 32 bits, which has to be refused for its range and not its form. Exit code 2
// sets a bad command line apart from a run that found no GPU, which exits with 0.
TEST_F(Discovery, InvokeRefusesABadProbeLimit) {
    for (const char* bad : {"", "-1", "1.5", "soon", "99999999999"}) {
        auto out = platform::run_capture(VOXTRELL_INVOKE, {"--probe-seconds", bad, "detect_env"});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->exit_code, 2) << bad;
    }
}

// The window calls it on its UI thread: the probe must not hold that thread while it runs.
TEST_F(Discovery, DetectEnvAnswersFromATask) {
    // The fake is held at a FIFO, so the test and not the clock decides when it may answer. That
    // makes it possible to look for a reply at a moment when the probe cannot have finished.
    install_fake("nvidia-smi", "nvidia-smi");
    const fs::path gate = tmp / "gate";
    if (!make_fifo(gate)) GTEST_SKIP() << "the gate is a FIFO: " << why_not_here();
    env.set("VOXTRELL_FAKE_SMI_OUTPUT", "NVIDIA A100\n");
    env.set("VOXTRELL_FAKE_SMI_WAIT", gate.string());
    SandboxApp app(res(), data());
    // Long enough for the gate to be opened in time, yet finite. If the probe ran inside dispatch,
    // the gate could not be opened before dispatch returned; the limit then ends the wait and the
    // early check reports it, instead of the test hanging.
    app.probe = std::chrono::seconds(30);
    std::promise<Result> replied;
    auto reply = replied.get_future();
    // The callback holds the promise by reference and may run after dispatch has returned, so the
    // promise has to outlive the task. Waiting for the reply further down, before the test ends,
    // guarantees that.
    dispatch(app, "detect_env", json::object(), [&](Result r) { replied.set_value(std::move(r)); });
    // nvidia-smi is still waiting for the gate, so an answer now could only be a probe given up.
    const auto early = reply.wait_for(std::chrono::seconds(0));
    EXPECT_EQ(early, std::future_status::timeout);
    // Opens once nvidia-smi reads, then lets it answer; with nobody reading it would wait for ever.
    if (early == std::future_status::timeout) std::ofstream(gate).close();
    Result r = reply.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["gpu_name"], "NVIDIA A100");
}

// GPU and CPU engines are looked up independently, so a shipped GPU build can be paired with a CPU
// build from the tree. A GPU build is never offered as the CPU engine: with only the Vulkan build
// present, the CPU lookup finds nothing.
TEST_F(Discovery, EngineCandidatesInOrder) {
    const fs::path shipped_gpu = res() / "resources/engine/gpu" / exe("whisper-cli");
    const fs::path shipped_cpu = res() / "resources/engine/cpu" / exe("whisper-cli");
    const fs::path tree_gpu = tree() / "build" / tree_bin() / exe("whisper-cli");
    const fs::path tree_cpu = tree() / "build-cpu" / tree_bin() / exe("whisper-cli");
    const fs::path tree_vulkan = tree() / "build-vulkan" / tree_bin() / exe("whisper-cli");
    struct Case {
        const char* name;
        std::vector<fs::path> files;
        bool has_resource_dir;
        std::optional<fs::path> gpu, cpu;
    } const cases[] = {
        {"nothing installed", {}, true, std::nullopt, std::nullopt},
        {"shipped builds", {shipped_gpu, shipped_cpu}, true, shipped_gpu, shipped_cpu},
        {"tree builds", {tree_gpu, tree_cpu}, true, tree_gpu, tree_cpu},
        {"shipped wins over tree", {shipped_gpu, tree_gpu, tree_cpu}, true, shipped_gpu, tree_cpu},
        {"a Vulkan tree build is a GPU build", {tree_vulkan}, true, tree_vulkan, std::nullopt},
        {"without a GPU, CUDA's tree build before Vulkan's", {tree_vulkan, tree_gpu}, true, tree_gpu, std::nullopt},
        {"no resource directory", {shipped_gpu, tree_cpu}, false, std::nullopt, tree_cpu},
        {"the other system's build folder is not looked at",
         {tree() / "build" / test::per_system<fs::path>("bin/Release", "bin") / exe("whisper-cli")}, true,
         std::nullopt, std::nullopt},
    };
    // Both roots are wiped for each row, since a build left over would win or fill a gap. In the
    // row without a resource directory the shipped file does exist on disk, and the lookup must
    // miss it because the app was not told where to look.
    for (const auto& c : cases) {
        fs::remove_all(res());
        fs::remove_all(tree());
        for (const auto& f : c.files) make_exe(f);
        SandboxApp app(c.has_resource_dir ? std::optional(res()) : std::nullopt, data());
        EXPECT_EQ(find_engine(app, true), c.gpu) << c.name;
        EXPECT_EQ(find_engine(app, false), c.cpu) << c.name;
    }
}

// Which GPU build runs: the shipped one, else the tree's build for the GPU found first; and what
// it drives, which decides whether the CUDA runtime is looked for.
TEST_F(Discovery, GpuBuildMatchesTheGpuFoundFirst) {
    const fs::path shipped = res() / "resources/engine/gpu" / exe("whisper-cli");
    const fs::path cuda = tree() / "build" / tree_bin() / exe("whisper-cli");
    const fs::path vulkan = tree() / "build-vulkan" / tree_bin() / exe("whisper-cli");
    // The interface in the result belongs to the build and not to the card: an NVIDIA card with
    // only a Vulkan build gives vulkan. The first GPU merely chooses between tree builds. A
    // shipped build is taken whatever the card is, and a build for the other interface is
    // preferred to none.
    struct Case {
        const char* name;
        std::map<fs::path, std::string> files;  // path -> content
        std::optional<GpuApi> first;
        std::optional<GpuEngine> expected;
    } const cases[] = {
        {"an AMD card takes the Vulkan build",
         {{cuda, "x"}, {vulkan, "x"}},
         GpuApi::vulkan,
         GpuEngine{vulkan, GpuApi::vulkan}},
        {"an NVIDIA card takes the CUDA build",
         {{cuda, "x"}, {vulkan, "x"}},
         GpuApi::cuda,
         GpuEngine{cuda, GpuApi::cuda}},
        {"an NVIDIA card without a CUDA build takes Vulkan's",
         {{vulkan, "x"}},
         GpuApi::cuda,
         GpuEngine{vulkan, GpuApi::vulkan}},
        {"an AMD card without a Vulkan build is offered CUDA's",
         {{cuda, "x"}},
         GpuApi::vulkan,
         GpuEngine{cuda, GpuApi::cuda}},
        {"a shipped build that speaks Vulkan",
         {{shipped, "ELF...ggml_vulkan: Found %zu Vulkan devices"}, {cuda, "x"}},
         GpuApi::cuda,
         GpuEngine{shipped, GpuApi::vulkan}},
        {"a shipped build with the Vulkan library beside it",
         {{shipped, "x"}, {shipped.parent_path() / per_system<fs::path>("libggml-vulkan.so", "ggml-vulkan.dll"), "x"}},
         std::nullopt,
         GpuEngine{shipped, GpuApi::vulkan}},
        {"a shipped build that says nothing is CUDA's",
         {{shipped, "ELF ggml_cuda_init"}},
         GpuApi::vulkan,
         GpuEngine{shipped, GpuApi::cuda}},
        {"no GPU build", {}, GpuApi::vulkan, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(res());
        fs::remove_all(tree());
        for (const auto& [path, content] : c.files) {
            make_exe(path);
            // The file already exists as an executable, and writing it again replaces the content
            // but keeps its mode, so it still counts as a program. Binary mode keeps the bytes as
            // given, which matters because the build is recognised by its content.
            std::ofstream(path, std::ios::binary) << content;
        }
        SandboxApp app(res(), data());
        EXPECT_EQ(find_gpu_engine(app, c.first), c.expected) << c.name;
    }
}

// The Vulkan mark is found wherever it lies in a large file, also across the reader's chunks.
TEST_F(Discovery, ShippedBuildIsReadToTheEnd) {
    const fs::path shipped = res() / "resources/engine/gpu" / exe("whisper-cli");
    SandboxApp app(res(), data());
    // The mark is 13 bytes long. Starting 5 bytes before 1 MiB, at 1048571, it has 5 bytes on one
    // side of that boundary and 8 on the other, so a search that looks at each block alone would
    // miss it. The other two places are the very start and deep inside the 4 MiB file.
    for (std::size_t at : {std::size_t(0), (std::size_t(1) << 20) - 5, std::size_t(3) << 20}) {
        std::string bytes((std::size_t(4) << 20), '\0');
        bytes.replace(at, 13, "ggml_vulkan: ");
        make_exe(shipped);
        std::ofstream(shipped, std::ios::binary) << bytes;
        auto found = find_gpu_engine(app);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->api, GpuApi::vulkan) << at;
    }
}

// The order is the shipped program, then PATH, then WinGet's folder on Windows. The first two rows
// that find something also have a WinGet link present, to show that it does not win over either. A
// plain file on PATH without execute permission must not end the search as a match.
TEST_F(Discovery, FfmpegShippedThenOnPath) {
    const fs::path shipped = res() / "resources/ffmpeg" / exe("ffmpeg");
    const fs::path on_path = bin() / exe("ffmpeg");
    // Where WinGet links the programs it installs; nobody looks there but on Windows.
    const fs::path winget = tmp / "local/Microsoft/WinGet/Links" / exe("ffmpeg");
    struct Case {
        const char* name;
        bool ship, path_exe, path_plain, winget;
        std::optional<fs::path> expected;
        bool on_path_needs_search = false;  // found (or not) on PATH by the system's program search
    } const cases[] = {
        {"none", false, false, false, false, std::nullopt},
        {"shipped", true, true, false, true, shipped},
        {"on PATH", false, true, false, true, on_path, true},
        {"non-executable on PATH is skipped", false, false, true, false, std::nullopt, true},
        {"WinGet's link when PATH has none", false, false, false, true,
         per_system<std::optional<fs::path>>(std::nullopt, winget)},
    };
    const bool search = installed_program_search_works();
    for (const auto& c : cases) {
        // Only the rows whose result depends on the system's program search are left out where
        // that search does not work; the shipped program and the WinGet link are still checked.
        if (c.on_path_needs_search && !search) continue;
        fs::remove_all(res());
        fs::remove_all(bin());
        fs::remove_all(tmp / "local");
        fs::create_directories(bin());
        if (c.ship) make_exe(shipped);
        if (c.path_exe) make_exe(on_path);
        if (c.path_plain) tmp.write("bin/ffmpeg", "x");
        if (c.winget) make_exe(winget);
        SandboxApp app(res(), data());
        EXPECT_EQ(find_ffmpeg(app), c.expected) << c.name;
    }
    if (!search) GTEST_SKIP() << "the cases on PATH: " << why_not_here();
}

// Each field reports what is there, without judging whether it is of use: a GPU build is reported
// even when no GPU is. The expected texts stop at "cpu_threads" because that number depends on the
// machine, and the rest is added at the comparison.
TEST_F(Discovery, DetectEnvReportsPresenceOnly) {
    struct Case {
        const char* name;
        bool smi, gpu_engine, cpu_engine, ffmpeg, model;
        const char* expected;
    } const cases[] = {
        {"bare machine", false, false, false, false, false,
         R"({"gpu":false,"gpu_name":null,"gpu_devices":[],"gpu_engine":false,"gpu_build":null,"cpu_engine":false,)"
         R"("ffmpeg":false,"models":[],"gpu_check":null,"cpu_threads":)"},
        {"GPU build without a GPU", false, true, false, false, false,
         R"({"gpu":false,"gpu_name":null,"gpu_devices":[],"gpu_engine":true,"gpu_build":"cuda","cpu_engine":false,)"
         R"("ffmpeg":false,"models":[],"gpu_check":null,"cpu_threads":)"},
        {"everything", true, true, true, true, true,
         R"({"gpu":true,"gpu_name":"NVIDIA A100","gpu_devices":[{"name":"NVIDIA A100","kind":"discrete"}],)"
         R"("gpu_engine":true,"gpu_build":"cuda","cpu_engine":true,"ffmpeg":true,)"
         R"("models":[{"file":"ggml-base.bin","label":"base","size_mb":141}],"gpu_check":null,"cpu_threads":)"},
    };
    // Set for all rows, but it has an effect only where the fake nvidia-smi is installed.
    env.set("VOXTRELL_FAKE_SMI_OUTPUT", "NVIDIA A100\n");
    for (const auto& c : cases) {
        fs::remove_all(res());
        fs::remove_all(tree());
        fs::remove_all(data());
        fs::remove(bin() / exe("nvidia-smi"));
        if (c.smi) install_fake("nvidia-smi", "nvidia-smi");
        if (c.gpu_engine) make_exe(res() / "resources/engine/gpu" / exe("whisper-cli"));
        if (c.cpu_engine) make_exe(tree() / "build-cpu" / tree_bin() / exe("whisper-cli"));
        if (c.ffmpeg) make_exe(res() / "resources/ffmpeg" / exe("ffmpeg"));
        // 147951465 bytes are a little over 141 MiB, and the size is rounded down, hence
        // "size_mb":141 in the expected text.
        if (c.model) make_sized(tree_models() / "ggml-base.bin", 147951465);
        // The detector is known apart from the models to transcribe with.
        if (c.model) make_sized(tree_models() / "ggml-silero-v6.2.0.bin", 885098);
        SandboxApp app(res(), data());
        auto r = app.call("detect_env");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // The detector is there exactly when the model is.
        EXPECT_EQ(r->dump(), c.expected + std::to_string(default_engine_threads()) +
                                 ",\"vad\":" + (c.model ? "true" : "false") + "}")
            << c.name;
        // The data directory was removed at the start of the row, so the user models directory can
        // only have been made by the call itself.
        EXPECT_TRUE(fs::is_directory(user_models())) << c.name;
    }
}

// ---- catalogue ----

class Catalogue : public EnvSandbox {};

// Holds just the fields the catalogue tests compare, so that expected lists can be written as
// plain values.
struct Listed {
    std::string file, label;
    std::uint64_t size_mb;
    bool operator==(const Listed&) const = default;
};
// Keeps the order of the models, since the sorting is part of what the tests check.
std::vector<Listed> listed(const std::vector<ModelEntry>& models) {
    std::vector<Listed> out;
    for (const auto& m : models) out.push_back({m.file, m.label, m.size_mb});
    return out;
}
// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as Listed.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Listed& l, std::ostream* os) { *os << l.file << "/" << l.label << "/" << l.size_mb; }

// Sizes are whole MiB, rounded down: 1610612736 bytes are exactly 1536, one byte less gives 1535,
// and 1048575 bytes give 0. The label is what remains between "ggml-" and ".bin", both matched
// with case, and it may be empty. A name that is not text is still listed, with the replacement
// character in its place.
TEST_F(Catalogue, NamingAndSizeRules) {
    struct Case {
        const char* name;
        fs::path file;
        std::uintmax_t bytes;
        std::vector<Listed> expected;
        bool system_may_refuse = false;  // a name the file system may not take
    } const cases[] = {
        {"1.5 GiB model", "ggml-large-v3-turbo.bin", 1610612736, {{"ggml-large-v3-turbo.bin", "large-v3-turbo", 1536}}},
        {"one byte less rounds down",
         "ggml-large-v3-turbo.bin",
         1610612735,
         {{"ggml-large-v3-turbo.bin", "large-v3-turbo", 1535}}},
        {"under one MiB", "ggml-tiny.bin", 1048575, {{"ggml-tiny.bin", "tiny", 0}}},
        {"empty label", "ggml-.bin", 10, {{"ggml-.bin", "", 0}}},
        {"prefix case differs", "GGML-base.bin", 10, {}},
        {"suffix case differs", "ggml-base.BIN", 10, {}},
        {"partial download", "ggml-base.bin.part", 10, {}},
        {"no prefix", "base.bin", 10, {}},
        {"any name between prefix and suffix", "ggml-tiny-q5_1.bin", 10, {{"ggml-tiny-q5_1.bin", "tiny-q5_1", 0}}},
        {"a whisper.cpp test model", "ggml-for-tests-tiny.bin", 10, {}},
        {"for-tests anywhere", "ggml-tiny-for-tests.bin", 10, {}},
        {"prefix and suffix overlap", "ggml-bin", 10, {}},
        // Found for skipping silence, never offered to transcribe with.
        {"the voice detector", "ggml-silero-v6.2.0.bin", 885098, {}},
        {"name that is not text",
         file_name_not_text("ggml-", ".bin"),
         10,
         {{"ggml-\xEF\xBF\xBD.bin", "\xEF\xBF\xBD", 0}},
         true},
        {"name outside ASCII",
         platform::path_from_utf8("ggml-größe-日本.bin"),
         10,
         {{"ggml-größe-日本.bin", "größe-日本", 0}}},
    };
    std::string refused;
    for (const auto& c : cases) {
        fs::remove_all(user_models());
        fs::create_directories(user_models());
        // The file is created empty and then stretched, so the row of 1.5 GiB needs no data
        // written. The stream reports no error if the name is refused, but resizing the missing
        // file then does, and that is where the refusal is noticed.
        std::ofstream(user_models() / c.file).close();
        std::error_code ec;
        fs::resize_file(user_models() / c.file, c.bytes, ec);
        // Only a row marked for it may be refused, and it is remembered for the skip message. For
        // any other row the same error is a failure of the test.
        if (ec && c.system_may_refuse) {
            refused += std::string(" ") + c.name + ";";
            continue;
        }
        ASSERT_FALSE(ec) << c.name;
        SandboxApp app(res(), data());
        EXPECT_EQ(listed(list_models(app)), c.expected) << c.name;
    }
    // Wine keeps names in the Unix file system, as UTF-8, which has no form for a lone surrogate.
    if (!refused.empty()) GTEST_SKIP() << "the file system here refused the file for" << refused;
}

TEST_F(Catalogue, FirstDirectoryWinsAndEqualSizesKeepFoundOrder) {
    // One byte short of 2 MiB, so it counts as 1, the same as the exact 1 MiB of ggml-a.bin. The
    // larger file is listed first all the same: sizes are compared after rounding, and equal ones
    // stay in the order of their directories, not sorted by name or bytes.
    make_sized(shipped_models() / "ggml-b.bin", 2097151);
    make_sized(user_models() / "ggml-a.bin", 1048576);
    make_sized(user_models() / "ggml-dup.bin", 2 << 20);
    make_sized(tree_models() / "ggml-dup.bin", 5 << 20);
    make_sized(tree_models() / "ggml-small.bin", 0);
    SandboxApp app(res(), data());
    // The duplicate appears once, with the 2 MiB of the user directory and not the 5 MiB of the
    // tree. The lookup below has to choose the same copy, or the size shown would belong to
    // another file than the one used.
    EXPECT_EQ(listed(list_models(app)), (std::vector<Listed>{{"ggml-small.bin", "small", 0},
                                                             {"ggml-b.bin", "b", 1},
                                                             {"ggml-a.bin", "a", 1},
                                                             {"ggml-dup.bin", "dup", 2}}));
    EXPECT_EQ(find_model(app, "ggml-dup.bin"), user_models() / "ggml-dup.bin");
}

// An entry is judged by its name and its own size. The link leads to 50 MiB but is itself only a
// few bytes long, so it shows 0, and the folder shows 0 although it holds a file of 3 MiB.
TEST_F(Catalogue, ListingSizesNotTargets) {
    make_sized(tmp / "elsewhere" / "big", 50 << 20);
    fs::create_directories(user_models());
    const bool link = make_symlink(tmp / "elsewhere" / "big", user_models() / "ggml-link.bin");
    fs::create_directories(user_models() / "ggml-folder.bin" / "inner");
    make_sized(user_models() / "ggml-folder.bin" / "inner" / "ggml-nested.bin", 3 << 20);
    SandboxApp app(res(), data());
    auto models = list_models(app);
    ASSERT_EQ(models.size(), link ? 2u : 1u) << "sub-folders are not entered";
    for (const auto& m : models) EXPECT_EQ(m.size_mb, 0u) << m.file << ": link and folder sizes as listed";
    // The lookup does not ask for a regular file, so a folder with a fitting name is found just as
    // it is listed.
    EXPECT_EQ(find_model(app, "ggml-folder.bin"), user_models() / "ggml-folder.bin");
    if (!link) GTEST_SKIP() << "the folder alone, without a link: " << why_not_here();
}

TEST_F(Catalogue, UnreadableOrMissingDirectoriesAreSkipped) {
    // Some processes, such as those run by root, read a directory whatever its mode. The hidden
    // model would then be listed and the test would fail for no fault of the catalogue.
    if (!permission_bits_stop_reading()) GTEST_SKIP() << "permission bits do not stop this process from reading";
    make_sized(user_models() / "ggml-hidden.bin", 1 << 20);
    make_sized(tree_models() / "ggml-seen.bin", 1 << 20);
    // Has to come after the model is placed, since nothing can be created in the directory from
    // here on.
    fs::permissions(user_models(), fs::perms::none);
    SandboxApp app(res(), data());  // shipped directory does not exist
    EXPECT_EQ(listed(list_models(app)), (std::vector<Listed>{{"ggml-seen.bin", "seen", 1}}));
    // Gives the permissions back so that the sandbox can be cleared away. The check before it is
    // an EXPECT, which lets the test go on to this line even when it fails.
    fs::permissions(user_models(), fs::perms::owner_all);
}

// Lookup is looser than listing: it returns any file of the given name, so notes.txt is found
// although it is not in the catalogue. The list has one entry because the two copies of
// ggml-base.bin count as one model.
TEST_F(Catalogue, LookupPrefersShippedAndFindsAnyName) {
    make_sized(shipped_models() / "ggml-base.bin", 1);
    make_sized(user_models() / "ggml-base.bin", 1);
    make_sized(tree_models() / "notes.txt", 1);
    SandboxApp app(res(), data());
    EXPECT_EQ(find_model(app, "ggml-base.bin"), shipped_models() / "ggml-base.bin");
    EXPECT_EQ(find_model(app, "notes.txt"), tree_models() / "notes.txt");
    EXPECT_EQ(find_model(app, "ggml-missing.bin"), std::nullopt);
    EXPECT_TRUE(list_models(app).size() == 1);
}

TEST_F(Catalogue, LookupRefusesNamesThatLeaveTheDirectory) {
    // This file and the next really exist, so for the names that lead to them a nullopt means the
    // name was refused and not that nothing was there.
    make_sized(data() / "ggml-outside.bin", 1);
    make_sized(user_models() / "sub" / "ggml-inner.bin", 1);
    SandboxApp app(res(), data());
    // Needed for the last name: system calls end a string at the null character, so
    // "ggml-base.bin\0.txt" would open this very file if the name were passed on unchecked.
    make_sized(user_models() / "ggml-base.bin", 1);
    using namespace std::string_literals;
    // The s suffix keeps the whole length of the last name; a plain literal would be cut at its
    // null character. Joining a directory with an absolute path drops the directory, which is why
    // "/etc/passwd" belongs here. Two dots are refused even inside a name, as in "ggml-a..b.bin".
    for (const std::string& name : {""s, "../ggml-outside.bin"s, ".."s, "sub/ggml-inner.bin"s, "sub\\ggml-inner.bin"s,
                                    "/etc/passwd"s, "ggml-a..b.bin"s, "ggml-base.bin\0.txt"s})
        EXPECT_EQ(find_model(app, name), std::nullopt) << name;
}

}  // namespace
}  // namespace vx::test
