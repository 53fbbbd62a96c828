// voxtrell-invoke: the command dispatcher on the command line, for scripts, debugging and tests.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app_base.hpp"
#include "commands.hpp"
#include "platform/process.hpp"
#include "platform/opener.hpp"

namespace {

const char* kUsage =
    "usage: voxtrell-invoke [--resource-dir DIR] [--data-dir DIR] [--model-base-url URL]\n"
    "                       [--update-endpoint URL] [--update-pubkey KEY] [--exe PATH]\n"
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

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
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
        try {
            args = vx::json::parse(positional[1]);
        } catch (const vx::json::exception& e) {
            std::cerr << "ARGS-JSON is not valid JSON: " << e.what() << "\n";
            return 2;
        }
    }

    std::mutex m;
    std::condition_variable cv;
    std::optional<vx::Result> outcome;
    CliApp app(std::move(options));  // after what its task's reply reaches: it joins the task first
    vx::dispatch(app, positional[0], args, [&](vx::Result r) {
        std::lock_guard lock(m);
        outcome = std::move(r);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return outcome.has_value(); });
    vx::ojson line;
    if (*outcome) line["result"] = **outcome;
    else line["error"] = outcome->error();
    app.print(line);
    return *outcome ? 0 : 1;
}
