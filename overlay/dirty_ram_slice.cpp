// Precise block slicing at the leaders of generated game code.
//
// The leader hook is on the hottest path of generated code, so with every
// switch off it is one load and one compare: the switches fold into one gate
// that is negative until they are read.
//
// A slice makes at most one interrupt check: before the first instruction
// when one is deliverable at entry, else right after the instruction that
// made one deliverable. It then runs on until control reaches an address the
// dispatcher can enter (a resume point, a function entry, code outside the
// text or on a written page), where generated code or the dispatcher's own
// fallback takes over.
#include "overlay/dirty_ram_slice.h"

#include <cstdlib>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles_inline.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/dirty_ram_lockstep.h"

// The folded gate as generated code's block start reads it inline: -1 until
// the switches are read, then 0 (no call at all) or 1.
extern int32_t g_precise_slice_switch;  // declared for generated code in psx_abi_inline.h
int32_t g_precise_slice_switch = -1;

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr int32_t kPhaseInterpreter = 1;
// The boundary-check site of a slice's interrupt check.
constexpr uint32_t kSiteSlice = 7;
// A slice that never reaches a dispatchable address stops after this many.
constexpr uint32_t kSliceCap = 200000;
// SR: current interrupt enable and the controller's line (IM2).
constexpr uint32_t kSrIrqOpen = (1u << 0) | (1u << 10);

struct SliceSwitches {
  int32_t gate;         // nonzero when the leader hook has work; -1 until read
  int32_t enabled;      // "PSX_PRECISE_SLICE"
  int32_t always;       // "PSX_PRECISE_ALWAYS"
  int32_t leader_ls;    // "PSX_LOCKSTEP_LEADERS": the lockstep checker's caller
  uint32_t margin;      // "PSX_PRECISE_MARGIN", cycles
};

constexpr SliceSwitches kUnread = {-1, 0, 0, 0, 0};
SliceSwitches s_slice = kUnread;

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

void read_switches() {
  s_slice.enabled = env_on("PSX_PRECISE_SLICE") ? 1 : 0;
  s_slice.always = env_on("PSX_PRECISE_ALWAYS") ? 1 : 0;
  s_slice.leader_ls = env_on("PSX_LOCKSTEP_LEADERS") ? 1 : 0;
  s_slice.margin = 0;
  const char* m = std::getenv("PSX_PRECISE_MARGIN");
  if (m != nullptr && m[0] != '\0') {
    const long long v = std::strtoll(m, nullptr, 10);
    s_slice.margin = v <= 0 ? 0u : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  }
  s_slice.gate = (s_slice.enabled | s_slice.leader_ls) != 0 ? 1 : 0;
  // Generated code's block start tests this copy inline and makes no call
  // while it is 0.
  g_precise_slice_switch = s_slice.gate;
}

bool irq_deliverable(const CPUState* ctx) {
  return (i_mask & i_stat) != 0 && psx_get_in_exception() == 0 &&
         (ctx->cop0[kPsxCop0SR] & kSrIrqOpen) == kSrIrqOpen;
}

bool page_written(uint32_t pc) { return dirty_ram_page_written(pc & kPhysMask); }

// Where the dispatcher can take over: outside the text, written, or a
// function entry or resume point of the text.
bool dispatchable(uint32_t pc) {
  return psx_game_address_in_text(pc) == 0 || page_written(pc) || psx_game_is_function_entry(pc) != 0;
}

// The slice's one interrupt check, at pc; returns where execution goes on.
uint32_t slice_check(CPUState* ctx, uint32_t pc, bool count_async) {
  ctx->pc = pc;
  g_slice_last_istat = i_stat;
  g_slice_last_imask = i_mask;
  g_slice_last_sr = ctx->cop0[kPsxCop0SR];
  g_slice_last_committed = pc;
  const uint32_t saved_site = g_cosim_dirty_pump_site;
  g_cosim_dirty_pump_site = kSiteSlice;
  g_dirty_safe_resume_pc = pc;
  dirty_ram_note_boundary_check();
  psx_check_interrupts(ctx);
  if (ctx->pc != 0) {
    pc = ctx->pc;
  } else if (count_async) {
    g_async_rfe_fire_count += 1;
  }
  g_slice_irq_taken += 1;
  g_dirty_safe_resume_pc = 0;
  g_cosim_dirty_pump_site = saved_site;
  ctx->pc = pc;
  return pc;
}

struct SliceEnd {
  uint32_t reason;
  uint32_t want;
};

// Runs the slice from block; returns with `pc` at the address to dispatch.
void run_slice(CPUState* ctx, uint32_t block) {
  ctx->pc = block;
  const int32_t saved_precise = g_precise_mode;
  const int32_t saved_phase = g_exec_phase;
  const int32_t saved_active = g_dirty_interp_active;
  g_slice_fired += 1;
  g_precise_mode = 1;
  g_dirty_interp_active = 1;
  g_exec_phase = kPhaseInterpreter;
  g_slice_last_block = block;
  g_slice_last_first_pc = block;
  g_slice_last_first_insn = fetch_word(block & kPhysMask);
  g_slice_exit_pc = block;
  g_slice_exit_reason = kSliceExitNone;
  g_slice_exit_iter = 0;
  g_slice_exit_dispatchable = 0;
  g_slice_exit_want = 0;
  g_slice_exit_dirty = page_written(block) ? 1 : 0;
  g_slice_exit_in_text = psx_game_address_in_text(block) != 0 ? 1 : 0;

  uint32_t pc = block;
  uint32_t i = 0;
  bool checked = false;
  SliceEnd end = {kSliceExitNone, 0};
  for (;;) {
    bool exit_test = false;
    if (!checked && irq_deliverable(ctx)) {
      pc = slice_check(ctx, pc, true);
      checked = true;
      exit_test = true;
    } else {
      g_unsupported_seen = 0;
      uint32_t next = 0;
      const int r = exec_one(ctx, pc, &next);
      g_dirty_ram_insns_run += 1;
      if (g_unsupported_seen != 0) {
        g_unsupported_seen = 0;
        end = {kSliceExitUnsupported, 0};
        break;
      }
      pc = r != 0 ? ctx->pc : next;
      ctx->pc = pc;
      if (checked) {
        if (g_psx_call_bail != 0) {
          end = {kSliceExitBail, 0};
          break;
        }
        exit_test = true;
      } else if (!irq_deliverable(ctx)) {
        if (g_psx_call_bail != 0) {
          end = {kSliceExitBail, 0};
          break;
        }
        exit_test = r != 0;
      } else {
        // This instruction made an interrupt deliverable: it is taken here.
        pc = slice_check(ctx, pc, false);
        checked = true;
        if (g_psx_call_bail != 0) {
          end = {kSliceExitBail, 1};
          break;
        }
        exit_test = true;
      }
    }
    if (exit_test && dispatchable(pc)) {
      end = {kSliceExitDispatchable, 1};
      break;
    }
    if (++i >= kSliceCap) {
      end = {kSliceExitCap, 0};
      break;
    }
  }

  ctx->pc = pc;
  g_slice_exit_pc = pc;
  g_slice_exit_reason = end.reason;
  g_slice_exit_want = end.want;
  g_slice_exit_iter = i;
  g_slice_exit_in_text = psx_game_address_in_text(pc) != 0 ? 1 : 0;
  g_slice_exit_dirty = page_written(pc) ? 1 : 0;
  g_slice_exit_dispatchable = dispatchable(pc) ? 1 : 0;
  g_precise_mode = saved_precise;
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
}

}  // namespace

int32_t g_precise_mode = 0;
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
uint32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_last_block = 0;
uint32_t g_slice_last_first_pc = 0;
uint32_t g_slice_last_first_insn = 0;
uint32_t g_slice_last_istat = 0;
uint32_t g_slice_last_imask = 0;
uint32_t g_slice_last_sr = 0;
uint32_t g_slice_last_committed = 0;
uint32_t g_slice_exit_pc = 0;
uint32_t g_slice_exit_reason = 0;
uint32_t g_slice_exit_iter = 0;
uint32_t g_slice_exit_dispatchable = 0;
uint32_t g_slice_exit_dirty = 0;
uint32_t g_slice_exit_in_text = 0;
uint32_t g_slice_exit_want = 0;

int psx_slice_block(CPUState* ctx, uint32_t block, uint32_t count, int force) {
  if (s_slice.gate == 0) return 0;
  if (s_slice.gate < 0) {
    read_switches();
    if (s_slice.gate == 0) return 0;
  }
  // The slice reads the interrupt lines and the next event: the services
  // that quiet steps left for later come first.
  psx_clock_catch_up_inline();
  if (s_slice.leader_ls != 0) ls_at_leader(block, ctx);
  if (s_slice.enabled == 0 || g_precise_mode != 0 || psx_get_in_exception() != 0) return 0;
  const bool deliverable = irq_deliverable(ctx);
  if (!deliverable) {
    const uint64_t span = uint64_t{count} + s_slice.margin;
    const bool run = s_slice.always != 0 || span > 0xFFFFFFFFull || span >= cycles_to_next_event() || force != 0;
    if (!run) return 0;
  }
  g_slice_entry_deliverable = deliverable ? 1 : 0;
  run_slice(ctx, block);
  return 1;
}

void dirty_ram_slice_reset() {
  s_slice = kUnread;
  g_precise_slice_switch = -1;
  g_precise_mode = 0;
  g_slice_fired = 0;
  g_slice_irq_taken = 0;
  g_slice_entry_deliverable = 0;
  g_slice_last_block = 0;
  g_slice_last_first_pc = 0;
  g_slice_last_first_insn = 0;
  g_slice_last_istat = 0;
  g_slice_last_imask = 0;
  g_slice_last_sr = 0;
  g_slice_last_committed = 0;
  g_slice_exit_pc = 0;
  g_slice_exit_reason = 0;
  g_slice_exit_iter = 0;
  g_slice_exit_dispatchable = 0;
  g_slice_exit_dirty = 0;
  g_slice_exit_in_text = 0;
  g_slice_exit_want = 0;
}
