// The debug server and the diagnostic hooks the machine calls into it. The
// server itself is never started in this system; its hooks are still called.
#pragma once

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

// A RAM word read (offset = address & 0x1FFFFF) while the read watch is armed.
void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value);
// An I/O port read, value cut to the access width in bytes.
void debug_server_trace_mmio_read(uint32_t address, uint32_t value, uint32_t width);
void debug_server_trace_mmio_write(uint32_t address, uint32_t value, uint32_t width);
void debug_server_trace_write_check(uint32_t address, uint32_t old_value, uint32_t new_value, uint32_t width);

// ---- Polls and hooks of the machine core (empty while the server is not started)

// Serves one pending debug request; returns at once when the server is not started.
void debug_server_poll();
// An exception handler's run ended by an escape (kind, pc, code).
void debug_server_log_restore_event(uint32_t kind, uint32_t pc, uint32_t code);
// A BIOS thread step (kind as the run loop numbers them) with three values.
void debug_server_log_thread_event(uint32_t kind, CPUState* ctx, uint32_t a, uint32_t b, uint32_t c);

// ---- Hooks called by the dispatcher

// BIOS-table functions run.
extern uint64_t g_dispatch_static_hits;
// A BIOS-table key about to run.
void debug_server_trace_dispatch(uint32_t key);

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

// ---- Start-up and shutdown
// Keeps the CPU record for probes, crash report and traces (debug_cpu_ptr).
void debug_server_set_cpu(CPUState* cpu);
void debug_server_shutdown();
