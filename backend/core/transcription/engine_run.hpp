#pragma once
// One engine process over one or more files: its progress and segments as events, and what it
// wrote for each file.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "transcription/engine_command.hpp"
#include "transcription/records.hpp"

namespace vx {

struct EngineOutput {
    std::string text;
    std::vector<std::string> outputs;
    double seconds = 0;  // the engine's time on this file
};
struct EngineFailure {
    std::string message;
    bool ran = false;  // the engine process existed, so the file's time counts
    double seconds = 0;
    bool cancelled = false;  // the batch's cancel, not the file's fault
    std::optional<int> exit_code = std::nullopt;  // how the process ended, when it ended on this file
    bool out_of_memory = false;                   // a GPU run said the card's memory ran out
};
using EngineOutcome = std::expected<EngineOutput, EngineFailure>;

// One engine process for every job. A job's outcome is nullopt when the engine never started it
// (it refused several files, dropped that one, or ended early): such jobs are for a run of their
// own. With a single job, everything the process does is that job's.
// The jobs stay the caller's, so that the ones never started can be run again.
std::vector<std::optional<EngineOutcome>> run_engine(FileEvents& events, const EngineSetup& setup,
                                                     std::vector<EngineJob>& jobs, RunControl& control);
// The same for one file, never nullopt.
EngineOutcome run_engine(FileEvents& events, const EngineSetup& setup, EngineJob job, RunControl& control);

}  // namespace vx
