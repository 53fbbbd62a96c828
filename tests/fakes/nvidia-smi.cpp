// Stands in for NVIDIA's nvidia-smi. The test sets what it does through the environment:
//   VOXTRELL_FAKE_SMI_OUTPUT  printed to stdout as is (default: nothing)
//   VOXTRELL_FAKE_SMI_EXIT    exit code (default 0)
//   VOXTRELL_FAKE_SMI_ARGS    file that receives the arguments, one per line
//   VOXTRELL_FAKE_SMI_WAIT    a FIFO read to its end before answering (the test decides when)
//   VOXTRELL_FAKE_SMI_HANG    when set, never answers and never exits, like a wedged driver
// It always writes to stderr, which callers are expected to discard.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

int main(int argc, char** argv) {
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
    if (const char* text = std::getenv("VOXTRELL_FAKE_SMI_OUTPUT")) std::fputs(text, stdout);
    const char* code = std::getenv("VOXTRELL_FAKE_SMI_EXIT");
    return code ? std::atoi(code) : 0;
}
