// voxtrell-invoke: the command dispatcher on the command line, for scripts, debugging and tests.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "headless_app.hpp"
#include "json_util.hpp"
#include "models.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "stop_signals.hpp"

namespace {

// Printed to standard output only when help is asked for; wrong arguments send it to standard
// error with status 2.
const char* kUsage =
    "usage: voxtrell-invoke [--resource-dir DIR] [--data-dir DIR] [--model-base-url URL]\n"
    "                       [--update-endpoint URL] [--update-pubkey KEY] [--exe PATH]\n"
    "                       [--catalogue FILE] [--stall-seconds N]\n"
    "                       [--probe-seconds N]\n"
    "                       COMMAND [ARGS-JSON]\n";

// Prints the reason itself, so that the caller only has to return its status.
std::optional<vx::Catalogue> read_catalogue(const std::string& path) {
    auto catalogue = vx::read_catalogue_file(vx::platform::path_from_utf8(path));
    if (!catalogue) {
        std::cerr << catalogue.error() << "\n";
        return std::nullopt;
    }
    return *catalogue;
}

// The whole text has to be a number above 0: "30" gives 30, while "30s" stops at the s and is
// refused, as are "", "0", "-3" and a value too large for int.
std::optional<int> positive(const std::string& text) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return std::nullopt;
    return v;
}

}  // namespace

// Reads the options, then one command name with optional JSON arguments, runs it and prints its
// result as the closing line. Status 2 means the arguments could not be used, 1 that the command
// failed or its arguments were nested too deeply, 130 that it was interrupted.
int main(int raw_argc, char** raw_argv) {
    vx::platform::prepare_standard_streams();
    // Before any thread exists, so that every thread inherits the mask.
    vx::cli::block_stop_signals();
    // UTF-8 whatever the system hands main(): paths with any characters reach the commands intact.
    const std::vector<std::string> argv = vx::platform::utf8_arguments(raw_argc, raw_argv);
    const int argc = static_cast<int>(argv.size());
    vx::AppOptions options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. It must be called once per option; with nothing left it ends the process with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << "\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--resource-dir") options.resource_dir = vx::platform::path_from_utf8(value());
        else if (a == "--data-dir") options.data_dir = vx::platform::path_from_utf8(value());
        else if (a == "--model-base-url") options.model_base_url = value();
        else if (a == "--update-endpoint") {
            // Replaces the configured endpoints instead of adding to them, and also permits plain
            // HTTP for updates.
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
            // Unlike --stall-seconds this accepts 0, up to 86400, so it does not use positive().
            // The unsigned type makes from_chars refuse a minus sign.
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
            // Applies only before the command name. After it, an unrecognised word with dashes is
            // kept as a positional argument, while the options above are still recognised there.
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
                // The bounded parse gives no reason for a failure, so the text is parsed a second
                // time just for the exception's message; its value is not used.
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

    std::mutex out_mutex;  // event lines come from the command's threads
    // The app already serialises its events, but the closing line is printed from main without
    // passing through emit; sharing this lock keeps the two from mixing within a line.
    auto print = [&out_mutex](const vx::ojson& line) {
        std::lock_guard lock(out_mutex);
        std::string s = vx::cli::json_line(line);
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    };
    // Built after the mutex and print, which its sink uses by reference, so that it is destroyed
    // before them, once its tasks have been joined.
    vx::cli::HeadlessApp app(std::move(options), [&print](std::string_view event, const vx::ojson& payload) {
        vx::ojson line;
        line["event"] = event;
        line["payload"] = payload;
        print(line);
    });
    app.remove_leftovers();
    auto [result, interrupted] = vx::cli::call_stoppable(app, positional[0], args);
    vx::ojson line;
    if (result) line["result"] = *result;
    else line["error"] = result.error();
    print(line);
    // An interrupt outranks the outcome: even a command that still returned a result ends with
    // 130.
    return interrupted ? 130 : result ? 0 : 1;
}
