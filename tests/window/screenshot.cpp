// Takes docs/screenshot.png: the real window on a private X server after a run of three files
// (two spoken, one broken) on a machine with a GPU; with --dark, on a desktop that prefers dark.
// Usage: window_screenshot [--dark] OUTPUT.png
#include <cstdio>
#include <fstream>
#include <iostream>

#include "page_stage.hpp"
#include "support/temp_dir.hpp"

using namespace vx::test;
namespace fs = std::filesystem;

namespace {

std::string engine_script(const std::vector<std::string>& segments) {
    // The pause keeps each engine run long enough for the next script to be put in place.
    return nlohmann::json({{"segments", segments}, {"delay_ms", 400}}).dump();
}

int fail(const std::string& why) {
    std::cerr << "screenshot: " << why << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool dark = argc == 3 && std::string(argv[1]) == "--dark";
    if (argc != 2 && !dark) return fail("usage: window_screenshot [--dark] OUTPUT.png");
    const fs::path out = fs::absolute(argv[argc - 1]);
    if (auto why = XSession::missing_tools()) return fail(*why + " is missing");
    try {
        TempDir root;
        XSession x(false);
        const fs::path media = root / "Recordings";
        fs::create_directories(media);
        const fs::path meeting = media / "team-meeting-2024-05-14.mp3", interview = media / "interview-maria.m4a",
                       lecture = media / "lecture-week3.mkv";
        if (!make_speech(meeting, "Good morning everyone. Let's start with the quarterly review.") ||
            !make_speech(interview, "When did you start working with sound?"))
            return fail("espeak-ng and ffmpeg are needed");
        std::ofstream(lecture) << "this recording was cut off while copying";

        Machine machine{.cpu_build = true,
                        .gpu_build = true,
                        .gpu_name = "NVIDIA GeForce RTX 4070",
                        .models = {{"ggml-tiny.bin", 77691713}, {"ggml-base.bin", 147951465},
                                   {"ggml-large-v3-turbo.bin", 1624555275}},
                        .engine_script = engine_script(
                            {"Good morning, everyone. Let's start with the quarterly review:",
                             "sales grew twelve percent and support closed almost every open case.",
                             "After that we will go through the release calendar for June."}),
                        .desktop_prefers_dark = dark};
        PageApp app(root.path(), machine);
        WebDriver& page = app.driver();
        const std::string id = app.window();
        if (id.empty()) return fail("the window never showed");
        if (!page.wait_for("document.getElementById('engine-badge').textContent !== 'detecting…'"))
            return fail("the environment never arrived");

        page.execute("const p = window.__voxtrell_page; p.files.addFiles(arguments[0]);"
                     "for (const [id, value] of [['lang', 'en'], ['model', 'ggml-base.bin']]) {"
                     " const s = document.getElementById(id); s.value = value; s.dispatchEvent(new Event('change')); }"
                     "return null;",
                     nlohmann::json::array({nlohmann::json::array({meeting.string(), interview.string(), lecture.string()})}));
        page.click("#fmt-srt");
        page.click("#run-btn");
        // Each recording gets its own words: the second script goes in once the first engine has read its own.
        if (!wait_until([&] { return app.engine_runs().size() == 1; })) return fail("the engine never started");
        std::ofstream(app.engine_script()) << engine_script(
            {"When did you start working with sound?", "About ten years ago, recording my grandmother's stories."});
        // The stand-in reads the whole model, so a run with the base model takes a few seconds a file.
        auto finished = [&] {
            return page.execute("return document.getElementById('status-line').textContent === '2/3 done' &&"
                                " document.getElementById('progress-wrap').classList.contains('hidden');") == true;
        };
        if (!wait_until(finished, std::chrono::minutes(2))) return fail("the run did not finish");

        run_output({"xdotool", "mousemove", "--sync", "1910", "1070"});
        // The controls from the top, as after start-up; then two frames, so that X has what the page shows.
        page.execute_async("const done = arguments[0]; document.querySelector('.panel').scrollTop = 0;"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
        fs::path shot = root / "shot.png";
        run_output({"import", "-display", x.display(), "-window", id, shot.string()});
        if (!fs::exists(shot)) return fail("import (ImageMagick) took no picture");
        fs::copy_file(shot, out, fs::copy_options::overwrite_existing);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    std::cout << out.string() << "\n";
    return 0;
}
