// Ends the way the updater ends on Windows once a package is verified: the installer named on the
// command line is started with the installer's arguments, and this process ends with status 0.
#include "platform/install.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    auto args = vx::platform::utf8_arguments(argc, argv);
    if (args.size() != 2) return 2;
    vx::platform::run_installer(vx::platform::path_from_utf8(args[1]));
}
