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
};

struct ChildState;

// Ends a child from any thread while another waits for it: SIGTERM at once, and the waiting
// thread sends SIGKILL once `grace` has passed. Harmless once the child has been waited for.
class StopHandle {
public:
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(2)) const;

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

// Kills every child still running; called when the application ends.
void kill_all_children();

}  // namespace vx::platform
