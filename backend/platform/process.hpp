#pragma once
// Child processes with separate arguments (never through a shell), optional pipes, and
// the guarantee that no child outlives this process.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vx::platform {

struct ProcessSpec {
    std::filesystem::path program;      // a bare name is searched on PATH
    std::vector<std::string> args;      // without argv[0]
    std::map<std::string, std::string> env_overrides;  // set on top of the inherited environment
    bool capture_stdout = false;        // else inherited
    bool capture_stderr = false;        // else inherited
    bool merge_stderr = false;          // stderr into the stdout pipe (with capture_stdout), keeping their order
    bool discard_stderr = false;        // stderr to /dev/null (ignored when captured)
    bool null_stdin = false;            // stdin from /dev/null, else inherited
    bool detached = false;              // its own session, not ended with this process, never waited for
    bool no_console_window = false;     // Windows: CREATE_NO_WINDOW; nothing to do elsewhere
};

struct ChildState;

// Ends a child from any thread while another waits for it: SIGTERM at once, and the waiting
// thread sends SIGKILL once `grace` has passed. Harmless once the child has been waited for.
class StopHandle {
public:
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(2)) const;
    // Holds the child where it is (SIGSTOP; on Windows its threads are suspended) and lets it go
    // on (SIGCONT). A stop also ends a held child.
    void hold() const;
    void release() const;

private:
    friend class Process;
    std::shared_ptr<ChildState> state_;
};

class Process {
public:
    Process() = default;
    Process(Process&& o) noexcept;
    // Finishes the child held so far (as the destructor does), then takes over `o`'s.
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();  // waits for a child that was not waited for

    // Pipe ends owned by the caller once taken (empty when not captured).
    UniqueFd take_stdout();
    UniqueFd take_stderr();
    // Waits until the child ends, or until the grace of a stop has passed and then kills it; exit
    // code, or 128+signal for a signalled child; nullopt when waiting failed.
    std::optional<int> wait();
    int pid() const { return pid_; }
    StopHandle stop_handle() const;

private:
    friend std::expected<Process, std::string> spawn(const ProcessSpec&);
    // Closes the pipes and waits for a child that was not waited for.
    void finish() noexcept;

    int pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
    bool waited_ = false;
    std::shared_ptr<ChildState> state_;
};

// The error text is the system's description of why the program could not be started.
std::expected<Process, std::string> spawn(const ProcessSpec& spec);

struct Captured {
    int exit_code;
    std::string out;  // raw bytes of stdout
};
// Runs to completion with stdout captured and stderr discarded; nullopt when it could not start,
// or when it has not finished within `limit` (it is then killed).
std::optional<Captured> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// First executable file called `name` on PATH, as this process would find it.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Where the system says an installed program is, in the order to try: the first `name` on PATH;
// on Windows the first line of `where NAME`, then the WinGet links folder. Not checked for presence.
std::vector<std::filesystem::path> installed_program_candidates(const std::string& name);

// The program's arguments as UTF-8 (argv[0] first). Windows hands main() the ANSI code page's
// rendering, which loses characters; there the command line is read again as UTF-16.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// For programs that write to pipes: a reader that went away is a write error, not the end of the
// program, and (on Windows) standard output and error carry bytes unchanged, lines ending in "\n".
void prepare_standard_streams();

// The width of the terminal (or console) standard error shows on; nullopt when it goes elsewhere.
std::optional<std::size_t> stderr_terminal_columns();

// Stop requests from outside: SIGINT and SIGTERM, or Ctrl-C, Ctrl-Break and closing the console on
// Windows. take_stop_requests() keeps them from ending the program (call it before any thread
// starts, so that every thread inherits that); wait_for_stop_request() blocks until the next one.
// Children start with the default handling.
void take_stop_requests();
void wait_for_stop_request();

// A terminal's job control: Ctrl-Z (SIGTSTP) and fg/bg (SIGCONT). take_job_control() routes them
// to wait_for_job_signal() instead of stopping the program at once, so that it can hold its
// children first (they sit in process groups of their own, which the terminal does not stop) and
// then stop itself with stop_self(). False where the system has no such thing (Windows): nothing
// will then come.
enum class JobSignal { stop, go_on };
bool take_job_control();
JobSignal wait_for_job_signal();
void stop_self();

// Kills every child still running; called when the application ends.
void kill_all_children();

}  // namespace vx::platform
