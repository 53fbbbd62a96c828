#include "support/system.hpp"

#include <fcntl.h>
#include <io.h>

namespace vx::test {

bool make_fifo(const std::filesystem::path&) { return false; }
bool permission_bits_stop_reading() { return false; }
bool make_pipe(int (&fds)[2]) { return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0; }
bool send_interrupt(int) { return false; }
std::string why_not_here() {
    return "Windows has no FIFOs in its file system, folder permissions are not POSIX bits, and Ctrl-C "
           "reaches only processes that share the sender's console";
}

}  // namespace vx::test
