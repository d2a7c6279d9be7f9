/*
 * Small blocking TCP client for tests that talk to a debug server on the same machine. A request
 * gets a newline and goes through an exchange, which connects, sends everything, collects the
 * reply until the peer closes or time runs out, and closes the socket. Failures to connect or send
 * come back as text in place of the reply, so a test's comparison shows them.
 */
#include "tests/support/debug_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vtest {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released before the return, not held for the caller; 0 means failure.
uint16_t debug_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// The caller owns the returned descriptor and must close it; -1 means failure.
int debug_connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool debug_send(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string debug_read_to_eof(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  char buffer[65536];
  for (;;) {
    // The deadline covers the whole reply, so a peer that trickles bytes cannot extend it. On a
    // timeout the bytes read so far are returned.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string debug_exchange(uint16_t port, std::string_view bytes, int timeout_ms) {
  const int fd = debug_connect(port);
  if (fd < 0) return "(no connection)";
  std::string reply = debug_send(fd, bytes) ? debug_read_to_eof(fd, timeout_ms) : "(send failed)";
  close(fd);
  return reply;
}

std::string debug_request(uint16_t port, std::string_view line, int timeout_ms) {
  std::string bytes(line);
  bytes += '\n';
  return debug_exchange(port, bytes, timeout_ms);
}

}  // namespace vtest
