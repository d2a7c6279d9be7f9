// Interrupt checks inside native overlay code.
//
// A native function reaches a check point at every branch and before every
// leave, far more often than the guest needs interrupts; the switches thin
// those checks out. While a native call unit is open the check is left to the
// end of the unit. What a check changes for its duration (the idle-note
// suppression, a hidden CD-ROM line) goes on the loader's undo stack, so an
// exception escape out of the delivery puts it back.
#include "overlay/overlay_irq.h"

#include <cstdlib>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader_internal.h"
#include "platform/env_switch.h"

int32_t g_overlay_checks_plain = 1;

namespace {

constexpr uint32_t kCdromBit = 1u << kIrqCdrom;
constexpr uint32_t kSrIec = 1u << 0;
constexpr uint32_t kSrIm2 = 1u << 10;
constexpr uint64_t kNoCheck = ~0ull;

struct IrqState {
  int32_t suppress;
  uint32_t ratelimit;
  uint32_t callcount;
  uint64_t suppressed;
  uint32_t budget_cycles;
  uint64_t last_check_cycle = kNoCheck;
  int32_t cdrom_only;
  int32_t defer_cdrom;
  int32_t post_pump;
};
IrqState s_irq;

void refresh_plain() { g_overlay_checks_plain = s_irq.suppress == 0 && s_irq.budget_cycles == 0 ? 1 : 0; }

bool budget_allows() {
  if (s_irq.budget_cycles == 0) return true;
  const uint64_t now = psx_get_cycle_count();
  if (s_irq.last_check_cycle != kNoCheck && now - s_irq.last_check_cycle < s_irq.budget_cycles) return false;
  s_irq.last_check_cycle = now;
  return true;
}

// Rules 2-5 of a check point; true when the check goes on.
bool check_allowed() {
  if (s_irq.suppress != 0) {
    if (s_irq.ratelimit == 0 || ++s_irq.callcount % s_irq.ratelimit != 0) {
      ++s_irq.suppressed;
      return false;
    }
  }
  if (s_irq.cdrom_only != 0 && (i_stat & i_mask) == kCdromBit) {
    ++s_irq.suppressed;
    return false;
  }
  if (!budget_allows()) {
    ++s_irq.suppressed;
    return false;
  }
  return true;
}

bool delivery_wanted(CPUState* ctx) {
  if ((i_stat & i_mask) == 0) return false;
  const uint32_t sr = ctx->cop0[kPsxCop0SR];
  if ((sr & kSrIec) == 0 || (sr & kSrIm2) == 0) return false;
  return psx_interrupt_delivery_needed(ctx) != 0;
}

// Whether resume_pc is inside the innermost native call: then the check is an
// interior one and must not count as the guest idling.
bool interior_check(const CPUState* ctx, uint32_t resume_pc) {
  const uint32_t pa = resume_pc & kOlPhysMask;
  if (pa == (ctx->gpr[kPsxRegRA] & kOlPhysMask)) return true;
  if (s_ol.active_depth <= 0) return false;
  const OverlayCandidate& c = s_ol.cand[static_cast<size_t>(s_ol.active_stack[s_ol.active_depth - 1])];
  for (int i = 0; i < c.nranges; ++i) {
    if (pa >= c.start[i] && pa - c.start[i] < c.length[i]) return true;
  }
  return false;
}

void deliver(CPUState* ctx, bool at, uint32_t resume_pc) {
  const bool hide = s_irq.defer_cdrom != 0 && (i_stat & kCdromBit) != 0;
  int undo_hide = -1;
  if (hide) {
    undo_hide = ol_undo_push(OlUndo::kCdromBit, 1);
    i_stat &= ~kCdromBit;
  }
  if (!at) {
    psx_check_interrupts(ctx);
  } else {
    const bool interior = interior_check(ctx, resume_pc);
    int undo_idle = -1;
    if (interior) {
      undo_idle = ol_undo_push(OlUndo::kIdleNote, static_cast<uint32_t>(g_idle_note_suppress));
      ++g_idle_note_suppress;
    }
    psx_check_interrupts_at(ctx, resume_pc);
    if (interior) ol_undo_pop(undo_idle);
  }
  if (hide) ol_undo_pop(undo_hide);
}

void checkpoint(CPUState* ctx, bool at, uint32_t resume_pc) {
  if (g_call_unit_depth > 0) return;
  if (!check_allowed()) return;
  if (!delivery_wanted(ctx)) return;
  deliver(ctx, at, resume_pc);
}

}  // namespace

void overlay_ci_wrapper(CPUState* ctx) { checkpoint(ctx, false, 0); }
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc) { checkpoint(ctx, true, resume_pc); }

void overlay_post_dispatch_irq_pump(CPUState* ctx) {
  if (s_irq.post_pump == 0 || ol_shadow_running() != 0) return;
  if (!budget_allows()) {
    ++s_irq.suppressed;
    return;
  }
  if (ctx->pc != 0) {
    psx_check_interrupts_at(ctx, ctx->pc);
  } else {
    psx_check_interrupts(ctx);
  }
}

int overlay_loader_set_irq_suppress(int on, uint32_t ratelimit) {
  s_irq.callcount = 0;
  s_irq.suppressed = 0;
  s_irq.ratelimit = ratelimit;
  s_irq.suppress = on != 0 ? 1 : 0;
  refresh_plain();
  return s_irq.suppress;
}

void overlay_loader_get_irq_suppress(int* on, uint32_t* ratelimit, uint64_t* suppressed) {
  if (on != nullptr) *on = s_irq.suppress;
  if (ratelimit != nullptr) *ratelimit = s_irq.ratelimit;
  if (suppressed != nullptr) *suppressed = s_irq.suppressed;
}

void overlay_irq_read_switches() {
  const char* v = nullptr;
  if (env_switch_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
    overlay_loader_set_irq_suppress(1, 0);
    loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if ((v = std::getenv("PSX_OVERLAY_IRQ_RATELIMIT")) != nullptr && v[0] != '\0') {
    uint32_t n = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    if (n == 0) n = 1;
    overlay_loader_set_irq_suppress(1, n);
    loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
  }
  if ((v = std::getenv("PSX_OVERLAY_IRQ_BUDGET")) != nullptr && v[0] != '\0') {
    s_irq.budget_cycles = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    s_irq.last_check_cycle = kNoCheck;
    refresh_plain();
    loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", s_irq.budget_cycles);
  }
  if (env_switch_on("PSX_OVERLAY_IRQ_NO_CDROM")) {
    s_irq.cdrom_only = 1;
    loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (env_switch_on("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    s_irq.defer_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (env_switch_on("PSX_OVERLAY_IRQ_POST_PUMP")) {
    s_irq.post_pump = 1;
    s_irq.last_check_cycle = kNoCheck;
    loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
}

void overlay_irq_reset() {
  s_irq = {};
  refresh_plain();
}

int32_t g_call_unit_depth = 0;
