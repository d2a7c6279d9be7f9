// Shared pieces of the debug server's units: the command table, request
// framing, the reply buffer and the hand-over state between the I/O thread
// and the emulation thread.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Command table

using DebugHandler = void (*)(int id, const char* line);
struct DebugCommand {
  const char* name;  // null in the row that ends the table
  DebugHandler handler;
};
inline constexpr size_t kDebugCommandCount = 273;
// The table in lookup order, ended by a row whose name is null.
const DebugCommand* debug_server_commands();
// The first row whose name equals `name` exactly; null when none.
const DebugCommand* debug_server_find_command(const char* name);

// ---- Requests

// A request holds at most this many bytes and a terminating zero.
inline constexpr size_t kDebugRequestSize = 8192;
// Takes one request from the `held` bytes received so far: true when a line
// feed arrived or the request is full, with the line (without its line feed
// and a carriage return before it) in `line`; false when more bytes are needed.
bool debug_request_frame(const char* data, size_t held, char (&line)[kDebugRequestSize]);
// The command a request names: the "cmd" member, or the bare line's first 63
// characters without trailing carriage returns and blanks.
void debug_request_command_name(const char* line, char (&name)[64]);
// True for a request that the I/O thread answers itself ("cmd" is "ping").
bool debug_request_is_fast_ping(const char* line);
inline constexpr char kDebugFastPingReply[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
inline constexpr char kDebugBusyReply[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

// ---- Reply buffer (emulation thread, while a command runs)

// Reply lines never make the buffer larger than this.
inline constexpr size_t kDebugReplyMax = 67108864;
// Allocates the buffer once (65,536 bytes); false when that fails.
bool debug_reply_alloc();
// Empties the reply and accepts lines until debug_reply_end.
void debug_reply_begin();
// Stops accepting lines; a reply that lost lines for want of room ends with
// an error line for `id`.
void debug_reply_end(int id);
bool debug_reply_in_command();
const char* debug_reply_data();
size_t debug_reply_size();
// Appends printf output to a reply being built in `buffer` at *pos, never
// past `size` (a cut text keeps its terminating zero).
void debug_put(char* buffer, size_t size, size_t* pos, const char* format, ...) __attribute__((format(printf, 4, 5)));

// ---- Hand-over between the I/O thread and the emulation thread

enum DebugIoState : int {
  kIoIdle = 0,
  kIoPending = 1,  // a request waits in `request` (or runs)
  kIoReady = 2,    // its reply is in the reply buffer
  kIoSending = 3,  // the I/O thread sends the reply, unlocked
};

struct DebugServerState {
  int port = 4531;
  int listen_fd = -1;
  std::atomic<int> io_running;
  SDL_Thread* io_thread;
  SDL_mutex* io_mutex;  // null while the server is stopped
  SDL_cond* io_req_cv;
  SDL_cond* io_resp_cv;
  // Guarded by io_mutex.
  char request[kDebugRequestSize];
  int io_state;
  uint64_t request_seq;  // number of the request in `request`
  uint64_t reply_seq;    // number of the request whose reply is ready
  uint64_t next_seq;
  uint64_t waiting_seq;  // number of the request a client still waits for; 0 none
  // internal
  std::atomic<uint64_t> tcp_send_stall_ms;
  std::atomic<int> busy_wait_ms = 30000;  // how long a client waits for the emulation thread
  std::atomic<int> client_open;           // 1 while the I/O thread holds a client connection
  int quit_pending;
  void (*exit_process)(int code);
};
extern DebugServerState s_dbg;

// The I/O thread's body ("psx-dbg-io").
int debug_io_thread_main(void* unused);

// ---- Tests

// How long the I/O thread waits for a reply before the busy reply (30,000 ms).
void debug_server_set_busy_wait_ms(int ms);
// Replaces the process exit that "quit" ends with (null: std::exit).
void debug_server_set_exit(void (*exit_process)(int code));
// True while the I/O thread runs.
bool debug_server_running();

// ---- Set-up of the command families, called by debug_server_init in order

// Arms the one-frame access record from "PSX_RECORD_FRAME".
void debug_access_record_start();
// Arms the RAM read watch from "PSX_READ_WATCH".
void debug_read_watch_start();
// Starts the execution-phase sampler thread; later calls do nothing.
void phase_sampler_start();
// Each allocates its rings where not yet allocated and resets their counters
// and settings.
void debug_frame_history_start();  // frame history; snapshot addresses cleared
void debug_wtrace_start();         // main write trace with its preset ranges
void debug_wtrace_more_start();    // boot, all-write and transition write traces
void debug_fn_trace_start();       // function entry and exit rings, "PSX_FN_FILTER"
void debug_call_focus_start();
void debug_evcb_start();
void debug_mmio_trace_start();
void debug_gp1_trace_start();
void debug_rtrace_start();  // register read trace with its two ranges; watchpoints cleared

// ---- Arguments and guards shared by the memory commands

// The hex-text member `key` (at most 31 characters, optional "0x"): false
// when absent; text that is not hex reads as 0.
bool debug_hex_arg(const char* line, const char* key, uint32_t* out);
// True when a bus read at `addr` changes no device state: RAM, scratchpad,
// BIOS ROM, open bus and the registers no device owns (I_STAT, I_MASK, memory
// control, cache control).
bool debug_read_is_passive(uint32_t addr);
bool debug_range_is_passive(uint32_t addr, uint32_t len);
// The "frame_lo"/"frame_hi" filter of the ring dumps: a negative bound is no
// bound; frames compare signed.
inline bool debug_frame_in_bounds(uint32_t frame, int lo, int hi) {
  const int64_t f = static_cast<int32_t>(frame);
  return (lo < 0 || f >= lo) && (hi < 0 || f <= hi);
}

// ---- Cycle watch

// True while the cycle watch records; the dispatcher hook tests it first.
extern bool g_cyc_watch_armed;
// Notes the dirty-RAM dispatcher reaching `addr` (run by the dispatch hook
// while the watch is armed).
void debug_cyc_watch_capture(uint32_t addr);
// Tests: disarms the watch and puts its settings and hits back to start.
void debug_cyc_watch_reset();

// ---- Display ring

// Keeps frame f's displayed picture and video memory ("PSX_DISPLAY_RING",
// read once, switches it off when it begins with '0').
void debug_display_ring_record(uint64_t f);

// ---- Freeze dump sections

// The last min(limit, 36,000) recorded frames as compact objects separated
// by commas (no brackets); nothing before the server has started.
void debug_frame_history_json(FILE* file, uint32_t limit);
// The last min(limit, held) records of each trace ring, oldest first, as
// compact objects separated by commas (no brackets); a slot holding another
// sequence is left out; nothing before the ring exists.
void debug_wtrace_all_json(FILE* file, uint32_t limit);
void debug_wtrace_json(FILE* file, uint32_t limit);
void debug_thread_trace_json(FILE* file, uint32_t limit);
void debug_restore_trace_json(FILE* file, uint32_t limit);
// The last min(limit, total) interpreter block-log records, oldest first, as
// compact objects separated by commas (no brackets).
void debug_dirty_block_json(FILE* file, uint32_t limit);
