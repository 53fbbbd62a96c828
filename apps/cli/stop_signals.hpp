#pragma once
// Ctrl-C and SIGTERM for the front ends without a window (voxtrell-invoke, `voxtrell transcribe`
// and friends): the running command is asked to stop and ends cleanly, its reply still arrives.
#include <string_view>

#include "commands.hpp"

namespace vx::cli {

// Blocks SIGINT and SIGTERM for this thread and every thread started after it, and routes them
// to one watcher thread, started here; call it first in main. Until a command runs, a stop signal
// ends the process with status 130. Children get an empty mask when they start.
void block_stop_signals();

struct CallOutcome {
    Result result;
    bool interrupted = false;  // a stop signal came while the command ran
};

// Dispatches `command` and waits for its reply. A stop signal meanwhile asks a command that can be
// stopped to stop (its reply then comes as usual); any other command, or a signal while no command
// runs, ends the process at once with status 130 and its children with it. Later signals change
// nothing, so a second Ctrl-C never skips the clean-up.
CallOutcome call_stoppable(AppHandle& app, std::string_view command, const json& args);
// The same over the command line's own rows (`voxtrell watch`).
CallOutcome call_stoppable(std::span<const Command> table, AppHandle& app, std::string_view command, const json& args);

// The command line's own command that watches a folder until a stop signal.
inline constexpr std::string_view kCommandWatchHere = "watch";

}  // namespace vx::cli
