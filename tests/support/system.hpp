#pragma once
// What the tests need from the operating system beyond the platform layer. Where the system has
// no such thing the call says so and the test skips with the reason.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace vx::test {

// A named pipe (FIFO) at `p`; false where the file system has none (Windows).
bool make_fifo(const std::filesystem::path& p);
// Whether taking every permission bit from a folder keeps this process from reading it: not for
// root, and not on Windows, where the bits are only the read-only attribute.
bool permission_bits_stop_reading();
// An anonymous pipe as two C file descriptors (read end, write end); false when none was made.
bool make_pipe(int (&fds)[2]);
// Whether the C file descriptor `fd` is open.
bool descriptor_is_open(int fd);
// Sends the interrupt a terminal's Ctrl-C would send to the process `pid` (on POSIX a negative
// `pid` is a process group); false where a test cannot (on Windows only a process sharing the sender's console receives Ctrl-C).
bool send_interrupt(int pid);
// Whether `args` can be given to a child at all: Linux takes at most 128 KiB in one argument,
// Windows at most 32767 characters in the whole command line.
bool fits_on_a_command_line(const std::vector<std::string>& args);
// A symbolic link at `link` to `target`; false where this process cannot make one (Wine makes none,
// and Windows only with a privilege or in developer mode).
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
// Sets an environment variable of this process to a value that is not text on this system: bytes
// that are not UTF-8, or on Windows UTF-16 with a lone surrogate.
void set_env_not_text(const char* name);
// A file name that is not text on this system, between `before` and `after` (both ASCII).
std::filesystem::path file_name_not_text(const std::string& before, const std::string& after);
// `program` with `args`, stopped by the system once it has written more than `blocks` blocks of 512
// bytes to a file (no limit for nullopt); nullopt where the system has no such limit for a process.
std::optional<platform::ProcessSpec> with_file_size_limit(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          std::optional<int> blocks);
// Where the per-user configuration goes when the variable that moves it is unset: below `home`
// (HOME/.config), or on Windows the roaming known folder, which no variable moves.
std::filesystem::path config_root_fallback(const std::filesystem::path& home);
// Whether the system's search for installed programs answers here (`where` on Windows: Wine's
// prints nothing and succeeds).
bool installed_program_search_works();
// The system's own text for starting a program that is not there, and for creating a folder below
// a regular file.
std::string missing_program_text();
// How the engine's program is named on this system, as messages name it.
std::string engine_program_text();
std::string file_in_place_of_folder_text();
// A Unix-domain socket's file at `p`; false where the system makes none (Windows).
bool make_socket_file(const std::filesystem::path& p);
// A device that reads as endless zeros: /dev/zero; none on Windows here, where Wine's C runtime
// says NUL and CON do not exist rather than that they are devices.
std::optional<std::filesystem::path> device_file();
// Whether a shell script with a #! line runs as a program: not on Windows (the Unix process Wine
// starts for one cannot be waited for, nor its exit status read).
bool shell_scripts_run();
// Whether a child can be asked to end before it is made to: SIGTERM first on POSIX; a console
// program without a console of its own on Windows has no such request and is ended at once.
bool stop_asks_first();
// Whether the process `pid` has ended (and no other took its number).
bool process_gone(int pid);
// Whether the process `pid` is held where it is and gets no CPU time: stopped on POSIX (its state
// in /proc), every thread suspended on Windows.
bool process_held(int pid);
// Ends the process `pid` at once, with no chance to clean up; on POSIX its whole process group.
void kill_at_once(int pid);
// Physical processor cores as the system lists them (one per package and core id); 0 when it
// lists none.
int physical_cores();

// A folder that nobody may write while this lives, root included: a read-only bind mount of the
// folder onto itself where the system allows mounting, else (not root) one without write
// permission. Never on Windows here: Wine does not enforce the access lists that would do it.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& dir);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool ok() const { return chmodded_ || read_only_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false, read_only_ = false, chmodded_ = false;
};

// A file system of 64 KiB mounted at `dir` (which must exist) while this lives, to be filled to its
// last byte by fill(): files can still be made there, but nothing written into them fits. Only
// where this process may mount one (root on Linux); ok() says.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& dir);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted_; }
    void fill() const;

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// Why the calls above that returned false could not, for the skip message.
std::string why_not_here();

// For tables whose expectations differ between systems: a column per system, one chosen here.
extern const bool kWindows;
template <class T>
T per_system(T posix, T windows) {
    return kWindows ? std::move(windows) : std::move(posix);
}

}  // namespace vx::test
