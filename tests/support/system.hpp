#pragma once
// What the tests need from the operating system beyond the platform layer. Where the system has
// no such thing the call says so and the test skips with the reason.
#include <filesystem>
#include <string>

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
// Why the calls above that returned false could not, for the skip message.
std::string why_not_here();

}  // namespace vx::test
