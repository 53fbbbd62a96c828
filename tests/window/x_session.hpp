#pragma once
// A private X server per test (and a window manager when one is installed), so that window
// tests running side by side never see each other's windows.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

// A started program, ended (SIGTERM, then SIGKILL) and reaped when destroyed.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, int keep_fd = -1);
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        std::swap(pid_, o.pid_);
        return *this;
    }
    ~Child();
    int pid() const { return pid_; }
    // False once the program has ended (it is reaped then).
    bool running();

private:
    int pid_ = -1;
};

class XSession {
public:
    // Empty when everything needed is there; otherwise why the window tests cannot run.
    static std::optional<std::string> missing_tools();

    explicit XSession(bool window_manager);
    bool has_window_manager() const { return wm_ready_; }
    const std::string& display() const { return display_; }

private:
    Child server_;
    Child wm_;
    bool wm_ready_ = false;
    std::string display_;
};

// Runs a program to completion and returns its standard output ("" when it could not run).
std::string run_output(const std::vector<std::string>& argv);

// What a window manager sends to `window` (an X id) when its close button is pressed:
// WM_DELETE_WINDOW. False when the display cannot be reached.
bool send_window_close(const std::string& window);

// Polls until `done` holds; false when `limit` passed first (a guard against hangs, not a measure).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vx::test
