#pragma once
// The `voxtrell` executable's subcommands: transcribe, models, env, --version and --help, run
// without a window on the same commands the window calls.

namespace vx::cli {

// True when the arguments ask for something other than the window (anything but none or the
// automation switch); such a run must not touch GTK.
bool wants_headless(int argc, char** argv);

// Exit status: 0 all done, 1 something failed, 2 usage error, 130 cancelled.
int run_headless(int argc, char** argv);

}  // namespace vx::cli
