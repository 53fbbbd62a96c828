#include "stop_signals.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

#include "models.hpp"
#include "platform/process.hpp"
#include "transcription.hpp"

namespace vx::cli {

namespace {

// One row per command that can be stopped cleanly. The hook returns true once the command has
// been asked to stop; it then ends on its own.
struct CancelHook {
    std::string_view command;
    std::expected<bool, std::string> (*cancel)(AppHandle&);
};
constexpr CancelHook kCancelHooks[] = {
    {"transcribe", &cancel_transcribe},
    {"download_model", &cancel_download},
};

const CancelHook* cancel_hook(std::string_view command) {
    for (const auto& h : kCancelHooks)
        if (h.command == command) return &h;
    return nullptr;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The call in flight, if any; the watcher and the caller meet here.
struct Current {
    std::mutex m;
    std::condition_variable cv;
    AppHandle* app = nullptr;
    std::string command;
    std::optional<Result> outcome;
    bool interrupted = false;
};

Current& current() {
    static Current c;  // outlives the watcher, which is never joined
    return c;
}

// The handler only tells the watcher. It is needed beside the blocked mask because libraries may
// start threads before main (WebKit's JavaScriptCore does), and those take the signals too.
int g_wake[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = ::write(g_wake[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void watch() {
    if (g_wake[0] < 0) return;  // block_stop_signals() was not called: nothing to watch
    const sigset_t set = stop_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    Current& c = current();
    for (;;) {
        char byte;
        if (::read(g_wake[0], &byte, 1) != 1) continue;  // EINTR when the signal lands here
        std::unique_lock lock(c.m);
        if (c.interrupted) continue;
        c.interrupted = true;
        const CancelHook* hook = c.app && !c.outcome ? cancel_hook(c.command) : nullptr;
        if (!hook) {
            platform::kill_all_children();
            std::_Exit(130);
        }
        // The command may not have registered its work yet: ask until it has, or has ended.
        while (!c.outcome) {
            auto accepted = hook->cancel(*c.app);
            if (accepted && *accepted) break;
            c.cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (g_wake[0] >= 0 || ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reading end blocks: the watcher waits on it.
    ::fcntl(g_wake[0], F_SETFL, 0);
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old{};
        // A signal ignored by whoever started us stays ignored (as for a job started with &).
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

CallOutcome call_stoppable(AppHandle& app, std::string_view command, const json& args) {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(watch).detach(); });
    Current& c = current();
    {
        std::lock_guard lock(c.m);
        c.app = &app;
        c.command = std::string(command);
        c.outcome.reset();
    }
    dispatch(app, command, args, [&c](Result r) {
        std::lock_guard lock(c.m);
        c.outcome = std::move(r);
        c.cv.notify_all();
    });
    std::unique_lock lock(c.m);
    c.cv.wait(lock, [&] { return c.outcome.has_value(); });
    CallOutcome out{std::move(*c.outcome), c.interrupted};
    // From here the watcher leaves the handle alone: a later signal ends the process.
    c.app = nullptr;
    return out;
}

}  // namespace vx::cli
