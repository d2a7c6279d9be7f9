// Placeholders for debug units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "debug/card_data_writes.h"
#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "debug/parity_trace.h"

// Device trace: never armed.
void device_trace_arm(int) {}
void device_trace_note(int, int) {}

// Parity trace and card data-write watch: never armed.
void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}
void card_data_writes_check(uint32_t, uint32_t, uint32_t) {}

// Debug server: not started, nothing registered, no frames counted here.
uint32_t g_debug_current_func_addr = 0;
CPUState* debug_cpu_ptr = nullptr;
uint64_t s_frame_count = 0;
int32_t g_ram_read_watch_active = 0;
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}

// Store PC of the store in progress, written by generated code and the
// interpreter before every store.
#include "core/psx_abi.h"

uint32_t g_debug_last_store_pc = 0;

// Starvation watchdog: not built, so it never fires and samples nothing.
#include "debug/starvation_ring.h"

void starvation_watchdog_check() {}
void starvation_ring_pc_sample() {}

// Freeze heartbeat: not built, so there is no fatal freeze dump either.
#include "debug/freeze_heartbeat.h"

void freeze_heartbeat_fatal_dump(const char*) {}

// Debug-server polls and the machine core's hooks: the server is never
// started here, so they do nothing.
void debug_server_poll() {}
void debug_server_log_restore_event(uint32_t, uint32_t, uint32_t) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
int parity_trace_is_armed() { return 0; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityWordReader, CPUState*) {}

// Dispatcher hooks of the debug server: nothing traced.
uint64_t g_dispatch_static_hits = 0;
void debug_server_trace_dispatch(uint32_t) {}

// Entry probe: the server's ring, frame profile and stack guards are not
// built; nothing is recorded and no guard trips.
int debug_server_log_call_entry(uint32_t) { return 0; }
uint32_t g_psx_recent_fn[kRecentFnSize] = {};
uint32_t g_psx_recent_fn_i = 0;
uint32_t g_psx_recursion_func = 0;
int ce_profile_json(char*, int) { return 0; }

// Start-up and shutdown of the diagnostics: the CPU record is still kept for
// the hooks that read it; nothing else is built, so nothing is configured.
#include "debug/latency_ring.h"

void debug_server_set_cpu(CPUState* cpu) { debug_cpu_ptr = cpu; }
void debug_server_shutdown() {}
void parity_trace_config(uint32_t, uint32_t, uint32_t, uint32_t, const uint32_t*, int) {}
void parity_trace_arm(int) {}
void latency_ring_set_backend(const char*) {}
void latency_ring_set_present_mode(int) {}
void latency_ring_frame_begin() {}
void latency_ring_mark(int) {}
void latency_ring_restamp_input() {}
