// The device commands' own rings (serial control register, card manager,
// device-register trace), the stored input override and the freeze check's
// function histogram.
#pragma once

#include "debug/debug_fn_trace.h"
#include <cstddef>
#include <cstdint>

// ---- Input override (stored by "set_input", "press", "turbo"; nothing in
// this system applies it)

// The forced button word or -1; a frame-limited override counts one read
// down and ends on the read that exhausts it.
int32_t debug_server_get_input_override();
// 0 without a stick override; else copies lx, ly, rx, ry and returns 1.
int debug_server_get_axis_override(uint8_t out[4]);
int debug_server_turbo_enabled();
// 1 while a client connection is open.
int debug_server_is_connected();

// ---- Serial control-register ring

struct SioCtrlRegRecord {
  uint64_t seq;
  uint32_t pc, func, value, byte_seq;
  uint32_t cpu_pc, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
  uint8_t width, in_exc, ctr;
};
inline constexpr uint32_t kSioCtrlRegRingSize = 65536;

// ---- Card-manager ring

inline constexpr int kCardMgrWords = 24;
struct CardMgrRecord {
  uint64_t seq;
  uint32_t func, ra, pc, a0, a1, a2, a3, v0, t0, t1;
  uint32_t frame;
  uint32_t ram[kCardMgrWords];
  uint32_t rep;
  uint8_t src;
};
inline constexpr uint32_t kCardMgrRingSize = 65536;

// ---- Device-register trace

struct MmioTraceRecord {
  uint64_t seq;
  uint32_t addr, val, func, pc, cpu_pc, ra, sp, a0, a1, a2, a3, sr, epc, i_stat, i_mask, frame;
  uint8_t w;
};
inline constexpr uint32_t kMmioTraceSize = 262144;

// ---- Freeze check

// The freeze check reads the function-entry ring through
// debug_fn_entry_total and debug_fn_entry_func (debug/debug_fn_trace.h).

struct FuncCount {
  uint32_t func;
  uint32_t count;
};
inline constexpr int kFuncHistSlots = 16;
struct FuncHistogram {
  FuncCount slots[kFuncHistSlots];
  int used;
  uint32_t func_min, func_max;
  uint64_t examined;
};
// The most frequent functions among the last `window` of `total` records
// that `lookup` reads, most frequent first; records it no longer holds are
// skipped.
using FnEntryLookup = bool (*)(uint64_t seq, uint32_t* func);
void debug_func_histogram(uint64_t total, FnEntryLookup lookup, uint64_t window, FuncHistogram* out);

// ---- Tests (the writers of these rings are empty hooks in this system)

void debug_sio_ctrl_reg_test_append(const SioCtrlRegRecord& record);  // seq is assigned
void debug_card_mgr_test_append(const CardMgrRecord& record);         // seq is assigned
// Stored as given, its seq included (a seq other than the count stands for
// a slot that holds a stale record); nothing before the server started.
void debug_mmio_trace_test_append(const MmioTraceRecord& record);
// Frees the device-register ring (back to "not initialized").
void debug_mmio_trace_reset();
// Empties the control-register and card-manager rings and the input override
// with the turbo flag.
void debug_device_commands_reset();
void debug_sio_ctrl_reg_clear();
void debug_card_mgr_clear();
void debug_input_override_reset();
