/*
 * Starts a child program with a chosen argument list and environment, collects its two output
 * streams and returns them with its status. All strings and descriptors are prepared before the
 * fork. The parent then polls both streams in one loop, where drain appends what arrives and marks
 * a stream as ended, and where the optional signal is sent. The child is reaped last, once its
 * streams are closed. A failure to create a pipe or pty returns a default Outcome, with status -1.
 */
#include "run_voxtrell.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vx::test {

namespace {
constexpr auto kLimit = std::chrono::seconds(120);

// Makes one read of at most 4096 bytes, which can block, so poll has to report the descriptor
// first.
void drain(int fd, std::string& into, bool& open) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;  // a pty's master reads EIO at the end
}
}  // namespace

Outcome run_voxtrell(const RunSpec& spec) {
    int out[2], err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    if (spec.err_to == ErrTo::pipe) {
        if (::pipe2(err, O_CLOEXEC) != 0) return {};
    } else {
        winsize ws{};
        ws.ws_col = 100;
        ws.ws_row = 30;
        if (::openpty(&err[0], &err[1], nullptr, nullptr, &ws) != 0) return {};
        ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
    }
    std::vector<std::string> argv_s = {spec.exe};
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
    // These pointers refer into argv_s and env_s, which must not change from here until the exec.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome r;
    bool out_open = true, err_open = true, signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips a negative descriptor, so an ended stream is not reported again. The 200 ms
        // timeout keeps the deadline and signal_if checked while the child is silent.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
        if (fds[0].revents) drain(out[0], r.out, out_open);
        if (fds[1].revents) drain(err[0], r.err, err_open);
        if (spec.signal_after_text && !signalled &&
            ((!spec.signal_when.empty() && r.err.find(spec.signal_when) != std::string::npos) ||
             (spec.signal_if && spec.signal_if(r)))) {
            ::kill(pid, *spec.signal_after_text);
            signalled = true;
            if (spec.after_signal) spec.after_signal(pid);
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 137; a failed exec gives 127.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace vx::test
