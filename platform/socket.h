// TCP on the loopback address: the few socket operations the debug server
// needs. Handles are plain descriptors; -1 means none. Every wait is bounded
// by the caller's time-out, so no call blocks on a silent peer.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of the bounded waits besides a byte count.
inline constexpr int64_t kSocketClosed = 0;     // the peer closed the connection
inline constexpr int64_t kSocketError = -1;     // the connection failed
inline constexpr int64_t kSocketTimedOut = -2;  // nothing happened within the time-out

// A listening TCP socket bound to 127.0.0.1:port (0: any free port) with
// SO_REUSEADDR; -1 when it cannot be created or bound.
int socket_listen_loopback(uint16_t port, int backlog);
// The local port a socket is bound to; 0 when unknown.
uint16_t socket_local_port(int fd);
// Waits up to timeout_ms for a connection: its descriptor, or kSocketTimedOut
// or kSocketError.
int socket_accept_wait(int listen_fd, int timeout_ms);
// Receives at most `size` bytes, waiting up to timeout_ms for any: the count,
// kSocketClosed, kSocketError or kSocketTimedOut.
int64_t socket_recv_wait(int fd, void* data, size_t size, int timeout_ms);
// Sends at most `size` bytes, waiting up to timeout_ms for room: the count
// sent, kSocketError or kSocketTimedOut. Never raises SIGPIPE.
int64_t socket_send_wait(int fd, const void* data, size_t size, int timeout_ms);
// Closes the descriptor (nothing for -1).
void socket_close(int fd);
