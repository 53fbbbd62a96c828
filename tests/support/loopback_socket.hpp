#pragma once
// The few socket calls the loopback test server makes, over the system's own socket API.
#include <cstddef>
#include <cstdint>

namespace vx::test {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket on 127.0.0.1 with a port the system chose; kNoSocket on failure.
Socket listen_loopback(std::uint16_t& port, int backlog = 64);
// A connection attempt to 127.0.0.1:port that is not waited for; kNoSocket on failure.
Socket connect_without_waiting(std::uint16_t port);
// The next connection; kNoSocket once the listening socket has been shut down.
Socket accept_connection(Socket listener);
// Bytes received (0 at the end of the stream, negative on an error).
long receive_some(Socket s, char* buf, std::size_t n);
// Sends everything; false once the peer has gone.
bool send_all(Socket s, const char* data, std::size_t n);
void shutdown_both(Socket s);
// Wakes the thread waiting in accept_connection; close_listener then releases the socket.
void stop_listening(Socket listener);
void close_listener(Socket listener);
void shutdown_sending(Socket s);
void close_socket(Socket s);

}  // namespace vx::test
