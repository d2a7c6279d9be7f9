// The thread, restore and probe traces of the debug server. Their writer
// hooks (debug_server_log_thread_event, debug_server_log_restore_event and
// the probe hook) record nothing in this system, so the rings stay empty;
// "thread_ctx_ring" reads the machine core's thread-context ring.
#pragma once

#include <cstdint>

inline constexpr uint32_t kThreadTraceSize = 65536;
inline constexpr uint32_t kRestoreTraceSize = 65536;
inline constexpr uint32_t kProbeTraceSize = 65536;

struct ThreadTraceRecord {
  uint64_t seq;
  uint32_t kind;  // thread event kind, named by thread_kind_name
  uint32_t current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc;
  uint32_t func, store_pc, ra, sp, a0, a1, a2, a3, s0, s1, s2, s3, sr, epc;
  uint32_t saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1, saved_s2, saved_s3;
  uint32_t saved_sp, saved_ra, saved_pc, saved_sr;
  uint32_t task_ptr, task_state, task_mode, task_submode, istat, imask, frame;
  uint8_t in_exc;
};

// Kinds 1 restore_escape, 2 rfe_escape, 3 restore_resume, 4 rfe_resume.
struct RestoreTraceRecord {
  uint64_t seq;
  uint32_t kind;
  uint32_t jmp;
  uint32_t target, cpu_pc, func, store_pc;
  uint32_t byte_seq;  // serial-port byte sequence at the event
  uint32_t ra, sp, v0, v1, a0, a1, a2, a3, s0, s1, sr, epc, istat, imask;
  uint32_t frame;
  uint8_t in_exc;
};

struct ProbeTraceRecord {
  uint64_t seq;
  uint32_t pc;  // the probe point
  uint32_t func, store_pc;
  uint32_t byte_seq;
  uint32_t ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
  uint32_t frame;
  uint8_t in_exc;
};

// Name of a restore kind ("unknown" for others).
const char* restore_kind_name(uint32_t kind);

// ---- Tests
// Each stores the record as given (its seq too, so a test can plant a stale
// slot) in the slot of the next sequence and counts it.
void debug_thread_trace_test_append(const ThreadTraceRecord& record);
void debug_restore_trace_test_append(const RestoreTraceRecord& record);
void debug_probe_trace_test_append(const ProbeTraceRecord& record);
// Gives the three rings back and zeroes their counts.
void debug_thread_traces_reset();
