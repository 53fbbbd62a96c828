#pragma once
// What the tests need from the operating system beyond the platform layer. Where the system has
// no such thing the call says so and the test skips with the reason.
#include <filesystem>
#include <string>
#include <vector>

namespace vx::test {

// A named pipe (FIFO) at `p`; false where the file system has none (Windows).
bool make_fifo(const std::filesystem::path& p);
// Whether taking every permission bit from a folder keeps this process from reading it: not for
// root, and not on Windows, where the bits are only the read-only attribute.
bool permission_bits_stop_reading();
// An anonymous pipe as two C file descriptors (read end, write end); false when none was made.
bool make_pipe(int (&fds)[2]);
// Sends the interrupt a terminal's Ctrl-C would send to the process `pid`; false where a test
// cannot (on Windows only a process sharing the sender's console receives Ctrl-C).
bool send_interrupt(int pid);
// Whether `args` can be given to a child at all: Linux takes at most 128 KiB in one argument,
// Windows at most 32767 characters in the whole command line.
bool fits_on_a_command_line(const std::vector<std::string>& args);
// Why the calls above that returned false could not, for the skip message.
std::string why_not_here();

}  // namespace vx::test
