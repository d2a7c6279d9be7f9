// The dispatcher's fallback for guest code the generated tables do not serve.
//
// Model: for one target the tiers are tried in a fixed order. An unchanged
// game function (a row of the game table whose text still equals the text it
// was compiled from) runs as generated code, even when other code on its page
// was written; then native overlay code gets its chance; then, for written
// game text or any written page, the interpreter. A target that none of them
// takes is answered 0 and the dispatcher hands it to the unknown-target path.
//
// The interpreter runs a target instruction by instruction until control
// leaves modified code: a transfer or fall-through into clean code, the
// caller's return address, or native overlay code taking a written target.
// Interrupts are checked at those boundaries, and at most every 4096
// instructions otherwise (the instruction guard returns to the dispatcher
// after a million).
//
// Generated code, exception delivery and thread switches may longjmp across
// this function, so its frame keeps plain data only; exception entry and the
// run loop repair the flags it would have restored.
#include "overlay/dirty_ram_interp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_logs.h"
#include "overlay/overlay_loader.h"

static constexpr uint32_t kPhysMask = 0x1FFFFFFF;
// Addresses in the first 64 KiB (kernel area) have no upper bits here.
static constexpr uint32_t kAbove64KMask = 0x1FFF0000;

static constexpr int32_t kPhaseInterpreter = 1;
static constexpr int32_t kPhaseGenerated = 3;

// The two game addresses whose per-frame dispatch counts are kept.
static constexpr uint32_t kSite954 = 0x8001A954;
static constexpr uint32_t kSite264 = 0x80046264;
static constexpr uint32_t kNoFrame = 0xFFFFFFFF;

// Interpreted instructions after which the exit makes an interrupt check.
static constexpr uint64_t kPumpGapInsns = 4095;
// Boundary check sites (the interrupt check records which one asked).
static constexpr uint32_t kSiteTransfer = 1;
static constexpr uint32_t kSiteExpect = 2;
static constexpr uint32_t kSiteFallThrough = 3;
static constexpr uint32_t kSiteGuard = 4;
static constexpr uint32_t kSiteExitCheck = 6;

// A run that never leaves modified code returns to the dispatcher after this
// many instructions, so interrupts and the frame loop keep running.
static constexpr uint32_t kInsnGuard = 1000000;
// Debug requests are served every this many interpreted instructions.
static constexpr uint32_t kPollInsns = 4096;
// Every this many interpreter entries make an interrupt check first.
static constexpr uint64_t kEntryPollEvery = 64;

static constexpr uint32_t kHashMul = 0x9E3779B1u;
static constexpr uint32_t kProbeLimit = 128;

// Boundary event kinds: dispatcher entry and interpreted control transfer.
static constexpr int kXprobeKindTransfer = 5;

struct DirtyDispatchState {
  uint64_t last_pump_insns;  // g_dirty_ram_insns_run at the last boundary check
  uint64_t entries;          // interpreter entries (for the entry poll)
  int32_t entry_poll;        // -1 until "PSX_DIRTY_ENTRY_POLL" is read
};

static constexpr DirtyDispatchState kDirtyStart = {0, 0, -1};
static DirtyDispatchState s_dirty = kDirtyStart;

// ---- Flags shared with exception delivery, thread switches and the tiers

uint32_t g_overlay_region_floor = 0x98000;
// At rest the emulation thread runs generated code.
int32_t g_exec_phase = kPhaseGenerated;
int32_t g_dirty_interp_active = 0;
uint32_t g_dirty_safe_resume_pc = 0;
// Nothing here publishes an asynchronous return from exception, so the
// sentinel's resume address stays 0 unless a tier sets it.
uint32_t g_async_rfe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;
int32_t g_mixed_depth = 0;
uint64_t g_dirty_ram_insns_run = 0;
uint32_t g_dirty_interp_chain_target = 0;

// ---- Statistics

uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t g_async_rfe_fire_count = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint64_t g_sentinel_reach_traps = 0;
uint32_t g_sentinel_reach_async = 0;
uint64_t g_pczero_count = 0;
uint32_t g_pczero_latched = 0;
uint32_t g_pczero_addr = 0;
uint32_t g_pczero_ra = 0;
uint32_t g_pczero_in_exc = 0;
uint32_t g_pczero_async_rfe = 0;
uint32_t g_pczero_dirty_safe = 0;
uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;
uint64_t g_dirty_window_dispatches = 0;
uint32_t g_dirty_ram_last_unsupported_entry = 0;
uint32_t g_dirty_ram_last_unsupported_entry_ra = 0;
uint32_t g_dirty_ram_last_unsupported_entry_sp = 0;
uint32_t g_dirty_ram_last_unsupported_insns = 0;
uint32_t g_dirty_ram_last_unsupported_pc = 0;
uint32_t g_dirty_ram_last_unsupported_insn = 0;
const char* g_dirty_ram_last_unsupported_reason = "";
DirtyPcRow g_dirty_ram_pc_table[kDirtyPcRows];
StaticTextMissRow g_static_text_miss_table[kStaticTextMissRows];
uint64_t g_static_text_miss_dropped = 0;

static constexpr DispatchSiteStats kSiteStart = {{}, 0, 0, kNoFrame, 0};
DispatchSiteStats g_site_dd954 = kSiteStart;
DispatchSiteStats g_site_dd264 = kSiteStart;
DispatchSiteStats g_site_interp = kSiteStart;

int dirty_ram_interp_is_active() { return g_dirty_interp_active; }

int psx_exec_phase() { return g_exec_phase; }

void dispatch_site_count(DispatchSiteStats* s) {
  const uint32_t frame = static_cast<uint32_t>(s_frame_count);
  if (frame == s->cur_frame) {
    s->cur_count += 1;
    return;
  }
  if (s->cur_frame != kNoFrame) {
    DispatchSiteStats::Entry& e = s->history[s->history_seq % DispatchSiteStats::kHistory];
    e = {s->cur_frame, s->cur_count, psx_cycle_count};
    s->history_seq += 1;
    if (s->cur_count > s->max_per_frame) s->max_per_frame = s->cur_count;
  }
  s->cur_frame = frame;
  s->cur_count = 1;
}

// Outcomes of a boundary check.
enum BoundaryOutcome { kBoundaryContinue = 0, kBoundaryBail = 1, kBoundaryRedirect = 2 };

// The interrupt check at boundary address p. Exception delivery uses p as the
// return address while it runs. `filtered`: skipped when a check already ran
// at this cycle for p. On kBoundaryContinue `pc` is p.
static BoundaryOutcome boundary_check(CPUState* ctx, uint32_t p, uint32_t site, bool filtered) {
  s_dirty.last_pump_insns = g_dirty_ram_insns_run;
  ctx->pc = p;
  if (!filtered || psx_interrupts_checked_at_current_cycle(p) == 0) {
    const uint32_t saved_safe = g_dirty_safe_resume_pc;
    const uint32_t saved_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = p;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = saved_safe;
    g_cosim_dirty_pump_site = saved_site;
  }
  if (g_psx_call_bail != 0) return kBoundaryBail;
  if (ctx->pc != 0 && ((ctx->pc ^ p) & kPhysMask) != 0) return kBoundaryRedirect;
  // An asynchronous return from exception consumed the continuation.
  if (ctx->pc == 0 && p != 0) g_async_rfe_fire_count += 1;
  ctx->pc = p;
  return kBoundaryContinue;
}

void dirty_ram_note_boundary_check() { s_dirty.last_pump_insns = g_dirty_ram_insns_run; }

int dirty_ram_pump_boundary(CPUState* ctx, uint32_t address, int site) {
  return boundary_check(ctx, address, static_cast<uint32_t>(site), true) == kBoundaryContinue ? 0 : 1;
}

// The checks made on the way out (after a long stretch) and by the
// instruction guard: unfiltered, and no safe address is left behind.
static void exit_boundary_check(CPUState* ctx, uint32_t site) {
  boundary_check(ctx, ctx->pc, site, false);
  g_dirty_safe_resume_pc = 0;
}

// Every handled return ends here.
static int exit_handled(CPUState* ctx, uint32_t target, int32_t saved_active, int32_t saved_phase) {
  if (ctx->pc == 0) {
    g_pczero_count += 1;
    if (g_pczero_latched == 0) {
      g_pczero_latched = 1;
      g_pczero_addr = target;
      g_pczero_ra = ctx->gpr[kPsxRegRA];
      g_pczero_in_exc = static_cast<uint32_t>(psx_get_in_exception());
      g_pczero_async_rfe = g_async_rfe_resume_pc;
      g_pczero_dirty_safe = g_dirty_safe_resume_pc;
    }
  }
  const uint64_t gap = g_dirty_ram_insns_run - s_dirty.last_pump_insns;
  if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
  if (gap > kPumpGapInsns) {
    g_dirty_pump_count += 1;
    exit_boundary_check(ctx, kSiteExitCheck);
  }
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 1;
}

static int exit_unhandled(int32_t saved_active, int32_t saved_phase) {
  g_dirty_interp_active = saved_active;
  g_exec_phase = saved_phase;
  return 0;
}

static DirtyPcRow* pc_row(uint32_t phys) {
  uint32_t h = phys * kHashMul;
  for (uint32_t i = 0; i < kProbeLimit; ++i, ++h) {
    DirtyPcRow& row = g_dirty_ram_pc_table[h & (kDirtyPcRows - 1)];
    if (row.pc == phys) return &row;
    if (row.pc == 0) {
      row.pc = phys;
      return &row;
    }
  }
  return nullptr;
}

static void count_text_miss(uint32_t phys, int cls) {
  uint32_t h = phys * kHashMul;
  for (uint32_t i = 0; i < kProbeLimit; ++i, ++h) {
    StaticTextMissRow& row = g_static_text_miss_table[h & (kStaticTextMissRows - 1)];
    if (row.pc == 0) row.pc = phys;
    if (row.pc != phys) continue;
    switch (cls) {
      case 1: row.pristine += 1; break;
      case 2: row.modified += 1; break;
      case 3: row.runtime += 1; break;
      default: row.unknown += 1; break;
    }
    return;
  }
  g_static_text_miss_dropped += 1;
}

static bool entry_poll_on() {
  if (s_dirty.entry_poll < 0) {
    const char* v = std::getenv("PSX_DIRTY_ENTRY_POLL");
    s_dirty.entry_poll = (v != nullptr && v[0] == '0') ? 0 : 1;
  }
  return s_dirty.entry_poll != 0;
}

// Where the loop goes after one instruction.
enum StepOutcome { kStepContinue, kStepEnd };

// After an instruction that transferred control to `pc`.
static StepOutcome after_transfer(CPUState* ctx, uint32_t target, uint32_t expect, uint32_t* pc) {
  const uint32_t from = *pc;
  const uint32_t t = ctx->pc;
  if (g_psx_call_bail != 0 || t == 0) return kStepEnd;
  if (boundary_check(ctx, t, kSiteTransfer, true) != kBoundaryContinue) return kStepEnd;
  const uint32_t last = g_debug_last_store_pc;
  xprobe_event(last, kXprobeKindTransfer, 0, t, fetch_word(last & kPhysMask), ctx->gpr[kPsxRegSP],
               ctx->gpr[kPsxRegRA], 1);
  ctx->pc = t;
  // A run that began in the kernel area is one block only.
  if ((target & kAbove64KMask) == 0 || t == expect || (t & kAbove64KMask) == 0) return kStepEnd;
  const uint32_t phys = t & kPhysMask;
  if (!dirty_ram_page_written(phys)) return kStepEnd;  // generated code continues
  if (overlay_loader_is_candidate(phys) != 0 && overlay_loader_dispatch(ctx, t) != 0) {
    g_dirty_ram_native_handoffs += 1;
    return kStepEnd;
  }
  dirty_ram_log_flow(ctx, from, t);
  *pc = t;
  return kStepContinue;
}

// After an instruction that continues at `next`.
static StepOutcome after_straight(CPUState* ctx, uint32_t next, uint32_t expect, uint32_t* pc) {
  if (expect != 0 && next == expect) {
    boundary_check(ctx, next, kSiteExpect, true);
    return kStepEnd;
  }
  if (dirty_ram_page_written(next & kPhysMask)) {
    *pc = next;
    return kStepContinue;
  }
  boundary_check(ctx, next, kSiteFallThrough, true);
  return kStepEnd;
}

// An unsupported instruction after the run has begun: the guest function
// cannot be finished, and skipping the rest of it would corrupt the game
// silently, so the run stops.
[[noreturn]] static void stop_midblock(CPUState* ctx, uint32_t target, uint32_t n) {
  g_dirty_ram_unsupported_midblock += 1;
  g_dirty_ram_last_unsupported_entry = target;
  g_dirty_ram_last_unsupported_entry_ra = ctx->gpr[kPsxRegRA];
  g_dirty_ram_last_unsupported_entry_sp = ctx->gpr[kPsxRegSP];
  g_dirty_ram_last_unsupported_insns = n;
  g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
  g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
  g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
  exec_unsupported_halt();
}

// The instruction guard's stop: continuation at `next`.
static void guard_yield(CPUState* ctx, DirtyPcRow* row, uint32_t next) {
  g_dirty_ram_guard_yields += 1;
  g_dirty_ram_blocks_run += 1;
  g_dirty_ram_last_unsupported_pc = next;
  g_dirty_ram_last_unsupported_insn = fetch_word(next & kPhysMask);
  g_dirty_ram_last_unsupported_reason = "instruction guard";
  if (row != nullptr) row->insns += kInsnGuard;
  g_dirty_interp_chain_target = next;
  ctx->pc = next;
  if (g_dirty_ram_insns_run - s_dirty.last_pump_insns > kPumpGapInsns) exit_boundary_check(ctx, kSiteGuard);
}

int dirty_ram_dispatch(CPUState* ctx, uint32_t target, uint32_t expect) {
  psx_dispatch_recursion_guard();

  const int32_t saved_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase;
  if (target == kSite954) dispatch_site_count(&g_site_dd954);
  if (target == kSite264) dispatch_site_count(&g_site_dd264);
  g_dirty_interp_active = 1;
  g_exec_phase = kPhaseInterpreter;

  if (target == kPsxSentinelEpc) {
    // The return address exception delivery uses when it has no safe one:
    // inside the handler it ends the handler; outside it resumes a pending
    // asynchronous return from exception, else nothing follows.
    const bool in_exception = psx_get_in_exception() != 0;
    g_sentinel_reach_dirty += 1;
    if (!in_exception) g_sentinel_reach_traps += 1;
    ctx->pc = 0;
    g_sentinel_reach_async = g_async_rfe_resume_pc;
    if (in_exception) psx_exception_longjmp();
    if (g_async_rfe_resume_pc != 0) {
      g_async_rfe_fire_count += 1;
      ctx->pc = g_async_rfe_resume_pc;
    }
    return exit_handled(ctx, target, saved_active, saved_phase);
  }

  const uint32_t phys = target & kPhysMask;
  const uint32_t ra = ctx->gpr[kPsxRegRA];
  const uint32_t sp = ctx->gpr[kPsxRegSP];
  xprobe_event(ra, kXprobeKindDispatch, 1, target, 0, sp, ra, 0);
  bool want_interp = false;
  bool text_miss = false;
  int text_class = 0;
  if (psx_game_address_in_text(target) != 0) {
    if (psx_game_is_function_entry(target) != 0) {
      if (psx_game_text_native_ok(target) != 0) {
        g_mixed_depth += 1;
        ls_func_enter(target, ctx);
        g_exec_phase = kPhaseGenerated;
        const int ran = psx_dispatch_game_compiled_checked(ctx, target);
        g_exec_phase = kPhaseInterpreter;
        ls_func_exit(target, ctx, ran);
        g_mixed_depth -= 1;
        if (ran != 0) return exit_handled(ctx, target, saved_active, saved_phase);
      } else {
        want_interp = true;
      }
    } else {
      // Inside a function: only the interpreter can enter there.
      text_miss = true;
      text_class = dirty_ram_text_dispatch_classify(phys);
      want_interp = true;
    }
  }

  // Native overlay code.
  bool fp_pending = false;
  uint32_t before[kOverlayRegsSnapWords] = {};
  if (overlay_fp_enabled() != 0) {
    if ((target & kAbove64KMask) != 0 && phys < g_overlay_region_floor && !dirty_ram_page_written(phys)) {
      if (overlay_loader_dispatch(ctx, target) != 0) {
        return exit_handled(ctx, target, saved_active, saved_phase);
      }
    } else if (overlay_loader_is_candidate(phys) != 0) {
      overlay_regs_snap(before, ctx);
      dirty_ram_log_count_freeze(phys);
      if (overlay_loader_dispatch(ctx, target) != 0) {
        overlay_fp_log(target, before, ctx, 1);
        return exit_handled(ctx, target, saved_active, saved_phase);
      }
      fp_pending = true;  // the interpreted run is fingerprinted instead
    }
  } else if (overlay_loader_dispatch(ctx, target) != 0) {
    return exit_handled(ctx, target, saved_active, saved_phase);
  }

  if (dirty_ram_is_dirty(phys) == 0 && !want_interp) return exit_unhandled(saved_active, saved_phase);
  if ((phys & kAbove64KMask) == 0 || phys >= g_overlay_region_floor || dirty_ram_page_written(phys)) {
    g_dirty_window_dispatches += 1;
  }

  // Interpreter entry.
  g_unsupported_seen = 0;
  DirtyPcRow* row = pc_row(phys);
  if (row != nullptr) row->hits += 1;
  if (target != g_dirty_interp_chain_target) {
    if (row != nullptr) row->entries += 1;
    if (text_miss) count_text_miss(phys, text_class);
  }
  g_dirty_interp_chain_target = 0;
  dirty_ram_log_block(ctx, target);
  if (debug_server_dirty_break_maybe_pause(target, ctx) != 0) debug_server_wait_if_paused();
  s_dirty.entries += 1;
  if (entry_poll_on() && s_dirty.entries % kEntryPollEvery == 0) {
    ctx->pc = target;
    psx_check_interrupts(ctx);
  }

  uint32_t pc = target;
  uint32_t n = 0;
  for (;;) {
    const uint32_t prev_ra = ctx->gpr[kPsxRegRA];
    const uint32_t prev_s0 = ctx->gpr[16];
    const bool logged = dirty_ram_log_wanted(pc);
    const uint32_t word = logged ? fetch_word(pc & kPhysMask) : 0;
    uint32_t next = 0;
    const int r = exec_one(ctx, pc, &next);
    if (ctx->gpr[kPsxRegRA] == 1 && prev_ra != 1) psx_ra_tripwire(ctx, prev_ra, pc, 0);
    if (logged) dirty_ram_log_insn(ctx, pc, word, prev_ra, prev_s0, next, r != 0 ? ctx->pc : next, r);
    if (g_unsupported_seen != 0) {
      // The first word: the dispatcher's unknown-target path decides.
      if (n == 0) return exit_unhandled(saved_active, saved_phase);
      stop_midblock(ctx, target, n);
    }
    g_dirty_ram_insns_run += 1;
    n += 1;
    if (r != 0) {
      if (after_transfer(ctx, target, expect, &pc) == kStepEnd) break;
      if (n % kPollInsns == 0) debug_server_poll();
    } else if (after_straight(ctx, next, expect, &pc) == kStepEnd) {
      break;
    }
    if (n >= kInsnGuard) {
      guard_yield(ctx, row, pc);
      if (fp_pending) overlay_fp_log(target, before, ctx, 0);
      return exit_handled(ctx, target, saved_active, saved_phase);
    }
  }

  g_dirty_ram_blocks_run += 1;
  if (row != nullptr) row->insns += n;
  g_dirty_interp_chain_target = ctx->pc;
  if (fp_pending) overlay_fp_log(target, before, ctx, 0);
  return exit_handled(ctx, target, saved_active, saved_phase);
}

// ---- Reports

void dirty_ram_json_put(char* buf, int size, int& len, const char* fmt, ...) {
  if (len >= size - 1) return;
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, args);
  va_end(args);
  if (n > 0) len = (n < size - len) ? len + n : size - 1;
}

static int site_json(char* buf, int size, int len, const char* name, const DispatchSiteStats& s) {
  dirty_ram_json_put(buf, size, len,
                     "\"%s\":{\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name,
                     s.max_per_frame, s.cur_frame, s.cur_count);
  const uint64_t kept = s.history_seq < DispatchSiteStats::kHistory ? s.history_seq : DispatchSiteStats::kHistory;
  bool first = true;
  for (uint64_t seq = s.history_seq - kept; seq < s.history_seq; ++seq) {
    if (size - len < 96) break;
    const DispatchSiteStats::Entry& e = s.history[seq % DispatchSiteStats::kHistory];
    dirty_ram_json_put(buf, size, len, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", first ? "" : ",", e.frame, e.count,
        static_cast<unsigned long long>(e.cycle));
    first = false;
  }
  dirty_ram_json_put(buf, size, len, "]},\n");
  return len;
}

int dirty_ram_re954_json(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  int len = 0;
  len = site_json(buffer, size, len, "reentry_interp_8001A954", g_site_interp);
  len = site_json(buffer, size, len, "dispatch_8001A954", g_site_dd954);
  len = site_json(buffer, size, len, "dispatch_80046264", g_site_dd264);
  return len;
}

void dirty_ram_interp_reset() {
  s_dirty = kDirtyStart;
  g_dirty_interp_chain_target = 0;
  g_dirty_ram_blocks_run = 0;
  g_dirty_ram_guard_yields = 0;
  g_dirty_ram_native_handoffs = 0;
  g_dirty_ram_unsupported_midblock = 0;
  g_dirty_window_dispatches = 0;
  g_dirty_ram_last_unsupported_entry = 0;
  g_dirty_ram_last_unsupported_entry_ra = 0;
  g_dirty_ram_last_unsupported_entry_sp = 0;
  g_dirty_ram_last_unsupported_insns = 0;
  g_dirty_ram_last_unsupported_pc = 0;
  g_dirty_ram_last_unsupported_insn = 0;
  g_dirty_ram_last_unsupported_reason = "";
  std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table);
  std::memset(g_static_text_miss_table, 0, sizeof g_static_text_miss_table);
  g_static_text_miss_dropped = 0;
  g_overlay_region_floor = 0x98000;
  g_exec_phase = kPhaseGenerated;
  g_dirty_interp_active = 0;
  g_dirty_safe_resume_pc = 0;
  g_cosim_dirty_pump_site = 0;
  g_mixed_depth = 0;
  g_dirty_ram_insns_run = 0;
  g_dirty_pump_count = 0;
  g_dirty_pump_max_gap_insns = 0;
  g_async_rfe_fire_count = 0;
  g_sentinel_reach_dirty = 0;
  g_sentinel_reach_traps = 0;
  g_sentinel_reach_async = 0;
  g_pczero_count = 0;
  g_pczero_latched = 0;
  g_pczero_addr = 0;
  g_pczero_ra = 0;
  g_pczero_in_exc = 0;
  g_pczero_async_rfe = 0;
  g_pczero_dirty_safe = 0;
  g_site_dd954 = kSiteStart;
  g_site_dd264 = kSiteStart;
  g_site_interp = kSiteStart;
}
