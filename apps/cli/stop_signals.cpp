#include "stop_signals.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "contract.hpp"
#include "models.hpp"
#include "platform/process.hpp"
#include "transcription/batch.hpp"
#include "transcription/watch.hpp"

namespace vx::cli {

namespace {

// One row per command that can be stopped cleanly. The hook returns true once the command has
// been asked to stop; it then ends on its own.
struct CancelHook {
    std::string_view command;
    std::expected<bool, std::string> (*cancel)(AppHandle&);
};
constexpr CancelHook kCancelHooks[] = {
    {contract::kCommandTranscribe, &cancel_transcribe},
    {contract::kCommandResumeInterrupted, &cancel_transcribe},
    {contract::kCommandDownloadModel, &cancel_download},
    {kCommandWatchHere, &end_watching},
};

const CancelHook* cancel_hook(std::string_view command) {
    for (const auto& h : kCancelHooks)
        if (h.command == command) return &h;
    return nullptr;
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

void watch() {
    Current& c = current();
    for (;;) {
        platform::wait_for_stop_request();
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

// Ctrl-Z holds the batch's converter or engine (in process groups of their own, the terminal's
// stop does not reach them), then this process; fg or bg lets them go on.
void watch_job_control() {
    Current& c = current();
    for (;;) {
        const platform::JobSignal sig = platform::wait_for_job_signal();
        {
            std::lock_guard lock(c.m);
            if (c.app && !c.outcome)
                (void)(sig == platform::JobSignal::stop ? pause_transcribe(*c.app) : resume_transcribe(*c.app));
        }
        if (sig == platform::JobSignal::stop) platform::stop_self();
    }
}

void start_watcher() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread(watch).detach();
        if (platform::take_job_control()) std::thread(watch_job_control).detach();
    });
}

}  // namespace

// The watcher starts here, before any file named on the command line is read, so that a stop
// signal ends the process even when no command runs yet.
void block_stop_signals() {
    platform::take_stop_requests();
    start_watcher();
}

CallOutcome call_stoppable(AppHandle& app, std::string_view command, const json& args) {
    return call_stoppable(command_table(), app, command, args);
}

CallOutcome call_stoppable(std::span<const Command> table, AppHandle& app, std::string_view command, const json& args) {
    start_watcher();
    Current& c = current();
    {
        std::lock_guard lock(c.m);
        c.app = &app;
        c.command = std::string(command);
        c.outcome.reset();
    }
    dispatch(table, app, command, args, [&c](Result r) {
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
