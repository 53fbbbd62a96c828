/*
 * Starts a private X server, reads back the display number it picked, and exports it through
 * DISPLAY, so programs launched afterwards by this process land on that server. Child handles own
 * the processes, and members are destroyed in reverse order, so the window manager is ended before
 * the server. DISPLAY is process-wide, so the latest session wins.
 */
#include "x_session.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace vx::test {

Child::Child(const std::vector<std::string>& argv, int keep_fd) {
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the exec call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        if (keep_fd < 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Up to 50 polls 20 ms apart give about one second to exit before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool Child::running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    // Forgetting the reaped pid keeps the destructor from signalling an unrelated process that
    // reuses the number.
    pid_ = -1;
    return false;
}

std::optional<std::string> XSession::missing_tools() {
    for (const char* tool : {"Xvfb", "WebKitWebDriver", "xdotool", "xprop", "xwininfo"})
        if (!platform::find_on_path(tool)) return std::string(tool) + " is not installed";
    return std::nullopt;
}

XSession::XSession(bool window_manager) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The server inherits the pipe's write end. Closing our copy afterwards lets the read loop hit
    // end of file if the server dies early.
    server_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                    fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // Reading "7" and a newline gives ":7".
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (window_manager && platform::find_on_path("openbox")) {
        wm_ = Child({"openbox", "--sm-disable"});
        // Windows mapped before the manager has taken over would miss its first requests.
        wm_ready_ = wait_until([] {
            return run_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        });
    }
}

std::string run_output(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    auto r = platform::run_capture(argv[0], {argv.begin() + 1, argv.end()});
    return r ? r->out : std::string();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // limit.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace vx::test
