// A child for process tests: prints its arguments (argv[0] left out) as one JSON array of UTF-8
// strings, as it received them. With "--until FILE" first it keeps running until FILE exists
// (at most a minute), so that a test can act on a program while it runs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    vx::platform::prepare_standard_streams();
    const std::vector<std::string> args = vx::platform::utf8_arguments(argc, argv);
    if (args.size() >= 3 && args[1] == "--until") {
        const auto marker = vx::platform::path_from_utf8(args[2]);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::error_code ec;
        while (!std::filesystem::exists(marker, ec) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 1; i < args.size(); ++i) out.push_back(args[i]);
    const std::string line = out.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}
