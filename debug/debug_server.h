// The debug server and the diagnostic hooks the machine calls into it. The
// server itself is never started in this system; its hooks are still called.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;

// Key of the generated function last entered from the BIOS table.
extern uint32_t g_debug_current_func_addr;
// The one CPUState, registered by start-up; null until then.
extern CPUState* debug_cpu_ptr;
// Count of presented frames; diagnostic rings stamp records with its low word.
extern uint64_t s_frame_count;
// Non-zero while the RAM read watch is armed.
extern int32_t g_ram_read_watch_active;

// ---- Hooks called by the bus

// Bits of the store hooks that must see every guest RAM store; while it is 0
// the inline store paths of generated code skip them.
inline constexpr int32_t kStoreWatchParity = 1;
inline constexpr int32_t kStoreWatchCardData = 2;
extern int32_t g_debug_store_watch;

// A RAM word read (offset = address & 0x1FFFFF) while the read watch is armed.
void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value);
// An I/O port read, value cut to the access width in bytes.
void debug_server_trace_mmio_read(uint32_t address, uint32_t value, uint32_t width);
// 1 while debug_server_trace_mmio_read records (its frame is the current one;
// only a vertical blank's service or a debug request changes that).
int debug_server_mmio_reads_recorded();
// Hooks with a fixed place in their callers and nothing to record in this
// system: empty inline bodies, so the calls cost nothing.
inline void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
inline void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}

// ---- Polls and hooks of the machine core (empty while the server is not started)

// Serves one pending debug request; returns at once when the server is not started.
void debug_server_poll();
// An exception handler's run ended by an escape (kind, pc, code): empty.
inline void debug_server_log_restore_event(uint32_t, uint32_t, uint32_t) {}
// A BIOS thread step (kind as the run loop numbers them) with three values: empty.
inline void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
// A serial-port register write (register, value, size): empty.
inline void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}
// The dirty-RAM dispatcher after a dirty break fired: empty.
inline void debug_server_wait_if_paused() {}
// Hooks nothing calls: empty.
inline void debug_server_cyc_observe() {}
inline void debug_server_log_call_entry_cpu() {}

// ---- Hooks called by the dispatcher

// BIOS-table functions run.
extern uint64_t g_dispatch_static_hits;
// A BIOS-table key about to run: empty.
inline void debug_server_trace_dispatch(uint32_t) {}
// At each interpreter entry (the address as dispatched): the cycle watch's
// capture, then the one-shot dirty break; 1 when the break fired.
int debug_server_dirty_break_maybe_pause(uint32_t address, CPUState* ctx);
// Tests: the dirty break disarmed, its count and capture cleared.
void debug_dirty_break_reset();

// ---- Hooks called by generated code

// Entry probe of a generated function with its key; the result is ignored.
int debug_server_log_call_entry(uint32_t key);
// Keys of the most recently entered generated functions; entry n went to
// index n & 63 and g_psx_recent_fn_i counts the entries ever made.
inline constexpr uint32_t kRecentFnSize = 64;
extern uint32_t g_psx_recent_fn[kRecentFnSize];
extern uint32_t g_psx_recent_fn_i;
// Key of the function whose entry tripped a stack guard; 0 until then.
extern uint32_t g_psx_recursion_func;
// The per-frame entry profile as JSON; returns its length.
int ce_profile_json(char* buffer, int size);
// What a stack guard found when it tripped (all 0 until then): frame, KiB
// in use, stack base, lowest address of the reservation, stack position.
extern uint32_t g_ce_trip_frame;
extern uint32_t g_ce_trip_kb;
extern uint64_t g_ce_trip_base;
extern uint64_t g_ce_trip_dealloc;
extern uint64_t g_ce_trip_sp;
// Guest ra (r31) and sp (r29) of the registered CPU record; 0 without one.
uint32_t debug_guest_ra();
uint32_t debug_guest_sp();
// Name of a BIOS-thread event kind ("unknown" for codes without one).
const char* thread_kind_name(uint32_t kind);
// Tests: the probe's ring, profile, guard switch and trip record back to
// their start.
void debug_probe_reset();
// Tests: frame records written to the profile ring so far.
uint64_t debug_probe_ce_seq();

// ---- Frame history

// Records the machine at a frame boundary under the number s_frame_count
// holds; the frame loop advances that count itself, after the call. Does
// nothing until the server has started and a CPU is registered.
void debug_server_record_frame();
// Per-frame fingerprint accumulators that other code may fold events into;
// the four hashes start at kFingerprintStart, the counts at 0.
inline constexpr uint64_t kFingerprintStart = 0xCBF29CE484222325ull;
extern uint64_t g_fp_wr_hash;
extern uint64_t g_fp_pc_hash;
extern uint64_t g_fp_mmio_hash;
extern uint64_t g_fp_sp_hash;
extern uint64_t g_fp_write_count;
extern uint64_t g_fp_mmio_count;
extern uint64_t g_fp_sp_count;
// Tests: frees the history and clears the fingerprint ring and snapshots.
void debug_frame_history_reset();
// Tests: frees the display ring; the switch is read again at the next frame.
void debug_display_ring_reset();
// Tests: marks a recorded frame's verification result.
void debug_frame_history_set_verify(uint64_t frame, int32_t verify_pass, int32_t diff_count);

// ---- One-frame access record

enum AccessRecordKind : uint8_t {
  kAccessRamWrite = 0,
  kAccessScratchpadWrite = 1,
  kAccessMmioWrite = 2,
  kAccessMmioRead = 3,
  kAccessRamRead = 4,
};
// Appends one access while the armed frame runs (s_frame_count equals it);
// past 400,000 entries the access is only counted as an overflow.
void debug_access_record_append(AccessRecordKind kind, uint32_t addr, uint32_t val, uint32_t pc, uint32_t ra);
// Tests: disarms and empties the record.
void debug_access_record_reset();

// ---- Start-up and shutdown
// Keeps the CPU record for probes, crash report and traces (debug_cpu_ptr).
void debug_server_set_cpu(CPUState* cpu);
// Starts the server on 127.0.0.1:port (4531 when port is 0 or less) with its
// I/O thread "psx-dbg-io". 0 when it runs; -1 when the port cannot be bound,
// a thread or lock cannot be made, or the server already runs.
int debug_server_init(int port);
// Stops the server without waiting on any client; nothing when not started.
void debug_server_shutdown();
// Milliseconds spent sending replies; replies are never dropped (0).
uint64_t debug_server_get_tcp_stall_ms();
uint64_t debug_server_get_tcp_drops();

// ---- Replies: accepted only while a command runs

// Appends the text and a line feed to the reply.
void debug_server_send_line(const char* line);
// Formats one reply line.
void debug_server_send_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Arguments of a request line (a JSON object)

// The text of the top-level member `key` cut to capacity - 1 characters, in
// `out`; null when the line has no such member. A quoted value is copied up
// to the next double quote (escapes are not interpreted); a bare one up to a
// comma, brace or blank, and a bare decimal number becomes "0x%llX".
const char* json_get_str(const char* line, const char* key, char* out, size_t capacity);
// The capacities the commands use.
template <size_t N>
const char* json_get_str(const char* line, const char* key, char (&out)[N]) {
  static_assert(N == 16 || N == 32 || N == 40 || N == 64 || N == 256 || N == 512);
  return json_get_str(line, key, out, N);
}
// The integer value of the member `key` (quoted or not, with base prefix,
// saturated to 32 bits), or `fallback`.
int json_get_int(const char* line, const char* key, int fallback);
// The text (null: empty) escaped for a JSON string, cut before an escape that
// would not fit.
inline constexpr size_t kJsonEscapeSize = 1024;
void json_escape_string(char (&out)[kJsonEscapeSize], const char* text);
// Appends the words at buffer + *pos as a JSON array of "0x%08X" strings,
// stopping early when the buffer runs short; advances *pos.
void append_word_array(char* buffer, size_t size, size_t* pos, const uint32_t* words, size_t count);
