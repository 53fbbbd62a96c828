// voxtrell-invoke: the command dispatcher on the command line, for scripts, debugging and tests.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_base.hpp"
#include "commands.hpp"
#include "json_util.hpp"
#include "models.hpp"
#include "platform/process.hpp"
#include "platform/opener.hpp"
#include "transcription.hpp"

namespace {

const char* kUsage =
    "usage: voxtrell-invoke [--resource-dir DIR] [--data-dir DIR] [--model-base-url URL]\n"
    "                       [--update-endpoint URL] [--update-pubkey KEY] [--exe PATH]\n"
    "                       [--catalogue FILE] [--stall-seconds N]\n"
    "                       [--probe-seconds N]\n"
    "                       COMMAND [ARGS-JSON]\n";

class CliApp final : public vx::BasicApp {
public:
    using BasicApp::BasicApp;
    void emit(std::string_view event, const vx::ojson& payload) override {
        vx::ojson line;
        line["event"] = event;
        line["payload"] = payload;
        print(line);
    }
    vx::FileDialog* file_dialog() override { return nullptr; }
    vx::Opener& opener() override { return opener_; }
    vx::TaskGroup& tasks() override { return tasks_; }

    void print(const vx::ojson& line) {
        std::lock_guard lock(out_mutex_);
        std::string s = line.dump(-1, ' ', false, vx::ojson::error_handler_t::replace) + "\n";
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex out_mutex_;
    vx::platform::GioOpener opener_;
    vx::TaskGroup tasks_;  // last: joined before the members above go away
};

// What SIGINT or SIGTERM does to a running command: one row per command that can be stopped
// cleanly. The hook returns true once the command has been asked to stop; the command then ends
// on its own and its result line is still printed.
struct CancelHook {
    std::string_view command;
    std::expected<bool, std::string> (*cancel)(vx::AppHandle&);
};
constexpr CancelHook kCancelHooks[] = {
    {"transcribe", &vx::cancel_transcribe},
    {"download_model", &vx::cancel_download},
};

const CancelHook* cancel_hook(std::string_view command) {
    for (const auto& h : kCancelHooks)
        if (h.command == command) return &h;
    return nullptr;
}

std::optional<vx::Catalogue> read_catalogue(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read the catalogue file " << path << "\n";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto catalogue = vx::parse_catalogue(text.str());
    if (!catalogue) {
        std::cerr << catalogue.error() << "\n";
        return std::nullopt;
    }
    return *catalogue;
}

std::optional<int> positive(const std::string& text) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return std::nullopt;
    return v;
}

// The outcome of the one call, and whether a stop signal came meanwhile.
struct Call {
    std::mutex m;
    std::condition_variable cv;
    std::optional<vx::Result> outcome;
    bool interrupted = false;
    bool closing = false;
};

// Takes SIGINT and SIGTERM on this thread only (they are blocked everywhere else). The first asks
// the command to stop; a command without a hook ends at once. Later signals change nothing, so a
// second Ctrl-C never skips the clean-up.
void watch_signals(sigset_t set, vx::AppHandle& app, std::string command, Call& call) {
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::unique_lock lock(call.m);
        if (call.interrupted || call.closing) continue;
        call.interrupted = true;
        const CancelHook* hook = cancel_hook(command);
        if (!hook) {
            vx::platform::kill_all_children();
            std::_Exit(130);
        }
        // The command may not have registered its work yet: ask until it has, or has ended.
        while (!call.outcome) {
            auto accepted = hook->cancel(app);
            if (accepted && *accepted) break;
            call.cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread exists, so every thread inherits the mask and only the watcher
    // takes them; children get an empty mask at their start.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    vx::AppOptions options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << "\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--resource-dir") options.resource_dir = value();
        else if (a == "--data-dir") options.data_dir = value();
        else if (a == "--model-base-url") options.model_base_url = value();
        else if (a == "--update-endpoint") {
            options.config.updater.endpoints = {value()};
            options.allow_http_updates = true;
        } else if (a == "--update-pubkey") options.config.updater.pubkey = value();
        else if (a == "--exe") options.exe = value();
        else if (a == "--catalogue") {
            auto catalogue = read_catalogue(value());
            if (!catalogue) return 2;
            options.catalogue = std::move(*catalogue);
        } else if (a == "--stall-seconds") {
            auto n = positive(value());
            if (!n) {
                std::cerr << "--stall-seconds needs a whole number of seconds above 0\n" << kUsage;
                return 2;
            }
            options.stall_limit = std::chrono::seconds(*n);
        } else if (a == "--probe-seconds") {
            std::string v = value();
            unsigned seconds = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
            if (ec != std::errc() || end != v.data() + v.size() || seconds > 86400) {
                std::cerr << "--probe-seconds needs a whole number of seconds\n" << kUsage;
                return 2;
            }
            options.probe_limit = std::chrono::seconds(seconds);
        }
        else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a.starts_with("--") && positional.empty()) {
            std::cerr << "unknown option " << a << "\n" << kUsage;
            return 2;
        } else positional.push_back(a);
    }
    if (positional.empty() || positional.size() > 2) {
        std::cerr << kUsage;
        return 2;
    }
    vx::json args = vx::json::object();
    if (positional.size() == 2) {
        auto parsed = vx::parse_bounded<vx::json>(positional[1]);
        if (parsed.value.is_discarded()) {
            std::string why = "unreadable";
            try {
                [[maybe_unused]] auto again = vx::json::parse(positional[1]);  // for the parser's own description
            } catch (const vx::json::exception& e) {
                why = e.what();
            }
            std::cerr << "ARGS-JSON is not valid JSON: " << why << "\n";
            return 2;
        }
        if (parsed.too_deep) {
            // Refused before anything copies it; the same answer the dispatcher gives bad arguments.
            vx::ojson line;
            line["error"] = vx::nesting_error(positional[0], *parsed.too_deep);
            std::cout << line.dump() << std::endl;
            return 1;
        }
        args = std::move(parsed.value);
    }

    static Call call;  // outlives the signal watcher, which is never joined
    const std::string command = positional[0];
    CliApp app(std::move(options));  // after what its task's reply reaches: it joins the task first
    std::thread(watch_signals, stop_signals, std::ref(app), command, std::ref(call)).detach();
    vx::dispatch(app, command, args, [&](vx::Result r) {
        std::lock_guard lock(call.m);
        call.outcome = std::move(r);
        call.cv.notify_all();
    });
    std::unique_lock lock(call.m);
    call.cv.wait(lock, [&] { return call.outcome.has_value(); });
    vx::ojson line;
    if (*call.outcome) line["result"] = **call.outcome;
    else line["error"] = call.outcome->error();
    app.print(line);
    // From here the watcher leaves the handle alone: it goes away with this scope.
    call.closing = true;
    return call.interrupted ? 130 : *call.outcome ? 0 : 1;
}
