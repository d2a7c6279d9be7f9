// The I/O thread "psx-dbg-io": accepts one connection at a time, reads its
// request line, answers the fast ping itself, hands everything else to the
// emulation thread and sends the reply back. Every wait is cut into short
// slices so a stopping server never waits on a client, and no client can
// hold the thread longer than its time-outs.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "debug/debug_server_internal.h"
#include "debug/starvation_ring.h"
#include "platform/socket.h"

namespace {

constexpr int kSliceMs = 100;
constexpr int kReceiveTimeoutMs = 5000;
constexpr int kSendStallMs = 2000;   // without progress
constexpr int kSendTotalMs = 15000;  // for the whole reply
constexpr size_t kSendPiece = 1048576;
constexpr int kCondSliceMs = 1000;

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool running() { return s_dbg.io_running.load() != 0; }

// Only the I/O thread touches these.
char s_receive[kDebugRequestSize];
char s_line[kDebugRequestSize];

// Reads until a request is framed; false when the client closed, failed,
// stayed silent too long or the server stops.
bool receive_request(int fd) {
  const Clock::time_point start = Clock::now();
  size_t held = 0;
  while (!debug_request_frame(s_receive, held, s_line)) {
    const int64_t left = kReceiveTimeoutMs - elapsed_ms(start);
    if (left <= 0 || !running()) return false;
    const int64_t n = socket_recv_wait(fd, s_receive + held, kDebugRequestSize - 1 - held,
                                       static_cast<int>(std::min<int64_t>(left, kSliceMs)));
    if (n == kSocketTimedOut) continue;
    if (n <= 0) return false;
    held += static_cast<size_t>(n);
  }
  return true;
}

// Sends in pieces, refreshing the starvation heartbeat after each; gives up
// after 2 s without progress, 15 s in all, or when the server stops.
void send_all(int fd, const char* data, size_t size) {
  const Clock::time_point start = Clock::now();
  Clock::time_point progress = start;
  size_t sent = 0;
  while (sent < size && running() && elapsed_ms(start) <= kSendTotalMs && elapsed_ms(progress) < kSendStallMs) {
    const int64_t n = socket_send_wait(fd, data + sent, std::min(kSendPiece, size - sent), kSliceMs);
    if (n == kSocketTimedOut) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    progress = Clock::now();
    starvation_watchdog_heartbeat();
  }
  s_dbg.tcp_send_stall_ms.fetch_add(static_cast<uint64_t>(elapsed_ms(start)), std::memory_order_relaxed);
}

void send_text(int fd, const char* text) { send_all(fd, text, std::strlen(text)); }

// Waits on the reply condition until `done` holds, the wait budget is spent
// or the server stops. Called and returns with io_mutex held.
template <typename Done>
void wait_locked(Clock::time_point start, Done done) {
  while (!done() && running()) {
    const int64_t left = s_dbg.busy_wait_ms - elapsed_ms(start);
    if (left <= 0) return;
    SDL_CondWaitTimeout(s_dbg.io_resp_cv, s_dbg.io_mutex,
                        static_cast<Uint32>(std::min<int64_t>(left, kCondSliceMs)));
  }
}

void serve(int fd) {
  if (!receive_request(fd)) return;
  if (debug_request_is_fast_ping(s_line)) {
    send_text(fd, kDebugFastPingReply);
    return;
  }
  const Clock::time_point start = Clock::now();
  SDL_LockMutex(s_dbg.io_mutex);
  // An earlier request whose client got the busy reply may still be pending
  // or running; its reply, once ready, belongs to nobody.
  wait_locked(start, [] {
    if (s_dbg.io_state == kIoReady) s_dbg.io_state = kIoIdle;
    return s_dbg.io_state == kIoIdle;
  });
  if (s_dbg.io_state != kIoIdle || !running()) {
    SDL_UnlockMutex(s_dbg.io_mutex);
    if (running()) send_text(fd, kDebugBusyReply);
    return;
  }
  std::memcpy(s_dbg.request, s_line, sizeof s_dbg.request);
  const uint64_t seq = ++s_dbg.next_seq;
  s_dbg.request_seq = seq;
  s_dbg.io_state = kIoPending;
  s_dbg.waiting_seq = seq;
  SDL_CondSignal(s_dbg.io_req_cv);
  wait_locked(start, [seq] { return s_dbg.io_state == kIoReady && s_dbg.reply_seq == seq; });
  if (s_dbg.io_state == kIoReady && s_dbg.reply_seq == seq) {
    // The emulation thread leaves the buffer alone until the next request,
    // so it is sent without the lock and polls go on meanwhile.
    s_dbg.io_state = kIoSending;
    SDL_UnlockMutex(s_dbg.io_mutex);
    if (debug_reply_size() > 0) send_all(fd, debug_reply_data(), debug_reply_size());
    SDL_LockMutex(s_dbg.io_mutex);
    s_dbg.io_state = kIoIdle;
    s_dbg.waiting_seq = 0;
    SDL_CondBroadcast(s_dbg.io_resp_cv);
    SDL_UnlockMutex(s_dbg.io_mutex);
    return;
  }
  // The request stays pending and runs at a later poll.
  s_dbg.waiting_seq = 0;
  SDL_UnlockMutex(s_dbg.io_mutex);
  if (running()) send_text(fd, kDebugBusyReply);
}

}  // namespace

int debug_io_thread_main(void*) {
  while (running()) {
    const int fd = socket_accept_wait(s_dbg.listen_fd, kSliceMs);
    if (fd == kSocketTimedOut) continue;
    if (fd < 0) {
      if (running()) SDL_Delay(5);
      continue;
    }
    s_dbg.client_open.store(1, std::memory_order_relaxed);
    serve(fd);
    socket_close(fd);
    s_dbg.client_open.store(0, std::memory_order_relaxed);
  }
  return 0;
}
