#include "page_stage.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

namespace fs = std::filesystem;

namespace {

void install(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Encodes byte by byte: "second talk.wav" ends in second%20talk.wav, and a UTF-8 "é" becomes
// %C3%A9. The unsigned type matters, since isalnum must not be given a negative value.
std::string file_uri(const std::string& path) {
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            out += char(c);
        } else {
            // Room for the percent sign, two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

PageApp::PageApp(const fs::path& root, const Machine& machine)
    : status_(root / "status"), log_(root / "engine.log"), script_(root / "engine.json") {
    const fs::path fakes(VOXTRELL_FAKES_DIR), home = root / "home", data = root / "data", bin = root / "bin";
    const fs::path tree = home / "Voxtrell" / "whisper.cpp";
    if (machine.cpu_build) install(fakes / "whisper-cli", tree / "build-cpu/bin/whisper-cli");
    if (machine.gpu_build) install(fakes / "whisper-cli", tree / "build/bin/whisper-cli");
    // Installed even without a GPU, because bin goes to the front of PATH: a real nvidia-smi on
    // the test computer is then never reached.
    install(fakes / "nvidia-smi", bin / "nvidia-smi");
    const fs::path models = data / "com.voxtrell.desktop" / "models";
    fs::create_directories(models);
    for (const auto& [name, bytes] : machine.models) {
        // Sparse: the sizes of real models cost no disk, and the header is what the engine checks.
        std::ofstream(models / name, std::ios::binary) << "lmgg";
        // The temporary stream above is closed at the end of its statement, so the four header
        // bytes are on disk before the file is stretched to its full size.
        fs::resize_file(models / name, bytes);
    }
    std::ofstream(script_) << machine.engine_script;
    fs::create_directories(root / "config/gtk-3.0");
    if (machine.desktop_prefers_dark)
        std::ofstream(root / "config/gtk-3.0/settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";

    set_env("HOME", home.string());
    set_env("XDG_DATA_HOME", data.string());
    set_env("XDG_CONFIG_HOME", (root / "config").string());
    set_env("XDG_CACHE_HOME", (root / "cache").string());
    set_env("VOXTRELL_HOME", (home / "Voxtrell").string());
    const char* path = std::getenv("PATH");
    set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    set_env("VOXTRELL_FAKE_SMI_OUTPUT", machine.gpu_name ? std::optional(*machine.gpu_name + "\n") : std::nullopt);
    set_env("VOXTRELL_FAKE_SMI_EXIT", machine.gpu_name ? "0" : "9");
    set_env("VOXTRELL_FAKE_ENGINE_SCRIPT", script_.string());
    set_env("VOXTRELL_FAKE_ENGINE_LOG", log_.string());

    if (!machine.portal_colour_scheme.empty()) {
        // Services the bus starts take its environment: the portal's GTK back end reads GNOME's
        // settings from a key file under this configuration directory.
        fs::create_directories(root / "config/glib-2.0/settings");
        std::ofstream(root / "config/glib-2.0/settings/keyfile")
            << "[org/gnome/desktop/interface]\ncolor-scheme='" << machine.portal_colour_scheme << "'\n";
        set_env("XDG_CURRENT_DESKTOP", "GNOME");
        set_env("GSETTINGS_BACKEND", "keyfile");
        const fs::path socket = root / "bus";
        bus_ = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()});
        // The socket file is the sign that the bus accepts connections; its address is published
        // after that.
        if (!wait_until([&] { return fs::exists(socket); })) throw std::runtime_error("the session bus never started");
        set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    }

    if (machine.desktop_services) {
        // Nothing is started on demand on this bus: only the stand-ins answer.
        const fs::path socket = root / "session-bus", config = root / "session-bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>";
        bus_ = Child({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()});
        if (!wait_until([&] { return fs::exists(socket); })) throw std::runtime_error("the session bus never started");
        set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
        session_log_ = root / "session.log";
        services_ = Child({(fakes / "desktop-services").string(), session_log_.string()});
        // The first logged line counts as the sign of readiness. The log is therefore never empty
        // later on, and tests have to filter it by call name.
        if (!wait_until([&] { return !session_calls().empty(); }))
            throw std::runtime_error("the stand-in session services never started");
    }

    // The launcher records the program's exit status, which WebKitWebDriver does not report.
    const fs::path launcher = root / "launch.sh";
    // "$@" passes on the arguments the driver gives. The status line is written after the program
    // has ended, so the file's content also tells that it is gone.
    std::ofstream(launcher) << "#!/bin/sh\n\"" << VOXTRELL_GUI << "\" \"$@\"\necho $? > '" << status_.string()
                            << "'\n";
    fs::permissions(launcher, fs::perms::owner_all);
    // A destructor does not run for an object whose constructor throws, so the driver is ended and
    // the environment put back here before the error goes on.
    try {
        driver_ = std::make_unique<WebDriver>(launcher, std::vector<std::string>{"--automation"});
        if (!driver_->wait_for("document.readyState === 'complete' && window.__voxtrell_page"))
            throw std::runtime_error("the page never finished loading");
    } catch (...) {
        driver_.reset();
        restore_env();
        throw;
    }
}

PageApp::~PageApp() {
    // The driver goes first, while the staged environment is still in place; the bus and the
    // services end with the members afterwards.
    driver_.reset();
    restore_env();
}

void PageApp::restore_env() {
    // Backwards, so that a variable set twice ends up with its oldest value: after A, B, C the
    // list holds A then B, and undoing sets B, then A.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
    saved_env_.clear();
}

void PageApp::set_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, as the pointer from getenv may not survive
    // setenv. A variable that was not set is remembered as empty and later removed.
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

std::vector<nlohmann::json> PageApp::session_calls() const {
    std::vector<nlohmann::json> out;
    // A log that does not exist yet reads as no calls, which lets callers poll. Each line must be
    // a whole JSON value, or parse throws.
    std::ifstream in(session_log_);
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

// Names the first missing piece for a skip message; an empty result means that everything was
// found.
std::optional<std::string> missing_portal() {
    for (const char* path : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk"})
        if (!fs::exists(path)) return std::string(path);
    if (!platform::find_on_path("dbus-daemon")) return std::string("dbus-daemon");
    return std::nullopt;
}

std::string PageApp::window() const {
    std::string id;
    wait_until([&] {
        id = run_output({"xdotool", "search", "--onlyvisible", "--name", kWindowTitle});
        return !id.empty();
    });
    // xdotool prints one id per line and the first is taken. If no window turned up in time, the
    // result is an empty string.
    return id.substr(0, id.find('\n'));
}

void PageApp::click_on_screen(const std::string& selector) {
    auto centre = driver_->execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                   "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];",
                                   {selector});
    std::string info = run_output({"xwininfo", "-id", window()});
    std::smatch x, y;
    if (!std::regex_search(info, x, std::regex(R"(Absolute upper-left X: +(-?\d+))")) ||
        !std::regex_search(info, y, std::regex(R"(Absolute upper-left Y: +(-?\d+))")))
        throw std::runtime_error("no position for the window: " + info);
    // Page pixels are added to the window's corner: a corner at 400,0 and a centre of 20,10 give
    // 420,10. This holds while one page pixel is one screen pixel.
    run_output({"xdotool", "mousemove", "--sync", std::to_string(std::stoi(x[1]) + centre[0].get<int>()),
                std::to_string(std::stoi(y[1]) + centre[1].get<int>()), "click", "1"});
}

std::optional<int> PageApp::exit_status() const {
    std::ifstream in(status_);
    int code = 0;
    // A missing file and one the shell has created but not yet filled both fail to yield a number,
    // so both count as still running.
    if (in >> code) return code;
    return std::nullopt;
}

// Entries differ in their keys, so callers test for "hung", "waiting" or "pid" before reading
// them.
std::vector<nlohmann::json> PageApp::engine_runs() const {
    std::vector<nlohmann::json> runs;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
    return runs;
}

bool make_speech(const fs::path& path, const std::string& text) {
    auto espeak = platform::find_on_path("espeak-ng");
    auto ffmpeg = platform::find_on_path("ffmpeg");
    // Both tools are required even for a wave file, which ffmpeg never touches.
    if (!espeak || !ffmpeg) return false;
    auto run = [](const fs::path& prog, std::vector<std::string> args) {
        platform::ProcessSpec spec{prog, std::move(args), {}, false, false, true};
        auto p = platform::spawn(spec);
        return p && p->wait() == 0;
    };
    // espeak-ng writes wave files, so any other type goes through a neighbour such as
    // speech.mp3.speech.wav, which is removed whether or not ffmpeg succeeds.
    fs::path wav = path.extension() == ".wav" ? path : fs::path(path.string() + ".speech.wav");
    if (!run(*espeak, {"-w", wav.string(), text})) return false;
    if (wav == path) return true;
    bool ok = run(*ffmpeg, {"-y", "-loglevel", "error", "-i", wav.string(), path.string()});
    fs::remove(wav);
    return ok;
}

Child drop_files(const std::vector<std::string>& paths, int x, int y) {
    // The source sits in the lower left corner, clear of the main window placed by the caller.
    const int from_x = 80, from_y = 940;
    std::vector<std::string> argv = {VOXTRELL_DRAG_SOURCE, "0", "860"};
    for (const auto& p : paths) argv.push_back(file_uri(p));
    Child source(argv);
    // Pressing the button before the source window is up would start no drag.
    wait_until([] { return !run_output({"xdotool", "search", "--onlyvisible", "--name", "drag source"}).empty(); });
    // The button stays down through the moves below. They multiply before dividing, so the tenth
    // step lands exactly on x, y; from 80 to 480 the first step is 120.
    run_output({"xdotool", "mousemove", "--sync", std::to_string(from_x), std::to_string(from_y), "mousedown", "1"});
    // In steps, so that GTK sees a drag start and the target sees the pointer arrive.
    for (int step = 1; step <= 10; ++step)
        run_output({"xdotool", "mousemove", "--sync", std::to_string(from_x + (x - from_x) * step / 10),
                    std::to_string(from_y + (y - from_y) * step / 10)});
    // The short rest gives the target time to answer the drag before the release makes it a drop.
    run_output({"xdotool", "sleep", "0.3", "mouseup", "1"});
    // Handed to the caller, who keeps the source running until the paths have arrived.
    return source;
}

std::string window_state(const std::string& id) {
    return run_output({"xprop", "-id", id, "_NET_WM_STATE", "WM_STATE"});
}

}  // namespace vx::test
