// The write traces: the ranged write trace with its range table, the boot
// store that keeps the earliest writes, the all-writes ring and the trans
// ring. Their writer, debug_server_trace_write_check, records nothing in
// this system, so the rings stay as the start-up or the last reset left them.
#pragma once

#include <cstdint>

struct WriteTraceRecord {
  uint64_t seq;
  uint32_t addr;  // physical
  uint32_t old_val;
  uint32_t new_val;
  uint32_t ra;
  uint32_t func;    // g_debug_current_func_addr
  uint32_t pc;      // g_debug_last_store_pc
  uint32_t cpu_pc;  // CPUState pc
  uint32_t sp, v0, v1, a0, a1, a2, a3, t0, t1;
  uint32_t frame;
  uint8_t w;
  int8_t dma_ch;
};

struct WriteAllRecord {
  uint64_t seq;
  uint32_t addr;
  uint32_t new_val;
  uint32_t pc;
  uint32_t ra;
  uint32_t frame;
  uint8_t w;
};

struct WriteTransRecord {
  uint64_t seq;
  uint32_t addr, old_val, new_val, pc, func, ra, sp, s0, s1, s2, s3;
  uint32_t stk20, stk40;  // stack words at sp + 0x20 and sp + 0x40
  uint32_t frame;
  uint8_t w;
};

inline constexpr uint32_t kWtraceSize = 262144;
inline constexpr uint32_t kWtraceBootSize = 262144;
inline constexpr uint32_t kWtraceAllSize = 4194304;
inline constexpr uint32_t kWtraceTransSize = 1048576;
inline constexpr int kWtraceMaxRanges = 64;

// ---- Tests
// Each stores the record as given (its seq too, so a test can plant a stale
// slot) where the next record goes and counts it; nothing before the start-up.
void debug_wtrace_test_append(const WriteTraceRecord& record);
// Counts the write and stores it while the boot store has room.
void debug_wtrace_boot_test_append(const WriteTraceRecord& record);
void debug_wtrace_all_test_append(const WriteAllRecord& record);
void debug_wtrace_trans_test_append(const WriteTransRecord& record);
// Gives the four rings back and zeroes their counts and ranges, as before
// the start-up.
void debug_wtrace_reset();
