/*
 * Provides loopback TCP in which accepting, receiving and sending first poll for readiness and
 * then try the operation. Results share one number space: counts and descriptors are not negative,
 * while errors and time-outs are, so callers test the sign first. Receiving and sending may handle
 * fewer bytes than asked, which leaves looping to the caller.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  // Port and address go in network byte order, hence htons and htonl.
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits for `events` on fd: 1 ready, 0 timed out, -1 failed.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Readiness includes POLLERR and POLLHUP, which poll reports unasked; the call that follows
    // then finds out what happened.
    return n > 0 ? 1 : 0;
  }
}

}  // namespace

int socket_listen_loopback(uint16_t port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback_address(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives the port the system picked after listening on port 0.
uint16_t socket_local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int socket_accept_wait(int listen_fd, int timeout_ms) {
  const int ready = wait_for(listen_fd, POLLIN, timeout_ms);
  if (ready == 0) return static_cast<int>(kSocketTimedOut);
  if (ready < 0) return static_cast<int>(kSocketError);
  // Close-on-exec keeps child programs from inheriting the connection and holding it open after
  // this process closes it.
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) return fd;
  // The connection went away between the wait and the accept.
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
             ? static_cast<int>(kSocketTimedOut)
             : static_cast<int>(kSocketError);
}

int64_t socket_recv_wait(int fd, void* data, size_t size, int timeout_ms) {
  const int ready = wait_for(fd, POLLIN, timeout_ms);
  if (ready == 0) return kSocketTimedOut;
  if (ready < 0) return kSocketError;
  for (;;) {
    // Readiness can be gone by now, so MSG_DONTWAIT turns a would-be block into a time-out.
    const ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kSocketTimedOut : kSocketError;
  }
}

int64_t socket_send_wait(int fd, const void* data, size_t size, int timeout_ms) {
  const int ready = wait_for(fd, POLLOUT, timeout_ms);
  if (ready == 0) return kSocketTimedOut;
  if (ready < 0) return kSocketError;
  for (;;) {
    const ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // May be a partial count: if 4,096 of 10,000 bytes went out, the caller continues from offset
    // 4,096.
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kSocketTimedOut;
    // A count of 0 also lands here, so `size` must be above zero.
    return kSocketError;
  }
}

void socket_close(int fd) {
  if (fd >= 0) close(fd);
}
