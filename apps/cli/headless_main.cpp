// voxtrell where there is no window to open (the Windows build, until its WebView2 shell exists):
// the subcommands alone.
#include <iostream>

#include "headless.hpp"

int main(int argc, char** argv) {
    if (vx::cli::wants_headless(argc, argv)) return vx::cli::run_headless(argc, argv);
    std::cerr << "voxtrell: this build has no window; 'voxtrell --help' lists the commands.\n";
    return 2;
}
