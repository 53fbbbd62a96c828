#include "support/system.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::test {

bool make_fifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }
bool permission_bits_stop_reading() { return ::geteuid() != 0; }
bool make_pipe(int (&fds)[2]) { return ::pipe(fds) == 0; }
bool send_interrupt(int pid) { return ::kill(pid, SIGINT) == 0; }
bool fits_on_a_command_line(const std::vector<std::string>& args) {
    const std::size_t longest_argument = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));  // with its NUL
    for (const auto& a : args)
        if (a.size() >= longest_argument) return false;
    return true;
}
std::string why_not_here() { return "the call failed"; }

}  // namespace vx::test
