#include "support/system.hpp"

#include <fcntl.h>
#include <io.h>

namespace vx::test {

bool make_fifo(const std::filesystem::path&) { return false; }
bool permission_bits_stop_reading() { return false; }
bool make_pipe(int (&fds)[2]) { return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0; }
bool send_interrupt(int) { return false; }
bool fits_on_a_command_line(const std::vector<std::string>& args) {
    // Room for the program's path; each argument may be quoted and is set off by a blank.
    std::size_t length = 260;
    for (const auto& a : args) length += a.size() + 3;
    return length < 32767;
}
std::string why_not_here() {
    return "Windows has no FIFOs in its file system, folder permissions are not POSIX bits, Ctrl-C "
           "reaches only processes that share the sender's console, and a command line holds at most 32767 "
           "characters";
}

}  // namespace vx::test
