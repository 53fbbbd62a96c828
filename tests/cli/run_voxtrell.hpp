#pragma once
// Runs the real `voxtrell` executable with an environment of the test's making (nothing
// inherited: no display, no session), standard output and error kept apart.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::test {

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;  // what the program wrote to its standard error (a pty's bytes when on one)
};

enum class ErrTo { pipe, pty };

struct RunSpec {
    std::vector<std::string> args;  // without argv[0]
    std::map<std::string, std::string> env;
    ErrTo err_to = ErrTo::pipe;
    std::optional<int> signal_after_text;  // sent once `signal_when` appears on stderr
    std::string signal_when;
    // Also sends the signal once this says so (asked as output arrives, and a few times a second).
    std::function<bool(const Outcome&)> signal_if;
    std::string exe = VOXTRELL_EXE;  // or another of the build's programs
    std::function<void(int pid)> after_signal;  // run once the signal is sent, with the child's id
};

// The child is killed when it has not finished after a generous limit, so a fault cannot hang
// the suite; the limit is never a measurement.
Outcome run_voxtrell(const RunSpec& spec);

}  // namespace vx::test
