// Stands in for NVIDIA's nvidia-smi. The test sets what it does through the environment:
//   VOXTRELL_FAKE_SMI_OUTPUT  printed to stdout as is (default: nothing)
//   VOXTRELL_FAKE_SMI_OUTPUT_FILE  a file whose bytes are printed instead (any bytes, on any system)
//   VOXTRELL_FAKE_SMI_EXIT    exit code (default 0)
//   VOXTRELL_FAKE_SMI_ARGS    file that receives the arguments, one per line
//   VOXTRELL_FAKE_SMI_WAIT    a FIFO read to its end before answering (the test decides when)
//   VOXTRELL_FAKE_SMI_HANG    when set, never answers and never exits, like a wedged driver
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

int main(int argc, char** argv) {
    vx::platform::prepare_standard_streams();  // the bytes as given, without a Windows "\r" added
    if (const char* args_file = std::getenv("VOXTRELL_FAKE_SMI_ARGS")) {
        std::ofstream out(args_file, std::ios::binary);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    }
    std::fputs("NVIDIA-SMI stand-in: diagnostics on stderr\n", stderr);
    if (const char* fifo = std::getenv("VOXTRELL_FAKE_SMI_WAIT")) {
        std::ifstream gate(fifo, std::ios::binary);
        gate.ignore(std::numeric_limits<std::streamsize>::max());
    }
    if (std::getenv("VOXTRELL_FAKE_SMI_HANG"))
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    if (auto file = vx::platform::get_env("VOXTRELL_FAKE_SMI_OUTPUT_FILE")) {
        std::ifstream in(vx::platform::path_from_utf8(*file), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    } else if (const char* text = std::getenv("VOXTRELL_FAKE_SMI_OUTPUT")) {
        std::fputs(text, stdout);
    }
    const char* code = std::getenv("VOXTRELL_FAKE_SMI_EXIT");
    return code ? std::atoi(code) : 0;
}
