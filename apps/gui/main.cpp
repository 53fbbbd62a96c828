// voxtrell: the application window. Reads no settings; the only argument it knows is the one
// a WebDriver session is started with.
#include <csignal>
#include <cstring>

#include "app_base.hpp"
#include "shell/gui_app.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool automation = argc == 2 && std::strcmp(argv[1], "--automation") == 0;
    static vx::shell::GuiApp app(vx::AppOptions{});
    vx::shell::run_main_window(app, automation);
}
