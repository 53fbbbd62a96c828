/*
 * Implements the same loopback calls on Winsock. The two functions that create sockets start the
 * library first; the others work on a socket that already exists. INVALID_SOCKET has all bits set
 * and becomes -1 when cast, which equals kNoSocket. Unlike the POSIX side, the listener is closed
 * in stop_listening, and close_listener has nothing left to do.
 */
#include "support/loopback_socket.hpp"

#include <mutex>

#include <winsock2.h>

namespace vx::test {

namespace {
// call_once makes concurrent first callers wait until WSAStartup has finished, and later calls
// cost almost nothing.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}
}  // namespace

Socket listen_loopback(std::uint16_t& port, int backlog) {
    start_winsock();
    // The flag keeps child processes from inheriting the socket and holding the port open.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNoSocket;
    // The port stays ours alone, as a loopback test server's should.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof addr;
    // The order matters: the chosen port is known only after bind, and getsockname writes it over
    // the 0 in `addr`.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::closesocket(s);
        return kNoSocket;
    }
    port = ntohs(addr.sin_port);
    return static_cast<Socket>(s);
}

Socket connect_without_waiting(std::uint16_t port) {
    start_winsock();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNoSocket;
    // Makes connect return before the handshake ends; its usual "would block" error is expected
    // and ignored.
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return static_cast<Socket>(s);
}

Socket accept_connection(Socket listener) {
    for (;;) {
        SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) return static_cast<Socket>(s);
        // A reset means that a queued client left before it was accepted, so the loop tries the
        // next. Closing the listener gives another error and ends it.
        if (::WSAGetLastError() != WSAECONNRESET) return kNoSocket;
    }
}

long receive_some(Socket s, char* buf, std::size_t n) {
    // Winsock takes an int length, so large requests are capped at 1 GiB; the caller simply gets a
    // shorter read.
    return ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(n > 0x40000000 ? 0x40000000 : n), 0);
}

bool send_all(Socket s, const char* data, std::size_t n) {
    while (n > 0) {
        int k = ::send(static_cast<SOCKET>(s), data, static_cast<int>(n > 0x40000000 ? 0x40000000 : n), 0);
        if (k <= 0) return false;
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void shutdown_both(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void shutdown_sending(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }
void close_socket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }
// Only closing wakes a thread blocked in accept; shutdown does not here.
void stop_listening(Socket listener) { close_socket(listener); }
// Empty on purpose: the handle is already closed, and closing it again could hit a new socket with
// the same value.
void close_listener(Socket) {}

}  // namespace vx::test
