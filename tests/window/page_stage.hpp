#pragma once
// A user's machine for the real program and the program itself started on it: a home with the
// engine builds (stand-ins), model files in the user data directory, an nvidia-smi stand-in first
// on PATH and the real ffmpeg after it; the program runs under WebDriver in the current X session.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webdriver.hpp"

namespace vx::test {

struct Machine {
    bool cpu_build = true;
    bool gpu_build = false;
    std::optional<std::string> gpu_name = std::nullopt;  // what nvidia-smi reports; none: it fails as without a driver
    std::vector<std::pair<std::string, std::uintmax_t>> models = {{"ggml-tiny.bin", 64}};  // file name, bytes
    std::string engine_script = "{}";  // how the whisper-cli stand-in behaves
    bool desktop_prefers_dark = false;  // GTK's settings.ini asks for the dark variant, as a dark desktop does
    // When set, the program gets a session bus of its own on which the desktop portal (the real
    // xdg-desktop-portal with its GTK back end) reports this GNOME colour scheme, e.g. "prefer-dark".
    std::string portal_colour_scheme = "";
    // When set, the program gets a session bus of its own with the stand-in portal and
    // notification server on it (tests/fakes/desktop-services), which log every call.
    bool desktop_services = false;
};

class PageApp {
public:
    // Lays the machine out under `root`, points the environment at it and starts the program.
    PageApp(const std::filesystem::path& root, const Machine& machine);
    // Ends the program and puts the environment back as it was.
    ~PageApp();
    PageApp(const PageApp&) = delete;
    PageApp& operator=(const PageApp&) = delete;

    WebDriver& driver() { return *driver_; }
    // The X id of the main window, once it is visible ("" when it never is).
    std::string window() const;
    // Clicks the middle of the element matching the CSS `selector` with the real X pointer. Unlike the
    // driver's click it does not wait on the page, which a click that minimises or closes may stall.
    void click_on_screen(const std::string& selector);
    // The program's exit status once it has ended.
    std::optional<int> exit_status() const;
    // One JSON line per engine start, as the stand-in logged it.
    std::vector<nlohmann::json> engine_runs() const;
    const std::filesystem::path& engine_script() const { return script_; }
    // One JSON line per call the stand-in session services took (with desktop_services).
    std::vector<nlohmann::json> session_calls() const;

private:
    void set_env(const std::string& name, const std::optional<std::string>& value);
    void restore_env();

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::filesystem::path status_, log_, script_;
    Child bus_;
    Child services_;
    std::filesystem::path session_log_;
    std::unique_ptr<WebDriver> driver_;
};

// Empty when the desktop portal can be started here; otherwise what is missing.
std::optional<std::string> missing_portal();

inline constexpr const char* kWindowTitle = "Voxtrell — Local Transcription";

// Spoken `text` (espeak-ng) saved as `path`, converted by ffmpeg unless it is a .wav; false when
// either tool is missing or fails.
bool make_speech(const std::filesystem::path& path, const std::string& text);

// Drops `paths` at screen position (x, y) the way a file manager does: a real X drag from a
// helper window, pressed there and released over the target. The helper answers the drop's data
// request, so keep it until the drop has arrived.
[[nodiscard]] Child drop_files(const std::vector<std::string>& paths, int x, int y);

// xprop's view of a window's state atoms (_NET_WM_STATE) and its ICCCM state (WM_STATE).
std::string window_state(const std::string& id);

}  // namespace vx::test
