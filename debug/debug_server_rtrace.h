// The register read trace, the byte watchpoints, the RAM read watch and the
// capture-freeze frame. No writer feeds the register read ring and nothing
// runs the watchpoint check, so both are only stored and listed.
#pragma once

#include <cstdint>

inline constexpr uint32_t kRtraceSize = 262144;
inline constexpr int kRtraceMaxRanges = 8;
inline constexpr int kWatchpointSlots = 8;

struct RegReadRecord {
  uint64_t seq;
  uint32_t addr;  // register address read
  uint32_t val;
  uint32_t func, pc, cpu_pc, ra, sp, a0, a1, a2, a3;
  uint32_t sr, epc;  // COP0 status and EPC
  uint32_t i_stat, i_mask;
  uint32_t frame;
  uint8_t w;
};

// The frame a client asked captures to freeze at; 0 until set.
extern uint32_t g_capture_freeze_frame;

// Compares each watched byte with its current value and writes an event line
// per change into the reply of the running command. Nothing calls it.
void debug_server_check_watchpoints();

// ---- Tests
// Stores the record as given (its seq too) in the next slot and counts it.
void debug_rtrace_test_append(const RegReadRecord& record);
// Gives the ring back and empties the ranges and watchpoints, as before the
// start-up (the RAM read watch has its own reset).
void debug_rtrace_reset();
// Disarms the RAM read watch and empties its window.
void debug_read_watch_reset();
