// Calls made by interpreted code.
//
// The callee is usually unchanged generated code or native overlay code, so
// it runs natively, nested on the host stack, and interpretation resumes at
// the link when the callee came back there with the stack pointer it was
// called with. A callee that returns elsewhere raises the bail, which unwinds
// the nested levels to the one expecting that address.
//
// Deep interpreted/compiled recursion nests host frames for every guest call;
// past a host-stack budget the bail flattens the nesting instead (the
// outermost dispatcher continues at the callee with the stack unwound).
#include "overlay/dirty_ram_handoff.h"

#include <pthread.h>

#include <cstdlib>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/dirty_ram_xprobe.h"
#include "overlay/overlay_loader.h"
#include "platform/fiber.h"

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr uint32_t kAbove64KMask = 0x1FFF0000;
constexpr int32_t kPhaseGenerated = 3;
constexpr int kSiteCallReturn = 5;

constexpr int32_t kDefaultStackKb = 700;
constexpr int32_t kMinStackKb = 64;

constexpr uint32_t kSite954 = 0x8001A954;

// Boundary event kinds of the probe: calls by JAL-like and JALR
// instructions, and the outcome of a hand-off.
constexpr int kXprobeKindCall = 0;
constexpr int kXprobeKindCallReg = 1;
constexpr int kXprobeKindOutcome = 6;

// First words that would not be interpreted when met as a callee's entry.
constexpr uint32_t kWordErased = 0xFFFFFFFF;
constexpr uint32_t kWordFilled = 0xFFFFFFFD;

struct HandoffState {
  int32_t owner;     // stack guard on; -1 until "PSX_MIXED_OWNER" is read
  int32_t stack_kb;  // -1 until "PSX_MIXED_STACK_KB" is read
};

HandoffState s_handoff = {-1, -1};

// The host thread's stack base (its highest address), per thread.
thread_local uintptr_t t_thread_stack_high = 0;

bool same_phys(uint32_t a, uint32_t b) { return ((a ^ b) & kPhysMask) == 0; }

void read_switches() {
  if (s_handoff.owner >= 0) return;
  const char* owner = std::getenv("PSX_MIXED_OWNER");
  s_handoff.owner = (owner != nullptr && owner[0] == '0') ? 0 : 1;
  const char* kb = std::getenv("PSX_MIXED_STACK_KB");
  int32_t limit = kDefaultStackKb;
  if (kb != nullptr && kb[0] != '\0') {
    const long v = std::strtol(kb, nullptr, 10);
    limit = v < kMinStackKb ? kMinStackKb : v > INT32_MAX / 1024 ? INT32_MAX / 1024 : static_cast<int32_t>(v);
  }
  s_handoff.stack_kb = limit;
}

}  // namespace

uintptr_t dirty_ram_host_stack_high() {
  const PlatformFiber* fiber = fiber_current();
  if (fiber != nullptr) return fiber_stack_bounds(fiber).high;
  if (t_thread_stack_high == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        t_thread_stack_high = reinterpret_cast<uintptr_t>(addr) + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return t_thread_stack_high;
}

namespace {

bool host_stack_deep() {
  const uintptr_t high = dirty_ram_host_stack_high();
  if (high == 0) return false;  // unknown bounds: no guard
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return high > here && high - here > static_cast<uintptr_t>(s_handoff.stack_kb) * 1024u;
}

void report(uint32_t pc, uint32_t target, int sub_kind, const CPUState* ctx) {
  if (!dirty_ram_xprobe_watched(target)) return;
  xprobe_event(pc, kXprobeKindOutcome, sub_kind, target, ctx->gpr[2], ctx->gpr[kPsxRegSP], ctx->gpr[kPsxRegRA], 1);
}

// The return from a call that kept its contract: the boundary check at link.
int resume_at_link(CPUState* ctx, uint32_t link, uint32_t* next) {
  const uint32_t kept = ctx->pc;
  if (dirty_ram_pump_boundary(ctx, link, kSiteCallReturn) != 0) return 1;
  ctx->pc = kept;
  *next = link;
  return 0;
}

// Settles a JAL-like call after native code ran. `first` is the first of the
// tier's four sub-kinds.
int settle(CPUState* ctx, uint32_t pc, uint32_t target, uint32_t link, uint32_t sp0, int first, uint32_t* next) {
  if (g_psx_call_bail != 0) {
    report(pc, target, first, ctx);
    return 1;
  }
  if (ctx->pc != 0) {
    report(pc, target, first + 1, ctx);
    return 1;
  }
  if (ctx->gpr[kPsxRegSP] != sp0 || !same_phys(ctx->gpr[kPsxRegRA], link)) {
    g_psx_call_bail = 1;
    g_psx_bail_first += 1;
    psx_bail_record(link, sp0, ctx->gpr[kPsxRegRA], ctx->gpr[kPsxRegSP]);
    ctx->pc = ctx->gpr[kPsxRegRA];
    report(pc, target, first + 2, ctx);
    return 1;
  }
  report(pc, target, first + 3, ctx);
  if (dirty_ram_pump_boundary(ctx, link, kSiteCallReturn) != 0) return 1;
  ctx->pc = 0;
  *next = link;
  return 0;
}

bool interpretable_here(uint32_t target) {
  return (target & kAbove64KMask) != 0 && dirty_ram_page_written(target & kPhysMask);
}

int call_jal(CPUState* ctx, uint32_t pc, uint32_t target, uint32_t link, uint32_t* next) {
  const uint32_t sp0 = ctx->gpr[kPsxRegSP];
  ctx->pc = 0;
  if (interp_enter_compiled(ctx, target) != 0) return settle(ctx, pc, target, link, sp0, 2, next);
  ctx->pc = 0;
  if (overlay_loader_call_native(ctx, target) != 0) return settle(ctx, pc, target, link, sp0, 6, next);
  if (interpretable_here(target)) {
    const uint32_t w = fetch_word(target & kPhysMask);
    if (w != kWordErased && w != kWordFilled && exec_word_supported(w)) {
      report(pc, target, 11, ctx);
      ctx->pc = target;  // the callee is interpreted in the same loop
      return 1;
    }
    report(pc, target, 12, ctx);
  } else {
    report(pc, target, 10, ctx);
  }
  return dispatch_nonlocal_call(ctx, target, link, next);
}

int call_jalr(CPUState* ctx, uint32_t target, uint32_t link, uint32_t word, uint32_t* next) {
  const uint32_t sp0 = ctx->gpr[kPsxRegSP];
  ctx->pc = 0;
  if (interp_enter_compiled(ctx, target) == 0) {
    ctx->pc = 0;
    if (overlay_loader_call_native(ctx, target) == 0) {
      if (interpretable_here(target)) {
        ctx->pc = target;
        return 1;
      }
      return dispatch_nonlocal_call(ctx, target, link, next);
    }
  }
  if (g_psx_call_bail != 0 || ctx->pc != 0) return 1;
  const uint32_t rd = (word >> 11) & 31;
  // Only a link in ra makes a return to it checkable.
  if (rd == 0 || rd == kPsxRegRA) {
    const int c = psx_call_contract(ctx, link, sp0);
    if (c != 0) return c;
  }
  return resume_at_link(ctx, link, next);
}

}  // namespace

int interp_enter_compiled(CPUState* ctx, uint32_t target) {
  if (target == kSite954) dispatch_site_count(&g_site_interp);
  if (psx_game_text_native_ok(target) == 0) return 0;
  read_switches();
  if (s_handoff.owner != 0 && host_stack_deep()) {
    ctx->pc = target;
    g_psx_call_bail = 1;
    return 1;
  }
  g_mixed_depth += 1;
  ls_func_enter(target, ctx);
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = kPhaseGenerated;
  const int r = psx_dispatch_game_compiled(ctx, target);
  g_exec_phase = saved_phase;
  ls_func_exit(target, ctx, r);
  g_mixed_depth -= 1;
  return r;
}

int psx_call_contract(CPUState* ctx, uint32_t link, uint32_t sp0) {
  const uint32_t sp = ctx->gpr[kPsxRegSP];
  if (g_psx_call_bail != 0) {
    if (same_phys(ctx->pc, link) && sp == sp0) {
      // The unwinding looked for this very frame.
      ctx->pc = 0;
      g_psx_call_bail = 0;
      g_psx_bail_resolved += 1;
      return 0;
    }
    return 1;
  }
  const uint32_t ra = ctx->gpr[kPsxRegRA];
  if (sp == sp0 && same_phys(ra, link)) return 0;
  g_psx_bail_first += 1;
  g_psx_call_bail = 1;
  psx_bail_record(link, sp0, ra, sp);
  ctx->pc = ra;
  return 1;
}

int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t link, uint32_t* next) {
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = kPhaseGenerated;
  ctx->pc = 0;
  psx_dispatch_call(ctx, target, link);
  g_exec_phase = saved_phase;
  if (g_psx_call_bail != 0 || ctx->pc != 0) return 1;
  if (dirty_ram_pump_boundary(ctx, link, kSiteCallReturn) != 0) return 1;
  ctx->pc = 0;
  *next = link;
  return 0;
}

int interp_call(CPUState* ctx, uint32_t pc, uint32_t target, uint32_t link, uint32_t word, uint32_t* next) {
  // A delay slot the interpreter could not run: the call is not made, the
  // dispatch loop stops on the latch.
  if (g_unsupported_seen != 0) return 1;
  const bool jalr = (word >> 26) == 0 && (word & 0x3F) == 0x09;
  xprobe_event(pc, jalr ? kXprobeKindCallReg : kXprobeKindCall, 0, target, fetch_word((pc + 4) & kPhysMask),
               ctx->gpr[kPsxRegSP], ctx->gpr[kPsxRegRA], 1);
  if (g_precise_mode != 0 || g_ls_replay_active != 0) {
    ctx->pc = target;
    return 1;
  }
  const int r = jalr ? call_jalr(ctx, target, link, word, next) : call_jal(ctx, pc, target, link, next);
  // Whatever the nested levels latched was settled there; this run's own
  // instruction completed.
  g_unsupported_seen = 0;
  return r;
}

void dirty_ram_handoff_reset() { s_handoff = {-1, -1}; }
