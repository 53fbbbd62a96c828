#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <poll.h>
#include <set>
#include <span>
#include <utility>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error_text.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace vx::platform {

// What a stop and the waiting thread share. Signals go through the pidfd, which names this child
// even after it has been reaped, so a recycled process id is never hit.
struct ChildState {
    pid_t pid = -1;
    UniqueFd pidfd;  // empty where the kernel has none: then the waiter looks every few milliseconds
    UniqueFd wake;   // eventfd that interrupts the waiter when a stop is asked
    std::atomic<bool> stopping = false;
    std::atomic<std::int64_t> grace_ms = 2000;
    std::mutex m;  // without a pidfd: a signal by pid only while the child is not reaped
    bool reaped = false;

    ChildState() = default;
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;

    void send(int sig) {
        if (pidfd) {
            ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
            return;
        }
        std::lock_guard lock(m);
        if (!reaped) ::kill(pid, sig);
    }

    bool exited_unreaped() const {
        siginfo_t si{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
    }

    // Returns once the child has ended, or once a stop's grace has passed and it has been killed.
    void await_exit() {
        using clock = std::chrono::steady_clock;
        std::optional<clock::time_point> deadline;
        for (;;) {
            if (stopping && !deadline) deadline = clock::now() + std::chrono::milliseconds(grace_ms.load());
            int timeout = -1;
            if (deadline)
                timeout = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count()));
            if (!pidfd) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
            pollfd fds[2] = {{wake.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
            int r = ::poll(fds, pidfd ? 2 : 1, timeout);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;
            if (pidfd ? (fds[1].revents != 0) : exited_unreaped()) return;
            if (fds[0].revents != 0) {
                std::uint64_t n;
                (void)wake.read_some({reinterpret_cast<char*>(&n), sizeof n});
            }
            if (deadline && clock::now() >= *deadline) {
                send(SIGKILL);
                return;
            }
        }
    }
};

void StopHandle::stop(std::chrono::milliseconds grace) const {
    if (!state_ || state_->stopping.exchange(true)) return;
    state_->grace_ms = grace.count();
    state_->send(SIGTERM);
    // A held child would keep the SIGTERM pending until the kill.
    state_->send(SIGCONT);
    std::uint64_t one = 1;
    (void)state_->wake.write_all({reinterpret_cast<const char*>(&one), sizeof one});
}

void StopHandle::hold() const {
    if (state_ && !state_->stopping) state_->send(SIGSTOP);
}

void StopHandle::release() const {
    if (state_) state_->send(SIGCONT);
}

namespace {

std::mutex g_children_mutex;
std::set<pid_t> g_children;

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Resolves a bare program name the way execvp would, before fork: the child may only call
// async-signal-safe functions.
std::expected<std::string, int> resolve_program(const std::filesystem::path& program) {
    const std::string s = program.string();
    if (s.empty()) return std::unexpected(ENOENT);
    if (s.find('/') != std::string::npos) return s;
    if (auto found = find_on_path(s)) return found->string();
    return std::unexpected(ENOENT);
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    auto path = get_env("PATH");
    if (!path) return std::nullopt;
    std::size_t start = 0;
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

void Process::finish() noexcept {
    out_.reset();
    err_.reset();
    if (pid_ > 0 && !waited_) wait();
}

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
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

namespace {

// NUL-terminated strings and the pointer array that execve takes, built before fork.
struct CStrings {
    std::vector<std::string> store;
    std::vector<char*> pointers;
    char** get() {
        pointers.clear();
        for (auto& s : store) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

CStrings argument_vector(const ProcessSpec& spec) {
    CStrings argv;
    argv.store.push_back(spec.program.string());
    argv.store.insert(argv.store.end(), spec.args.begin(), spec.args.end());
    return argv;
}

// The inherited environment with the caller's overrides in place of the entries they name.
CStrings child_environment(const ProcessSpec& spec) {
    CStrings env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string key(entry.substr(0, entry.find('=')));
        if (!spec.env_overrides.contains(key)) env.store.emplace_back(entry);
    }
    for (const auto& [k, v] : spec.env_overrides) env.store.push_back(k + "=" + v);
    return env;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec, so that concurrent spawns never leak each other's pipe ends.
std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child starts with besides the inherited descriptors. `status` carries the errno of
// a failed exec back; a successful exec closes it unwritten.
struct ChildFds {
    Pipe out, err, status;
    UniqueFd devnull;
};

std::expected<ChildFds, int> open_child_fds(const ProcessSpec& spec) {
    ChildFds fds;
    for (auto [wanted, pipe] : {std::pair{spec.capture_stdout, &fds.out}, std::pair{spec.capture_stderr, &fds.err},
                                std::pair{true, &fds.status}}) {
        if (!wanted) continue;
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        *pipe = std::move(*made);
    }
    if ((spec.discard_stderr && !spec.capture_stderr) || spec.null_stdin)
        fds.devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return fds;
}

// In the forked child: async-signal-safe calls only, and never returns.
[[noreturn]] void exec_child(const ProcessSpec& spec, const std::string& program, char** argv, char** envp,
                             const ChildFds& fds, pid_t parent) {
    if (spec.detached) {
        ::setsid();
        // Descriptors opened elsewhere without close-on-exec must not leak into it.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    } else {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Its own group: a terminal's Ctrl-C reaches only us, and we decide how the child ends.
        ::setpgid(0, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (fds.out.write) ::dup2(fds.out.write.get(), STDOUT_FILENO);
    if (fds.err.write) ::dup2(fds.err.write.get(), STDERR_FILENO);
    else if (spec.merge_stderr && fds.out.write) ::dup2(fds.out.write.get(), STDERR_FILENO);
    else if (fds.devnull && spec.discard_stderr) ::dup2(fds.devnull.get(), STDERR_FILENO);
    if (fds.devnull && spec.null_stdin) ::dup2(fds.devnull.get(), STDIN_FILENO);
    ::execve(program.c_str(), argv, envp);
    int err = errno;
    ssize_t ignored = ::write(fds.status.write.get(), &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// The errno of the child's failed exec, 0 once it has started the program.
int exec_error(UniqueFd status) {
    int child_err = 0;
    std::span<char> into(reinterpret_cast<char*>(&child_err), sizeof child_err);
    auto n = status.read_some(into);
    return n && *n == sizeof child_err ? child_err : 0;
}

}  // namespace

std::expected<Process, std::string> spawn(const ProcessSpec& spec) {
    auto program = resolve_program(spec.program);
    if (!program) return std::unexpected(error_text(program.error()));
    CStrings argv = argument_vector(spec);
    CStrings envp = child_environment(spec);
    auto fds = open_child_fds(spec);
    if (!fds) return std::unexpected(error_text(fds.error()));
    const pid_t parent = ::getpid();

    // Registered under the same lock as the fork, so that kill_all_children never misses it.
    std::unique_lock lock(g_children_mutex);
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(error_text(errno));
    if (pid == 0) exec_child(spec, *program, argv.get(), envp.get(), *fds, parent);
    if (!spec.detached) g_children.insert(pid);
    lock.unlock();

    // The child's ends are its own now; closing ours lets the reads below see the end.
    fds->out.write.reset();
    fds->err.write.reset();
    fds->status.write.reset();
    fds->devnull.reset();
    Process p;
    p.pid_ = pid;
    p.waited_ = spec.detached;
    if (int err = exec_error(std::move(fds->status.read))) {
        p.waited_ = false;  // reaped here, also when detached
        p.wait();
        return std::unexpected(error_text(err));
    }
    p.out_ = std::move(fds->out.read);
    p.err_ = std::move(fds->err.read);
    if (!spec.detached) {
        p.state_ = std::make_shared<ChildState>();
        p.state_->pid = pid;
        p.state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        p.state_->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    return p;
}

namespace {

// Waits until `fd` has something to read (or its end); false once `deadline` has passed first.
bool readable_before(const UniqueFd& fd, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// A program that closed its output but lingers is not waited for past the deadline either.
// Looks without reaping: the caller's wait() collects the status.
bool exits_before(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 10);
    }
}

}  // namespace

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
    std::string out;
    bool expired = false;
    {
        UniqueFd pipe = p->take_stdout();
        std::array<char, 8192> buf;
        for (;;) {
            if (limited && !readable_before(pipe, deadline)) {
                expired = true;
                break;
            }
            auto n = pipe.read_some(buf);
            if (!n || *n == 0) break;
            out.append(buf.data(), *n);
        }
    }
    if (!expired && limited) expired = !exits_before(p->pid(), deadline);
    if (expired) ::kill(p->pid(), SIGKILL);
    auto code = p->wait();
    if (!code || expired) return std::nullopt;
    return Captured{*code, std::move(out)};
}

void kill_all_children() {
    std::lock_guard lock(g_children_mutex);
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
}

}  // namespace vx::platform

namespace vx::platform {

std::vector<std::filesystem::path> installed_program_candidates(const std::string& name) {
    if (auto found = find_on_path(name)) return {*found};
    return {};
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::size_t> stderr_terminal_columns() {
    if (!::isatty(STDERR_FILENO)) return std::nullopt;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

namespace {
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The handler only wakes the waiter. A handler is needed beside the blocked mask because
// libraries may start threads before main (WebKit's JavaScriptCore does), and those take the
// signals too.
int g_stop_wake[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = ::write(g_stop_wake[1], &byte, 1);
    (void)ignored;
    errno = saved;
}
}  // namespace

namespace {
int g_job_wake[2] = {-1, -1};

extern "C" void on_job_signal(int sig) {
    const int saved = errno;
    const char byte = sig == SIGTSTP ? 's' : 'c';
    ssize_t ignored = ::write(g_job_wake[1], &byte, 1);
    (void)ignored;
    errno = saved;
}
}  // namespace

bool take_job_control() {
    if (g_job_wake[0] >= 0) return true;
    if (::pipe2(g_job_wake, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_job_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    // Ignored by whoever started us (a shell without job control): it stays ignored.
    if (::sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(SIGTSTP, &sa, nullptr);
    ::sigaction(SIGCONT, &sa, nullptr);
    return true;
}

JobSignal wait_for_job_signal() {
    if (g_job_wake[0] < 0) {  // take_job_control() was not called: nothing will ever come
        for (;;)
            ::pause();
    }
    for (;;) {
        char byte;
        if (::read(g_job_wake[0], &byte, 1) == 1) return byte == 's' ? JobSignal::stop : JobSignal::go_on;
    }
}

// SIGSTOP, not the default SIGTSTP: that is handled here, and the shell learns of the stop alike.
void stop_self() { ::kill(::getpid(), SIGSTOP); }

void take_stop_requests() {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (g_stop_wake[0] >= 0 || ::pipe2(g_stop_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    ::fcntl(g_stop_wake[0], F_SETFL, 0);  // the waiter blocks on the reading end
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction old{};
        // A signal ignored by whoever started us stays ignored (as for a job started with &).
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

void wait_for_stop_request() {
    if (g_stop_wake[0] < 0) {  // take_stop_requests() was not called: nothing will ever come
        for (;;) ::pause();
    }
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        // Waited for with poll, which a handler always interrupts: a read would be restarted
        // (SA_RESTART), and where the handler only runs once the call returns (under
        // ThreadSanitizer) it would wait for ever.
        pollfd wake{g_stop_wake[0], POLLIN, 0};
        if (::poll(&wake, 1, -1) != 1) continue;  // EINTR when the signal lands here
        char byte;
        if (::read(g_stop_wake[0], &byte, 1) == 1) return;
    }
}

}  // namespace vx::platform
