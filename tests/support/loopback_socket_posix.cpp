/*
 * Implements the loopback calls on POSIX descriptors, whose -1 for failure matches kNoSocket.
 * Calls interrupted by a signal are retried here, so callers see only real results. Stopping a
 * listener takes two steps: the shutdown wakes accept, and the descriptor stays reserved until
 * close_listener.
 */
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx::test {

Socket listen_loopback(std::uint16_t& port, int backlog) {
    // Close-on-exec keeps the socket out of programs started meanwhile, which could otherwise hold
    // the port open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSocket;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free one; getsockname below reads back which it was. `port` is
    // written only on success.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

Socket connect_without_waiting(std::uint16_t port) {
    // Non-blocking, so connect returns while the handshake is still pending. Its result is
    // dropped: kNoSocket here means only that no socket could be made.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return kNoSocket;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

Socket accept_connection(Socket listener) {
    for (;;) {
        int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // A client that gave up while queued is no reason to stop accepting; other errors,
        // including the one after shutdown, end the loop.
        if (errno != EINTR && errno != ECONNABORTED) return kNoSocket;
    }
}

long receive_some(Socket s, char* buf, std::size_t n) {
    for (;;) {
        ssize_t k = ::recv(static_cast<int>(s), buf, n, 0);
        if (k < 0 && errno == EINTR) continue;
        return static_cast<long>(k);
    }
}

bool send_all(Socket s, const char* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // process. send may take only part of the data, hence the loop.
        ssize_t k = ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void shutdown_both(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
void shutdown_sending(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }
void close_socket(Socket s) { ::close(static_cast<int>(s)); }
void stop_listening(Socket listener) { shutdown_both(listener); }
void close_listener(Socket listener) { close_socket(listener); }

}  // namespace vx::test
