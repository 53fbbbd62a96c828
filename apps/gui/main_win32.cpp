// voxtrell.exe: the application window, or with a subcommand (transcribe, models, env, --version,
// --help) the same commands without a window. A GUI-subsystem program has no console of its own:
// a subcommand writes to the console it was started from.
#include <windows.h>

#include <cstdio>

#include "app_base.hpp"
#include "headless.hpp"
#include "transcription/watch.hpp"
#include "shell/win32/gui_app.hpp"

namespace {

bool usable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE;
}

// Handles the parent gave (pipes, files) stay; only missing ones are taken from its console.
void attach_parent_console() {
    const bool out = usable(STD_OUTPUT_HANDLE), err = usable(STD_ERROR_HANDLE), in = usable(STD_INPUT_HANDLE);
    if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!out) std::freopen("CONOUT$", "w", stdout);
    if (!err) std::freopen("CONOUT$", "w", stderr);
    if (!in) std::freopen("CONIN$", "r", stdin);
}

}  // namespace

int main(int argc, char** argv) {
    if (vx::cli::wants_headless(argc, argv)) {
        attach_parent_console();
        return vx::cli::run_headless(argc, argv);
    }
    static vx::shell::GuiApp app(vx::AppOptions{});
    // Off the UI thread: a big leftover must not hold up the window. The folder watched before is
    // watched again.
    app.tasks().run([] {
        app.remove_leftovers();
        vx::resume_watching(app);
    });
    return vx::shell::run_main_window(app);
}
