// The debug server: start, poll and stop, and the commands of the server
// itself.
//
// Model: the I/O thread accepts one connection at a time and hands its
// request line over through `s_dbg` (under io_mutex); the emulation thread
// runs the command in debug_server_poll, between guest instructions, so
// handlers see a consistent machine and need no locks. Every request gets a
// number and a reply is only sent for the request it belongs to: a request
// whose client gave up (busy reply) still runs, and its reply is dropped.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/fntrace.h"
#include "core/psx_abi.h"
#include "debug/crash_trace.h"
#include "debug/debug_files.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/starvation_ring.h"
#include "overlay/dirty_ram_interp.h"
#include "platform/socket.h"

uint32_t g_debug_current_func_addr = 0;
uint64_t s_frame_count = 0;
uint32_t g_debug_last_store_pc = 0;

namespace {

constexpr int kListenBacklog = 16;
constexpr int kBusyWaitMs = 30000;
// How long "quit" waits for its reply to leave before the process ends; the
// send itself gives up well before.
constexpr int kQuitSendWaitMs = 20000;

// The request being run; handlers get a pointer to it.
char s_poll_line[kDebugRequestSize];

void finish_quit() {
  s_dbg.quit_pending = 0;
  SDL_LockMutex(s_dbg.io_mutex);
  const auto start = std::chrono::steady_clock::now();
  // Nobody waits for the reply when the client already got the busy reply.
  while ((s_dbg.io_state == kIoSending || (s_dbg.io_state == kIoReady && s_dbg.waiting_seq == s_dbg.reply_seq)) &&
         s_dbg.io_running.load()) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (waited >= kQuitSendWaitMs) break;
    SDL_CondWaitTimeout(s_dbg.io_resp_cv, s_dbg.io_mutex, 100);
  }
  SDL_UnlockMutex(s_dbg.io_mutex);
  debug_server_shutdown();
  (s_dbg.exit_process != nullptr ? s_dbg.exit_process : std::exit)(0);
}

void destroy_sync() {
  if (s_dbg.io_req_cv != nullptr) SDL_DestroyCond(s_dbg.io_req_cv);
  if (s_dbg.io_resp_cv != nullptr) SDL_DestroyCond(s_dbg.io_resp_cv);
  if (s_dbg.io_mutex != nullptr) SDL_DestroyMutex(s_dbg.io_mutex);
  s_dbg.io_req_cv = nullptr;
  s_dbg.io_resp_cv = nullptr;
  s_dbg.io_mutex = nullptr;
}

}  // namespace

DebugServerState s_dbg;

int debug_server_init(int port) {
  // One server per process: a second start would leave the first one's
  // thread running without a way to stop it.
  if (s_dbg.io_mutex != nullptr || s_dbg.listen_fd >= 0) return -1;
  if (port > 0) s_dbg.port = port;
  debug_files_set_folder_to_cwd();
  debug_access_record_start();
  debug_read_watch_start();

  s_dbg.listen_fd = socket_listen_loopback(static_cast<uint16_t>(s_dbg.port), kListenBacklog);
  if (s_dbg.listen_fd < 0) return -1;

  phase_sampler_start();

  s_dbg.io_mutex = SDL_CreateMutex();
  s_dbg.io_req_cv = SDL_CreateCond();
  s_dbg.io_resp_cv = SDL_CreateCond();
  const bool ready = s_dbg.io_mutex != nullptr && s_dbg.io_req_cv != nullptr && s_dbg.io_resp_cv != nullptr &&
                     debug_reply_alloc();
  if (ready) {
    s_dbg.io_state = kIoIdle;
    s_dbg.io_running = 1;
    s_dbg.io_thread = SDL_CreateThread(debug_io_thread_main, "psx-dbg-io", nullptr);
    if (s_dbg.io_thread == nullptr) s_dbg.io_running = 0;
  }

  debug_frame_history_start();
  debug_wtrace_start();
  debug_wtrace_more_start();
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
  debug_fn_trace_start();
  debug_call_focus_start();
  debug_evcb_start();
  debug_mmio_trace_start();
  debug_gp1_trace_start();
  debug_rtrace_start();

  if (s_dbg.io_running.load() == 0) {
    destroy_sync();
    socket_close(s_dbg.listen_fd);
    s_dbg.listen_fd = -1;
    return -1;
  }
  return 0;
}

void debug_server_poll() {
  starvation_watchdog_heartbeat();
  if (s_dbg.io_mutex == nullptr || debug_reply_in_command()) return;

  SDL_LockMutex(s_dbg.io_mutex);
  if (s_dbg.io_state != kIoPending) {
    SDL_UnlockMutex(s_dbg.io_mutex);
    return;
  }
  std::memcpy(s_poll_line, s_dbg.request, sizeof s_poll_line);
  s_poll_line[kDebugRequestSize - 1] = '\0';
  const uint64_t seq = s_dbg.request_seq;
  SDL_UnlockMutex(s_dbg.io_mutex);

  debug_reply_begin();
  int id = 0;
  if (s_poll_line[0] != '\0') {
    char name[64];
    debug_request_command_name(s_poll_line, name);
    id = json_get_int(s_poll_line, "id", 0);
    const DebugCommand* command = debug_server_find_command(name);
    if (command != nullptr) {
      ls_suppress_begin();
      command->handler(id, s_poll_line);
      ls_suppress_end();
    } else {
      debug_server_reply_unknown(id);
    }
  }
  debug_reply_end(id);

  SDL_LockMutex(s_dbg.io_mutex);
  if (s_dbg.io_state == kIoPending && s_dbg.request_seq == seq) {
    s_dbg.io_state = kIoReady;
    s_dbg.reply_seq = seq;
    SDL_CondBroadcast(s_dbg.io_resp_cv);
  }
  SDL_UnlockMutex(s_dbg.io_mutex);

  if (s_dbg.quit_pending != 0) finish_quit();
}

void debug_server_shutdown() {
  if (s_dbg.io_mutex == nullptr) return;
  s_dbg.io_running = 0;
  SDL_LockMutex(s_dbg.io_mutex);
  SDL_CondBroadcast(s_dbg.io_resp_cv);
  SDL_UnlockMutex(s_dbg.io_mutex);
  // The I/O thread notices within one of its short waits; it never blocks on
  // a client, so this join is bounded.
  if (s_dbg.io_thread != nullptr) SDL_WaitThread(s_dbg.io_thread, nullptr);
  s_dbg.io_thread = nullptr;
  socket_close(s_dbg.listen_fd);
  s_dbg.listen_fd = -1;
  destroy_sync();
  s_dbg.io_state = kIoIdle;
  s_dbg.quit_pending = 0;
}

uint64_t debug_server_get_tcp_stall_ms() { return s_dbg.tcp_send_stall_ms.load(std::memory_order_relaxed); }
uint64_t debug_server_get_tcp_drops() { return 0; }

void debug_server_set_busy_wait_ms(int ms) { s_dbg.busy_wait_ms = ms > 0 ? ms : kBusyWaitMs; }
void debug_server_set_exit(void (*exit_process)(int code)) { s_dbg.exit_process = exit_process; }
bool debug_server_running() { return s_dbg.io_running.load() != 0; }

// ---- Commands of the server itself

void handle_ping(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%u}",
                        id, static_cast<unsigned long long>(s_frame_count),
                        static_cast<unsigned long long>(crash_trace_unknown_seq_get()),
                        crash_trace_unknown_unique_count());
}

// The reply goes out first; the poll that ran this stops the server and ends
// the process once the I/O thread has sent it.
void handle_quit(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
  psx_crash_trace_set_exit_origin("tcp_quit");
  s_dbg.quit_pending = 1;
}

void handle_synth_recurse(int, const char*) {}
