// The interpreter's trace rings (entries, transfers, single instructions),
// the one-shot snapshots (freeze on a target, ra-load watch) and the freeze
// on a count of dispatches. The block log and the frozen flag are declared
// with the dispatcher's fallback (overlay/dirty_ram_interp.h).
#pragma once

#include <cstdint>

#include "overlay/dirty_ram_interp.h"

struct CPUState;

struct DirtyFlowLogEntry {
  uint64_t seq;
  uint32_t pc;  // the transferring instruction
  uint32_t target;
  uint32_t ra, a0, a1, a2, a3, sp;
  uint32_t frame;
};
inline constexpr uint32_t kDirtyFlowLogSize = 65536;
extern DirtyFlowLogEntry g_dirty_ram_flow_log[kDirtyFlowLogSize];
extern uint64_t g_dirty_ram_flow_log_seq;

struct DirtyInsnLogEntry {
  uint64_t seq;
  uint32_t pc;
  uint32_t insn;
  uint32_t next_pc;  // the sequential next address
  uint32_t target;   // where execution goes on
  uint32_t before_s0, after_s0;
  uint32_t sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2;
  uint32_t current_tcb;
  uint32_t task_ptr;
  uint32_t task_mode;
  uint32_t task_submode;
  uint32_t frame;
  uint8_t transferred;
};
inline constexpr uint32_t kDirtyInsnLogSize = 65536;
extern DirtyInsnLogEntry g_dirty_ram_insn_log[kDirtyInsnLogSize];
extern uint64_t g_dirty_ram_insn_log_seq;

// Instruction gate: physical [lo, hi) is logged besides the fixed windows
// (hi 0 = no range).
extern uint32_t g_insn_gate_lo;
extern uint32_t g_insn_gate_hi;

// Freeze on target: when an instruction continues at this guest address (0 =
// off) the rings freeze and the snapshot is taken once.
extern uint32_t g_insn_freeze_on_target;
extern uint32_t g_freeze_snap_valid;
extern uint32_t g_freeze_snap_pc;
extern uint32_t g_freeze_snap_insn;
extern uint32_t g_freeze_snap_tcb;
extern uint32_t g_freeze_snap_gpr[32];

// Freeze on count: the nth dispatch of an overlay candidate at this physical
// address (0 = off) freezes the rings.
extern uint32_t g_insn_freeze_addr;
extern uint32_t g_insn_freeze_nth;
extern uint32_t g_insn_freeze_count;

// ra-load watch: the first instruction that makes ra this value (0 = off).
extern uint32_t g_ra_load_watch;
extern uint32_t g_ra_load_snap_valid;
extern uint32_t g_ra_load_snap_pc;
extern uint32_t g_ra_load_snap_insn;
extern uint32_t g_ra_load_snap_before_ra;
extern uint32_t g_ra_load_snap_srcaddr;
extern uint32_t g_ra_load_snap_gpr[32];

// An instruction entry with only pc, target, frame and the code's low byte.
void dirty_ram_log_marker(uint32_t pc, uint32_t target, int code);

// ---- Writers (the dispatcher's fallback)

// One interpreter entry.
void dirty_ram_log_block(const CPUState* ctx, uint32_t target);
// An interpreted transfer that continues in modified code.
void dirty_ram_log_flow(const CPUState* ctx, uint32_t pc, uint32_t target);
// After one interpreted instruction: the ra-load watch, the freeze on target
// and the gated instruction log. `target` is where execution goes on.
void dirty_ram_log_insn(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t prev_ra, uint32_t prev_s0,
                        uint32_t next_pc, uint32_t target, int transferred);
// Whether the instruction log keeps the instruction at a physical address:
// inside the gate range, or in one of the fixed windows (the kernel's
// exception and call paths, and one game window). Asked for every
// interpreted instruction, so it is inline.
inline bool dirty_ram_log_gated(uint32_t phys) {
  if (g_insn_gate_hi != 0 && phys >= g_insn_gate_lo && phys < g_insn_gate_hi) return true;
  if (phys >= 0x2000) return phys >= 0xE0000 && phys <= 0xEFFFF;
  return (phys >= 0xA0 && phys <= 0xBF) || (phys >= 0x5C0 && phys <= 0x61F) || phys >= 0x1E00;
}
// Whether dirty_ram_log_insn has anything to do for the instruction at pc
// (the dispatch loop asks before it gathers the arguments).
inline bool dirty_ram_log_wanted(uint32_t pc) {
  return (g_ra_load_watch | g_insn_freeze_on_target) != 0 ||
         (g_insn_log_frozen == 0 && dirty_ram_log_gated(pc & 0x1FFFFFFF));
}
// One dispatch of an overlay candidate (the freeze on count).
void dirty_ram_log_count_freeze(uint32_t phys);

// Tests: rings, snapshots and settings cleared.
void dirty_ram_logs_reset();
