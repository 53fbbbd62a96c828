// voxtrell: the application window, or with a subcommand (transcribe, models, env, --version,
// --help) the same commands without a window. The only argument the window knows is the one a
// WebDriver session is started with.
#include <csignal>
#include <cstring>

#include "app_base.hpp"
#include "transcription/watch.hpp"
#include "headless.hpp"
#include "shell/gtk/gui_app.hpp"

// The same source makes bench/bench_voxtrell, the window with the bench's measuring points.
#ifdef VOXTRELL_BENCH_HOOKS
#include "bench_hooks.hpp"
constexpr vx::shell::WindowHook kWindowHook = &vx::bench::add_bench_hooks;
#else
constexpr vx::shell::WindowHook kWindowHook = nullptr;
#endif

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // GTK is never initialised on this path: it runs where there is no display.
    if (vx::cli::wants_headless(argc, argv)) return vx::cli::run_headless(argc, argv);
    bool automation = argc == 2 && std::strcmp(argv[1], "--automation") == 0;
    static vx::shell::GuiApp app(vx::AppOptions{});
    // Off the UI thread: a big leftover must not hold up the window. The folder watched before is
    // watched again.
    app.tasks().run([] {
        app.remove_leftovers();
        vx::resume_watching(app);
    });
    vx::shell::run_main_window(app, automation, kWindowHook);
}
