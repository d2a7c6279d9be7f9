// The dispatcher's fallback for guest code the generated tables do not serve.
//
// Model: for one target the tiers are tried in a fixed order. An unchanged
// game function (a row of the game table whose text still equals the text it
// was compiled from) runs as generated code, even when other code on its page
// was written; then native overlay code gets its chance; then, for written
// game text or any written page, the interpreter. A target that none of them
// takes is answered 0 and the dispatcher hands it to the unknown-target path.
//
// The interpreter comes with the runtime-loaded-code work: until then every
// target that would need it is answered 0 here.
//
// Generated code, exception delivery and thread switches may longjmp across
// this function, so its frame keeps plain data only; exception entry and the
// run loop repair the flags it would have restored.
#include "overlay/dirty_ram_interp.h"

#include <cstdarg>
#include <cstdio>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "debug/debug_server.h"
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
static constexpr uint32_t kSiteExitCheck = 6;

struct DirtyDispatchState {
  uint64_t last_pump_insns;  // g_dirty_ram_insns_run at the last boundary check
};

static DirtyDispatchState s_dirty = {};

// ---- Flags shared with exception delivery, thread switches and the tiers

uint32_t g_overlay_region_floor = 0x98000;
// At rest the emulation thread runs generated code.
int32_t g_exec_phase = kPhaseGenerated;
int32_t g_dirty_interp_active = 0;
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;
int32_t g_mixed_depth = 0;
uint64_t g_dirty_ram_insns_run = 0;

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

static constexpr DispatchSiteStats kSiteStart = {{}, 0, 0, kNoFrame, 0};
DispatchSiteStats g_site_dd954 = kSiteStart;
DispatchSiteStats g_site_dd264 = kSiteStart;
DispatchSiteStats g_site_interp = kSiteStart;

int dirty_ram_interp_is_active() { return g_dirty_interp_active; }

int psx_exec_phase() { return g_exec_phase; }

static void site_count(DispatchSiteStats* s) {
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

static bool page_written(uint32_t phys) {
  return dirty_ram_is_dirty(phys) != 0 || dirty_ram_text_page_diverged(phys) != 0;
}

// The interrupt check made on the way out after a long interpreted stretch.
// Exception delivery uses the boundary address as the return address.
static void exit_boundary_check(CPUState* ctx) {
  const uint32_t p = ctx->pc;
  s_dirty.last_pump_insns = g_dirty_ram_insns_run;
  const uint32_t saved_site = g_cosim_dirty_pump_site;
  g_dirty_safe_resume_pc = p;
  g_cosim_dirty_pump_site = kSiteExitCheck;
  psx_check_interrupts(ctx);
  g_cosim_dirty_pump_site = saved_site;
  g_dirty_safe_resume_pc = 0;
  // An asynchronous return from exception consumed the continuation.
  if (ctx->pc == 0 && p != 0) {
    ctx->pc = p;
    g_async_rfe_fire_count += 1;
  }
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
    exit_boundary_check(ctx);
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

int dirty_ram_dispatch(CPUState* ctx, uint32_t target, uint32_t /*expect: the interpreter's stop*/) {
  psx_dispatch_recursion_guard();

  const int32_t saved_active = g_dirty_interp_active;
  const int32_t saved_phase = g_exec_phase;
  if (target == kSite954) site_count(&g_site_dd954);
  if (target == kSite264) site_count(&g_site_dd264);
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
  if (psx_game_address_in_text(target) != 0) {
    if (psx_game_is_function_entry(target) != 0) {
      if (psx_game_text_native_ok(target) != 0) {
        g_mixed_depth += 1;
        ls_func_enter(target, ctx);
        g_exec_phase = kPhaseGenerated;
        const int ran = psx_dispatch_game_compiled(ctx, target);
        g_exec_phase = kPhaseInterpreter;
        ls_func_exit(target, ctx, ran);
        g_mixed_depth -= 1;
        if (ran != 0) return exit_handled(ctx, target, saved_active, saved_phase);
      } else {
        want_interp = true;
      }
    } else {
      // Inside a function: only the interpreter can enter there. (Its miss
      // statistics by class come with the interpreter.)
      want_interp = true;
    }
  }

  // Native overlay code.
  if (overlay_fp_enabled() != 0) {
    if ((target & kAbove64KMask) != 0 && phys < g_overlay_region_floor && !page_written(phys)) {
      if (overlay_loader_dispatch(ctx, target) != 0) {
        return exit_handled(ctx, target, saved_active, saved_phase);
      }
    } else if (overlay_loader_is_candidate(phys) != 0) {
      uint32_t before[kOverlayRegsSnapWords];
      overlay_regs_snap(before, ctx);
      if (overlay_loader_dispatch(ctx, target) != 0) {
        overlay_fp_log(target, before, ctx, 1);
        return exit_handled(ctx, target, saved_active, saved_phase);
      }
      // An interpreted run of a known candidate would be fingerprinted too.
    }
  } else if (overlay_loader_dispatch(ctx, target) != 0) {
    return exit_handled(ctx, target, saved_active, saved_phase);
  }

  if (dirty_ram_is_dirty(phys) == 0 && !want_interp) return exit_unhandled(saved_active, saved_phase);

  // The interpreter would take the target from here; it comes with the
  // runtime-loaded-code work, so for now the dispatcher's unknown-target
  // path gets it (a jump stub is still followed there).
  return exit_unhandled(saved_active, saved_phase);
}

// ---- Reports

// snprintf at `len`, which stays at most size - 1 when the text is cut.
__attribute__((format(printf, 4, 5))) static void json_put(char* buf, int size, int& len, const char* fmt, ...) {
  if (len >= size) return;
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, args);
  va_end(args);
  if (n > 0) len = (n < size - len) ? len + n : size - 1;
}

static int site_json(char* buf, int size, int len, const char* name, const DispatchSiteStats& s) {
  json_put(buf, size, len, "\"%s\":{\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name,
      s.max_per_frame, s.cur_frame, s.cur_count);
  const uint64_t kept = s.history_seq < DispatchSiteStats::kHistory ? s.history_seq : DispatchSiteStats::kHistory;
  bool first = true;
  for (uint64_t seq = s.history_seq - kept; seq < s.history_seq; ++seq) {
    if (size - len < 96) break;
    const DispatchSiteStats::Entry& e = s.history[seq % DispatchSiteStats::kHistory];
    json_put(buf, size, len, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", first ? "" : ",", e.frame, e.count,
        static_cast<unsigned long long>(e.cycle));
    first = false;
  }
  json_put(buf, size, len, "]},\n");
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
  s_dirty = {};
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
