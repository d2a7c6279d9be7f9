// Trace rings and snapshots of interpreted execution.
//
// The instruction log reads guest memory for its thread and task fields, so
// it is kept to the gate range and a few fixed windows (the kernel's
// exception and call paths, and one game window).
#include "overlay/dirty_ram_logs.h"

#include <cstring>

#include "core/cpu_state.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_interp.h"

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr uint32_t kTcbPointer = 0x108;
constexpr uint32_t kTaskPointer = 0x1F8001D4;
constexpr uint32_t kTaskModeOffset = 0x48;
constexpr uint32_t kMarkerBase = 56;

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// Follows two pointers: the word at 0x108 gives an address, and the word there is the result. A
// zero first word gives 0 without a second read.
uint32_t current_tcb(CPUState* ctx) {
  const uint32_t p = ctx->read_word(kTcbPointer);
  return p != 0 ? ctx->read_word(p) : 0;
}

// The opcode is the top six bits: 0x8FBF0010, lw ra,16(sp), gives 0x23 and counts as a load.
bool is_load(uint32_t word) {
  const uint32_t op = word >> 26;
  return op >= 0x20 && op <= 0x25;
}

}  // namespace

// In each ring an entry lies at its sequence number modulo the ring size, and the sequence is the
// number of entries written so far, so the newest is at sequence minus one.
DirtyBlockLogEntry g_dirty_ram_block_log[kDirtyBlockLogSize];
uint64_t g_dirty_ram_block_log_seq = 0;
DirtyFlowLogEntry g_dirty_ram_flow_log[kDirtyFlowLogSize];
uint64_t g_dirty_ram_flow_log_seq = 0;
DirtyInsnLogEntry g_dirty_ram_insn_log[kDirtyInsnLogSize];
uint64_t g_dirty_ram_insn_log_seq = 0;
// Stops all three rings together. Nothing in this file clears it except the reset.
int32_t g_insn_log_frozen = 0;
uint32_t g_insn_gate_lo = 0;
uint32_t g_insn_gate_hi = 0;
uint32_t g_insn_freeze_on_target = 0;
uint32_t g_freeze_snap_valid = 0;
uint32_t g_freeze_snap_pc = 0;
uint32_t g_freeze_snap_insn = 0;
uint32_t g_freeze_snap_tcb = 0;
uint32_t g_freeze_snap_gpr[32] = {};
uint32_t g_insn_freeze_addr = 0;
uint32_t g_insn_freeze_nth = 0;
uint32_t g_insn_freeze_count = 0;
uint32_t g_ra_load_watch = 0;
uint32_t g_ra_load_snap_valid = 0;
uint32_t g_ra_load_snap_pc = 0;
uint32_t g_ra_load_snap_insn = 0;
uint32_t g_ra_load_snap_before_ra = 0;
uint32_t g_ra_load_snap_srcaddr = 0;
uint32_t g_ra_load_snap_gpr[32] = {};

void dirty_ram_log_block(const CPUState* ctx, uint32_t target) {
  if (g_insn_log_frozen != 0) return;
  // The number is taken after the frozen test, so a freeze leaves no gap in the sequence.
  const uint64_t seq = g_dirty_ram_block_log_seq++;
  const uint32_t* r = ctx->gpr;
  g_dirty_ram_block_log[seq % kDirtyBlockLogSize] = {seq,  target, r[31], r[4],  r[5],  r[6],
                                                     r[7], r[8],   r[9],  r[10], r[29], frame_now()};
}

void dirty_ram_log_flow(const CPUState* ctx, uint32_t pc, uint32_t target) {
  if (g_insn_log_frozen != 0) return;
  const uint64_t seq = g_dirty_ram_flow_log_seq++;
  const uint32_t* r = ctx->gpr;
  g_dirty_ram_flow_log[seq % kDirtyFlowLogSize] = {seq, pc, target, r[31], r[4], r[5], r[6], r[7], r[29], frame_now()};
}

void dirty_ram_log_insn(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t prev_ra, uint32_t prev_s0,
                        uint32_t next_pc, uint32_t target, int transferred) {
  const uint32_t* r = ctx->gpr;
  // Comes before the frozen test, so the watch still works with frozen rings. It needs ra to
  // change to the watched value, so an instruction that merely leaves it there does not trigger.
  if (g_ra_load_watch != 0 && g_ra_load_snap_valid == 0 && r[31] == g_ra_load_watch && prev_ra != g_ra_load_watch) {
    g_ra_load_snap_pc = pc;
    g_ra_load_snap_insn = word;
    g_ra_load_snap_before_ra = prev_ra;
    std::memcpy(g_ra_load_snap_gpr, r, sizeof g_ra_load_snap_gpr);
    // From the registers after the load (a load into its own base register
    // shows the loaded value there).
    g_ra_load_snap_srcaddr =
        is_load(word) ? r[(word >> 21) & 31] + static_cast<uint32_t>(static_cast<int16_t>(word)) : 0;
    g_ra_load_snap_valid = 1;
  }
  if (g_insn_log_frozen != 0) return;
  // Either address triggers the freeze: where execution goes on, or the sequential next one. The
  // gate is tested later, so an instruction outside it can freeze the rings as well.
  if (g_insn_freeze_on_target != 0 && (g_insn_freeze_on_target == target || g_insn_freeze_on_target == next_pc)) {
    // If the rings are thawed and the target is met again, they freeze again but the first
    // snapshot stays.
    if (g_freeze_snap_valid == 0) {
      g_freeze_snap_pc = pc;
      g_freeze_snap_insn = word;
      g_freeze_snap_tcb = current_tcb(ctx);
      std::memcpy(g_freeze_snap_gpr, r, sizeof g_freeze_snap_gpr);
      g_freeze_snap_valid = 1;
    }
    g_insn_log_frozen = 1;
    // The triggering instruction is not in the ring; only the snapshot holds it.
    return;
  }
  if (!dirty_ram_log_gated(pc & kPhysMask)) return;
  const uint64_t seq = g_dirty_ram_insn_log_seq++;
  DirtyInsnLogEntry& e = g_dirty_ram_insn_log[seq % kDirtyInsnLogSize];
  e.seq = seq;
  e.pc = pc;
  e.insn = word;
  e.next_pc = next_pc;
  e.target = target;
  e.before_s0 = prev_s0;
  // The registers are those after the instruction; only before_s0 comes from before it.
  e.after_s0 = r[16];
  e.sp = r[29];
  e.ra = r[31];
  e.v0 = r[2];
  e.v1 = r[3];
  e.a0 = r[4];
  e.a1 = r[5];
  e.a2 = r[6];
  e.a3 = r[7];
  e.t0 = r[8];
  e.t1 = r[9];
  e.t2 = r[10];
  e.current_tcb = current_tcb(ctx);
  e.task_ptr = ctx->read_word(kTaskPointer);
  // A null task pointer gives zero fields instead of reads near address 0.
  e.task_mode = e.task_ptr != 0 ? ctx->read_half(e.task_ptr + kTaskModeOffset) & 0xFFFFu : 0;
  e.task_submode = e.task_ptr != 0 ? ctx->read_half(e.task_ptr + kTaskModeOffset + 2) & 0xFFFFu : 0;
  e.frame = frame_now();
  e.transferred = static_cast<uint8_t>(transferred);
}

// Markers share the instruction ring and its sequence, and are written whatever the gate says.
void dirty_ram_log_marker(uint32_t pc, uint32_t target, int code) {
  if (g_insn_log_frozen != 0) return;
  const uint64_t seq = g_dirty_ram_insn_log_seq++;
  DirtyInsnLogEntry& e = g_dirty_ram_insn_log[seq % kDirtyInsnLogSize];
  // The slot may hold an older instruction, whose registers would otherwise show up in the marker.
  e = {};
  e.seq = seq;
  e.pc = pc;
  e.target = target;
  e.frame = frame_now();
  // The base is taken off and the low byte kept: code 57 is stored as 1, code 55 as 255.
  e.transferred = static_cast<uint8_t>(static_cast<uint32_t>(code) - kMarkerBase);
}

// Counting goes on while the rings are frozen.
void dirty_ram_log_count_freeze(uint32_t phys) {
  if (g_insn_freeze_addr == 0 || phys != g_insn_freeze_addr) return;
  g_insn_freeze_count += 1;
  // Tests for equality, so with nth 3 the third dispatch freezes, and after a thaw the fourth does
  // not.
  if (g_insn_freeze_count == g_insn_freeze_nth) g_insn_log_frozen = 1;
}

// All settings return to zero, which turns off the gate range, both freezes and the ra watch.
void dirty_ram_logs_reset() {
  // Readers go by the sequences, so old entries need no clearing (the block
  // ring alone is 224 MiB).
  g_dirty_ram_block_log_seq = 0;
  g_dirty_ram_flow_log_seq = 0;
  g_dirty_ram_insn_log_seq = 0;
  g_insn_log_frozen = 0;
  g_insn_gate_lo = g_insn_gate_hi = 0;
  g_insn_freeze_on_target = 0;
  g_freeze_snap_valid = g_freeze_snap_pc = g_freeze_snap_insn = g_freeze_snap_tcb = 0;
  std::memset(g_freeze_snap_gpr, 0, sizeof g_freeze_snap_gpr);
  g_insn_freeze_addr = g_insn_freeze_nth = g_insn_freeze_count = 0;
  g_ra_load_watch = 0;
  g_ra_load_snap_valid = g_ra_load_snap_pc = g_ra_load_snap_insn = 0;
  g_ra_load_snap_before_ra = g_ra_load_snap_srcaddr = 0;
  std::memset(g_ra_load_snap_gpr, 0, sizeof g_ra_load_snap_gpr);
}
