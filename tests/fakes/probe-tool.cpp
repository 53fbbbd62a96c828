// Stands in for the GPU probes nvidia-smi and vulkaninfo, built once for each; FAKE_PREFIX names
// the variables that steer it: VOXTRELL_FAKE_SMI_ for nvidia-smi, VOXTRELL_FAKE_VULKANINFO_ for
// vulkaninfo. The test sets what it does through the environment:
//   <prefix>OUTPUT       printed to stdout as is (default: nothing)
//   <prefix>OUTPUT_FILE  a file whose bytes are printed instead (any bytes, on any system)
//   <prefix>EXIT         exit code (default 0)
//   <prefix>ARGS         file that receives the arguments, one per line
//   <prefix>WAIT         a FIFO read to its end before answering (the test decides when)
//   <prefix>HANG         when set, never answers and never exits, like a wedged driver
// It always writes to stderr, which callers are expected to discard.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace {

std::string variable(const char* name) { return std::string(FAKE_PREFIX) + name; }
const char* get(const char* name) { return std::getenv(variable(name).c_str()); }

}  // namespace

int main(int argc, char** argv) {
    vx::platform::prepare_standard_streams();  // the bytes as given, without a Windows "\r" added
    if (const char* args_file = get("ARGS")) {
        std::ofstream out(args_file, std::ios::binary);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << '\n';
    }
    std::fputs("probe stand-in: diagnostics on stderr\n", stderr);
    if (const char* fifo = get("WAIT")) {
        std::ifstream gate(fifo, std::ios::binary);
        gate.ignore(std::numeric_limits<std::streamsize>::max());
    }
    if (get("HANG"))
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    if (auto file = vx::platform::get_env(variable("OUTPUT_FILE").c_str())) {
        std::ifstream in(vx::platform::path_from_utf8(*file), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    } else if (const char* text = get("OUTPUT")) {
        std::fputs(text, stdout);
    }
    const char* code = get("EXIT");
    return code ? std::atoi(code) : 0;
}
