/*
 * Starts programs with fork and execve, stops them and collects their exit codes. spawn() prepares
 * arguments, environment and pipes, forks, then blocks on a status pipe until the exec has
 * succeeded or reported its errno. For a child that is not detached, the Process and its
 * StopHandles share one ChildState: stop() sends SIGTERM and wakes the waiter, while
 * Process::wait() runs the grace period, sends SIGKILL if it passes, and reaps. Such children are
 * also listed in g_children, so that kill_all_children() can reach them. run_capture() combines
 * spawn, read and wait under an optional time limit.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <utility>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.hpp"

extern char** environ;

namespace vx::platform {

// What a stop and the waiting thread share. Signals go through the pidfd, which names this child
// even after it has been reaped, so a recycled process id is never hit.
struct ChildState {
    pid_t pid = -1;
    int pidfd = -1;  // -1 where the kernel has none: then the waiter looks every few milliseconds
    int wake = -1;   // eventfd that interrupts the waiter when a stop is asked
    std::atomic<bool> stopping = false;
    std::atomic<std::int64_t> grace_ms = 2000;
    std::mutex m;  // without a pidfd: a signal by pid only while the child is not reaped
    bool reaped = false;

    ChildState() = default;
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;
    ~ChildState() {
        if (pidfd >= 0) ::close(pidfd);
        if (wake >= 0) ::close(wake);
    }

    void send(int sig) {
        if (pidfd >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
            return;
        }
        std::lock_guard lock(m);
        if (!reaped) ::kill(pid, sig);
    }

    // WNOWAIT leaves the child a zombie for waitpid to collect. With WNOHANG, waitid also returns
    // 0 while the child still runs, leaving si_pid at 0, hence the zeroed struct and the pid
    // comparison.
    bool exited_unreaped() const {
        siginfo_t si{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
    }

    // Returns once the child has ended, or once a stop's grace has passed and it has been killed.
    void await_exit() {
        using clock = std::chrono::steady_clock;
        std::optional<clock::time_point> deadline;
        for (;;) {
            // Set once, so later rounds do not extend it. The grace counts from when this loop
            // first sees the stop, not from the call to stop().
            if (stopping && !deadline) deadline = clock::now() + std::chrono::milliseconds(grace_ms.load());
            // -1 blocks without limit. Time left is rounded up: with 0.4 ms to go, a timeout of 0
            // would make the loop spin until the deadline.
            int timeout = -1;
            if (deadline)
                timeout = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count()));
            // With no pidfd to report the exit, sleep is capped at 20 ms: -1 and 1500 both become
            // 20, while 7 stays 7.
            if (pidfd < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
            pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
            int r = ::poll(fds, pidfd >= 0 ? 2 : 1, timeout);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;
            // Checked before the deadline, so a child that ended just in time is not sent SIGKILL.
            if (pidfd >= 0 ? (fds[1].revents != 0) : exited_unreaped()) return;
            // Reading resets the eventfd to zero; left unread, it would make every later poll
            // return at once for the whole grace period.
            if (fds[0].revents != 0) {
                std::uint64_t n;
                ssize_t ignored = ::read(wake, &n, sizeof n);
                (void)ignored;
            }
            if (deadline && clock::now() >= *deadline) {
                send(SIGKILL);
                return;
            }
        }
    }
};

void StopHandle::stop(std::chrono::milliseconds grace) const {
    // Only the first stop counts: a later call, even with a shorter grace, changes nothing. A
    // handle without state, as from a detached Process, does nothing.
    if (!state_ || state_->stopping.exchange(true)) return;
    state_->grace_ms = grace.count();
    state_->send(SIGTERM);
    std::uint64_t one = 1;
    // The waiter may be asleep with no timeout. If nobody waits yet, the count stays in the
    // eventfd and the next poll returns at once.
    ssize_t ignored = ::write(state_->wake, &one, sizeof one);
    (void)ignored;
}

namespace {

std::mutex g_children_mutex;
std::set<pid_t> g_children;

// Resetting to -1 makes a second close of the same variable harmless, which the cleanup in spawn()
// relies on.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st{};
    // The regular-file test matters because X_OK also succeeds on a directory that may be
    // searched.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Resolves a bare program name the way execvp would, before fork: the child may only call
// async-signal-safe functions.
std::expected<std::string, int> resolve_program(const std::filesystem::path& program) {
    const std::string s = program.string();
    if (s.empty()) return std::unexpected(ENOENT);
    // A name with a slash is not checked here; if it cannot be run, execve fails and spawn()
    // reports that errno.
    if (s.find('/') != std::string::npos) return s;
    if (auto found = find_on_path(s)) return found->string();
    return std::unexpected(ENOENT);
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    auto path = get_env("PATH");
    if (!path) return std::nullopt;
    std::size_t start = 0;
    // The <= lets a trailing empty entry count: for "/bin:" (size 5) the second pass starts at 5
    // and yields an empty entry, then start becomes 6 and the loop ends.
    while (start <= path->size()) {
        std::size_t end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        std::string dir = path->substr(start, end - start);
        // An empty entry means the current directory, as for the shell's own search.
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), out_(o.out_), err_(o.err_), waited_(o.waited_), state_(std::move(o.state_)) {
    o.pid_ = -1;
    o.out_ = o.err_ = -1;
}

// Taking over a new child first destroys the old value, which blocks until an unwaited old child
// has ended.
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        new (this) Process(std::move(o));
    }
    return *this;
}

// The read ends are closed before waiting: a child stuck writing to a full pipe then gets SIGPIPE
// or an error instead of blocking forever.
Process::~Process() {
    close_fd(out_);
    close_fd(err_);
    if (pid_ > 0 && !waited_) wait();
}

// The caller now owns the descriptor and must close it; a second call returns -1.
int Process::take_stdout() { return std::exchange(out_, -1); }
int Process::take_stderr() { return std::exchange(err_, -1); }

StopHandle Process::stop_handle() const {
    StopHandle h;
    h.state_ = state_;
    return h;
}

std::optional<int> Process::wait() {
    if (pid_ <= 0 || waited_) return std::nullopt;
    if (state_) state_->await_exit();
    int status = 0;
    pid_t r;
    {
        // Held across waitpid and the flag, so a send() by pid cannot fall between the reaping and
        // reaped = true. The wait is normally short, as await_exit() has already seen the end or
        // sent SIGKILL.
        std::unique_lock<std::mutex> reap_lock;
        if (state_) reap_lock = std::unique_lock(state_->m);
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (state_) state_->reaped = true;
    }
    waited_ = true;
    {
        std::lock_guard lock(g_children_mutex);
        g_children.erase(pid_);
    }
    if (r < 0) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137, the shell's convention; a plain exit with code 137
    // looks the same.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

std::expected<Process, std::string> spawn(const ProcessSpec& spec) {
    auto program = resolve_program(spec.program);
    if (!program) return std::unexpected(std::string(std::strerror(program.error())));

    std::vector<std::string> argv_store;
    argv_store.push_back(spec.program.string());
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    // These pointers refer into argv_store, which must not grow or go away before execve;
    // env_store below follows the same rule.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Inherited entries that are overridden are left out, so no name appears twice: with
        // LANG=C as override, "LANG=de" is dropped and "LANG=C" appended.
        auto eq = entry.find('=');
        std::string key(entry.substr(0, eq));
        if (!spec.env_overrides.contains(key)) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : spec.env_overrides) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
    // err is passed by value, so errno is read before the closes can change it. Pipes not yet
    // opened are still -1 and are skipped.
    auto fail = [&](int err) {
        for (int* fds : {out_pipe, err_pipe, status_pipe}) {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
        return std::unexpected(std::string(std::strerror(err)));
    };
    // Close-on-exec everywhere, so concurrent spawns never leak each other's pipe ends.
    if (spec.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
    if (spec.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(errno);
    int devnull = -1;
    if ((spec.discard_stderr && !spec.capture_stderr) || spec.null_stdin) {
        devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    const pid_t parent = ::getpid();

    // Held from before the fork until the pid is listed, so kill_all_children() cannot run in
    // between and miss the new child.
    std::unique_lock lock(g_children_mutex);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        lock.unlock();
        if (devnull >= 0) ::close(devnull);
        return fail(err);
    }
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        if (spec.detached) {
            ::setsid();
            // Descriptors opened elsewhere without close-on-exec must not leak into it.
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        } else {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal will come; the changed
            // parent pid reveals that.
            if (::getppid() != parent) ::_exit(127);
            // Its own group: a terminal's Ctrl-C reaches only us, and we decide how the child ends.
            ::setpgid(0, 0);
        }
        // A blocked signal mask and ignored signals survive execve, so both are reset for the new
        // program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        // The copies made by dup2 lack close-on-exec and so survive execve, while the original
        // descriptors close.
        if (out_pipe[1] >= 0) ::dup2(out_pipe[1], STDOUT_FILENO);
        // For stderr, capture wins over merging, and merging over discarding.
        if (err_pipe[1] >= 0) ::dup2(err_pipe[1], STDERR_FILENO);
        else if (spec.merge_stderr && out_pipe[1] >= 0) ::dup2(out_pipe[1], STDERR_FILENO);
        else if (devnull >= 0 && spec.discard_stderr) ::dup2(devnull, STDERR_FILENO);
        if (devnull >= 0 && spec.null_stdin) ::dup2(devnull, STDIN_FILENO);
        ::execve(program->c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit skips exit handlers and the flushing of stdio
        // buffers copied from the parent.
        int err = errno;
        ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    if (!spec.detached) g_children.insert(pid);
    lock.unlock();

    if (devnull >= 0) ::close(devnull);
    // The parent must drop its own write ends, or reads on these pipes would never reach end of
    // file.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(status_pipe[1]);
    int child_err = 0;
    ssize_t n;
    do {
        // A successful exec closes the last write end and gives n = 0; a failed one delivers the
        // errno.
        n = ::read(status_pipe[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    close_fd(status_pipe[0]);

    Process p;
    p.pid_ = pid;
    p.waited_ = spec.detached;
    if (n == sizeof child_err) {
        // Cleared even for a detached child, since wait() would otherwise return without reaping
        // it. state_ is still null, so wait() goes straight to waitpid.
        p.waited_ = false;
        // exec failed: reap the child and report why.
        p.wait();
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return std::unexpected(std::string(std::strerror(child_err)));
    }
    p.out_ = out_pipe[0];
    p.err_ = err_pipe[0];
    if (!spec.detached) {
        p.state_ = std::make_shared<ChildState>();
        p.state_->pid = pid;
        p.state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        p.state_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    return p;
}

std::optional<Captured> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    std::optional<std::chrono::milliseconds> limit) {
    using clock = std::chrono::steady_clock;
    const bool limited = limit.has_value();
    const auto deadline = clock::now() + limit.value_or(std::chrono::milliseconds(0));
    ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.capture_stdout = true;
    spec.discard_stderr = true;
    spec.null_stdin = true;
    auto p = spawn(spec);
    if (!p) return std::nullopt;
    int fd = p->take_stdout();
    std::string out;
    char buf[8192];
    bool expired = false;
    for (;;) {
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            pollfd pfd{fd, POLLIN, 0};
            // Long limits are polled in slices of at most a minute, which keeps the value within
            // int: 150 s becomes 60, 60 and 30 s, with the clock checked after each.
            int ready = left > 0 ? ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000))) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0 && clock::now() < deadline) continue;
            if (ready <= 0) {
                expired = true;
                break;
            }
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A program that closed its output but lingers is not waited for past the limit either.
    while (!expired && limited) {
        siginfo_t info{};
        // Looks without reaping: wait() below collects the status.
        if (::waitid(P_PID, static_cast<id_t>(p->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            break;
        if (clock::now() >= deadline) expired = true;
        else ::poll(nullptr, 0, 10);
    }
    // The child has not been reaped yet, so its pid still belongs to it.
    if (expired) ::kill(p->pid(), SIGKILL);
    auto code = p->wait();
    // Output read before the limit passed is discarded; a nonzero exit code still returns a
    // result.
    if (!code || expired) return std::nullopt;
    return Captured{*code, std::move(out)};
}

// Signals only the listed processes, not their groups, and leaves the reaping to each Process;
// detached children are not listed.
void kill_all_children() {
    std::lock_guard lock(g_children_mutex);
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
}

}  // namespace vx::platform
