// Interrupt lines, the vertical-blank counter and the check point.
//
// Generated code calls psx_check_interrupts_at at every branch. The common
// case (nothing pending, outside a handler) is one compare and a countdown,
// inline (interrupts_inline.h); the slow path services the vertical blank,
// the idle-loop detector, the save-state poll and a deferred BIOS thread
// switch, then runs the gate that decides whether the pending interrupt
// becomes an exception (interrupts_exception.cpp).
#include "core/interrupts.h"

#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts_internal.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_fiber.h"
#include "core/savestate.h"
#include "core/timers.h"
#include "debug/debug_server.h"
#include "debug/device_trace.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "overlay/dirty_ram_interp.h"

InterruptsState s_irq;
PsxIrqFastPath g_psx_irq_fast = {0, -1, kPsxIrqPollInterval, 0};
int32_t& g_idle_skip_enabled = g_psx_irq_fast.idle_skip;

IrqContextRecord g_irqctx_ring[kIrqContextRingSize];
uint64_t g_irqctx_seq = 0;
uint64_t total_checks = 0;
uint64_t exception_entries_total = 0;
uint64_t exception_reentry_blocks = 0;
uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
uint64_t g_vblank_raise_count = 0;
uint64_t g_irq_poll_count = 0;
uint64_t g_nestgate_depth = 0;
uint64_t g_nestgate_rfepend = 0;
uint64_t g_nestgate_escreason = 0;
uint64_t g_nestgate_iec = 0;

namespace {

constexpr uint32_t kSrIEc = 1u << 0;
constexpr uint32_t kSrIm2 = 1u << 10;  // the controller's line into the CPU
constexpr uint32_t kPollInterval = kPsxIrqPollInterval;
// A memory-card transfer that made progress within ten frames holds the blank.
constexpr uint64_t kCardHoldCycles = 10ull * kVblankPeriodCycles;

// Delivery outcomes of psx_interrupt_delivery_needed.
enum : int { kDiagDeferred, kDiagNonePending, kDiagSrClosed, kDiagCooldown, kDiagNested, kDiagNeeded };

void note_sio_progress() {
  const uint32_t seq = sio_get_seq();
  if (seq != s_irq.last_sio_seq_seen) {
    s_irq.last_sio_seq_seen = seq;
    s_irq.last_sio_progress_cycle = psx_cycle_count;
  }
}

bool card_transfer_holds_vblank() {
  if (sio_card_protocol_active() == 0) return false;
  const uint64_t now = psx_cycle_count;
  return now < s_irq.last_sio_progress_cycle || now - s_irq.last_sio_progress_cycle < kCardHoldCycles;
}

void vblank_service() {
  if (s_irq.in_exception != 0) return;
  while (s_irq.cycles_since_vblank >= kVblankPeriodCycles) {
    if (card_transfer_holds_vblank()) return;  // stays pending; overdue blanks follow later
    s_irq.cycles_since_vblank -= kVblankPeriodCycles;
    s_irq.dispatch_count = 0;
    ++g_vblank_raise_count;
    gpu_vblank_tick();  // raises line 0, then runs the host frame
  }
}

// Latches "PSX_IDLE_SKIP" on the first check.
inline bool idle_skip_on() {
  int32_t v = g_idle_skip_enabled;
  if (v < 0) v = psx_idle_skip_is_enabled();
  return v != 0;
}

inline bool resume_is_pollable(uint32_t pc) {
  // A save made here must be resumable: never poll with 0, the sentinel or a
  // misaligned address.
  return psx_is_dispatchable(pc) != 0 && (pc & 3u) == 0;
}

// The poll made on every 16,384th check that found nothing to do.
void fast_path_poll(CPUState* ctx, uint32_t resume) {
  // A poll may load a state: the polling loop under observation, if any, is
  // observed afresh.
  g_psx_spin_armed = 0;
  ++g_irq_poll_count;
  g_psx_irq_fast.poll_countdown = kPollInterval;
  if (resume_is_pollable(resume)) savestate_poll(ctx, resume);
  debug_server_poll();
}

// Counts a check that found nothing to do.
inline void fast_path_count(CPUState* ctx, uint32_t resume) {
  if (--g_psx_irq_fast.poll_countdown == 0) fast_path_poll(ctx, resume);
}

void clear_deferred_switch() {
  s_irq.defer_switch_pending = 0;
  s_irq.defer_switch_from = 0;
  s_irq.defer_switch_target = 0;
  interrupts_sync_fast_gate();
}

void leave_slow_path() {
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

// A BIOS thread switch that a handler made where it could not be carried out.
void run_deferred_switch(CPUState* ctx, uint32_t check_addr) {
  if (s_irq.defer_switch_pending == 0 || psx_hle_scheduler_enabled() == 0) return;
  const uint32_t from = s_irq.defer_switch_from;
  const uint32_t target = s_irq.defer_switch_target;
  if (from == 0 || target == 0 || psx_sched_current_tcb(ctx) != from) {
    clear_deferred_switch();
    debug_server_log_thread_event(kThreadEventDeferCancel, ctx, from, target, check_addr);
    return;
  }
  if (check_addr == 0 || (check_addr & 3u) != 0 || psx_is_dispatchable(check_addr) == 0 ||
      g_cosim_dirty_pump_site != 0) {
    return;  // stays pending until a safe check point
  }
  clear_deferred_switch();
  debug_server_log_thread_event(kThreadEventDeferDone, ctx, from, target, check_addr);
  psx_save_context_to_tcb(ctx, from, check_addr);
  psx_sched_set_current_tcb(ctx, target);
  s_irq.compiled_interrupt_resume_pc = 0;
  g_dirty_interp_active = 0;
  leave_slow_path();
  psx_scheduler_escape(kSchedResumeThread, target, 0);
}

// The gate: true when the pending interrupt may be delivered now.
bool gate_passes(CPUState* ctx) {
  if ((i_stat & i_mask) == 0) return false;
  const uint32_t sr = ctx->cop0[kPsxCop0SR];
  if (s_irq.in_exception != 0) {
    uint64_t* refusal = nullptr;
    if (s_irq.exception_nest_depth >= 2) refusal = &g_nestgate_depth;
    else if (g_rfe_escape_pending != 0) refusal = &g_nestgate_rfepend;
    else if (g_exc_escape_reason != 0) refusal = &g_nestgate_escreason;
    else if ((sr & kSrIEc) == 0) refusal = &g_nestgate_iec;
    if (refusal != nullptr) {
      ++*refusal;
      ++exception_reentry_blocks;
      return false;
    }
  }
  if (s_irq.post_exception_cooldown_until != 0) {
    if (psx_cycle_count < s_irq.post_exception_cooldown_until) return false;
    s_irq.post_exception_cooldown_until = 0;
  }
  if (s_irq.in_exception == 0 && (sr & kSrIEc) == 0) return false;
  return (sr & kSrIm2) != 0;
}

}  // namespace

// ---- Lines ---------------------------------------------------------------

void psx_irq_raise(int line, int detail) {
  i_stat |= 1u << (static_cast<unsigned>(line) & 31u);
  device_trace_note(line, detail);
}

int psx_get_in_exception() { return s_irq.in_exception; }

// ---- Vertical blank ------------------------------------------------------

void interrupts_advance_cycles(uint32_t n) {
  s_irq.cycles_since_vblank += n;
  note_sio_progress();
  vblank_service();
}

void interrupts_service_scheduled_events() {
  note_sio_progress();
  vblank_service();
}

// A blank that has come due but is held needs no service until its hold can
// end, so that the clock does not service the devices on every charged cycle
// meanwhile. A handler's hold ends with the handler, which brings the service
// forward itself (interrupts_enter_exception). A card transfer's hold ends
// when its ten frames run out, or when the serial port's state changes, which
// happens at its port accesses (each forces a service) and its own events.
uint32_t interrupts_cycles_to_vblank() {
  if (s_irq.cycles_since_vblank < kVblankPeriodCycles) return kVblankPeriodCycles - s_irq.cycles_since_vblank;
  if (s_irq.in_exception != 0) return kPsxNoEvent;
  if (card_transfer_holds_vblank()) {
    const uint64_t left = s_irq.last_sio_progress_cycle + kCardHoldCycles - psx_cycle_count;
    return left < kPsxNoEvent ? static_cast<uint32_t>(left) : kPsxNoEvent - 1;
  }
  return 0;
}

uint32_t cycles_to_next_event() {
  const uint32_t mask = i_mask;
  uint32_t best = (mask & (1u << kIrqVblank)) != 0 ? interrupts_cycles_to_vblank() : kPsxNoEvent;
  const uint32_t others[] = {timers_cycles_to_irq(mask), cdrom_cycles_to_irq(mask), dma_cycles_to_irq(mask),
                             sio_cycles_to_irq(mask)};
  for (uint32_t c : others) {
    if (c < best) best = c;
  }
  return best;
}

// ---- Check point ---------------------------------------------------------

void psx_check_interrupts(CPUState* ctx) {
  const bool idle_skip = idle_skip_on();

  if (s_irq.in_exception == 0) {
    if (s_irq.defer_switch_pending == 0 && !idle_skip && (i_stat & i_mask) == 0) {
      fast_path_count(ctx, s_irq.compiled_interrupt_resume_pc);
      return;
    }
  } else if ((ctx->cop0[kPsxCop0SR] & kSrIEc) == 0) {
    return;
  }

  const uint32_t check_addr =
      g_dirty_safe_resume_pc != 0 ? g_dirty_safe_resume_pc : s_irq.compiled_interrupt_resume_pc;
  s_irq.last_interrupt_check_pc = check_addr;
  s_irq.last_interrupt_check_cycle = psx_cycle_count;
  s_irq.last_check_valid = 1;
  ++g_ls_suppress_record;
  if ((++total_checks % kPollInterval) == 0) debug_server_poll();
  note_sio_progress();

  if (s_irq.in_exception == 0) vblank_service();
  psx_idle_note_check(ctx, check_addr);
  if (s_irq.in_exception == 0) {
    if (resume_is_pollable(check_addr)) {
      // A load does not come back (it resumes through the run loop): leave
      // the record suppression as this slow path found it.
      leave_slow_path();
      savestate_poll(ctx, check_addr);
      ++g_ls_suppress_record;
    }
    run_deferred_switch(ctx, check_addr);
    ++s_irq.dispatch_count;
  }

  if (gate_passes(ctx)) interrupts_enter_exception(ctx, check_addr);
  leave_slow_path();
}

int psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc) { return psx_check_interrupts_at_inline(ctx, resume_pc); }

int psx_check_interrupts_poll(CPUState* ctx, uint32_t resume_pc) {
  fast_path_poll(ctx, resume_pc);
  return 0;
}

int psx_check_interrupts_at_slow(CPUState* ctx, uint32_t resume_pc) {
  const uint32_t saved = s_irq.compiled_interrupt_resume_pc;
  s_irq.compiled_interrupt_resume_pc = resume_pc;
  psx_check_interrupts(ctx);
  s_irq.compiled_interrupt_resume_pc = saved;
  return 0;
}

int psx_interrupts_checked_at_current_cycle(uint32_t pc) {
  return s_irq.last_check_valid != 0 && s_irq.last_interrupt_check_cycle == psx_cycle_count &&
                 ((s_irq.last_interrupt_check_pc ^ pc) & 0x1FFFFFFFu) == 0
             ? 1
             : 0;
}

void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc) {
  if (psx_interrupts_checked_at_current_cycle(pc) != 0) return;
  psx_check_interrupts_at(ctx, pc);
}

int psx_interrupt_delivery_needed(CPUState* ctx) {
  if (s_irq.defer_switch_pending != 0) {
    ++s_irq.delivery_diag[kDiagDeferred];
    return 1;
  }
  if ((i_stat & i_mask) == 0) {
    ++s_irq.delivery_diag[kDiagNonePending];
    return 0;
  }
  const uint32_t sr = ctx->cop0[kPsxCop0SR];
  if ((sr & (kSrIEc | kSrIm2)) != (kSrIEc | kSrIm2)) {
    ++s_irq.delivery_diag[kDiagSrClosed];
    return 0;
  }
  if (s_irq.post_exception_cooldown_until != 0 && psx_cycle_count < s_irq.post_exception_cooldown_until) {
    ++s_irq.delivery_diag[kDiagCooldown];
    return 0;
  }
  if (s_irq.in_exception != 0 &&
      (s_irq.exception_nest_depth > 1 || g_rfe_escape_pending != 0 || g_exc_escape_reason != 0)) {
    ++s_irq.delivery_diag[kDiagNested];
    return 0;
  }
  ++s_irq.delivery_diag[kDiagNeeded];
  return 1;
}

// ---- Life cycle ----------------------------------------------------------

void interrupts_init() {
  s_irq.dispatch_count = 0;
  s_irq.in_exception = 0;
  interrupts_sync_fast_gate();
  s_irq.exception_nest_depth = 0;
  g_psx_dispatch_depth = 0;
  total_checks = 0;
  s_irq.post_exception_cooldown_until = 0;
  exception_entries_total = 0;
  exception_reentry_blocks = 0;
  s_irq.cycles_since_vblank = 0;
  s_irq.last_sio_seq_seen = sio_get_seq();
  s_irq.last_sio_progress_cycle = psx_cycle_count;
}

void interrupts_reset() {
  s_irq = {};
  g_psx_irq_fast.poll_countdown = kPollInterval;
  std::memset(g_irqctx_ring, 0, sizeof(g_irqctx_ring));
  g_irqctx_seq = 0;
  g_irq_deliver_count = g_vblank_deliver_count = g_cdrom_deliver_count = g_vblank_raise_count = 0;
  g_irq_poll_count = 0;
  g_nestgate_depth = g_nestgate_rfepend = g_nestgate_escreason = g_nestgate_iec = 0;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  interrupts_spin_reset();
  interrupts_init();
}

// ---- Diagnostics ---------------------------------------------------------

uint64_t psx_exception_setjmp_epoch() { return s_irq.exc_setjmp_epoch; }

void psx_get_freeze_diag(uint64_t* checks, uint32_t* dispatch_count, int32_t* in_exception, uint32_t* cooldown_left,
                         uint64_t* entries, uint64_t* reentry_blocks) {
  if (checks != nullptr) *checks = total_checks;
  if (dispatch_count != nullptr) *dispatch_count = s_irq.dispatch_count;
  if (in_exception != nullptr) *in_exception = s_irq.in_exception;
  if (cooldown_left != nullptr) {
    const uint64_t until = s_irq.post_exception_cooldown_until;
    *cooldown_left = until > psx_cycle_count ? static_cast<uint32_t>(until - psx_cycle_count) : 0;
  }
  if (entries != nullptr) *entries = exception_entries_total;
  if (reentry_blocks != nullptr) *reentry_blocks = exception_reentry_blocks;
}

void psx_interrupt_delivery_diag(uint64_t out[6]) {
  for (int i = 0; i < 6; ++i) out[i] = s_irq.delivery_diag[i];
}

uint64_t interrupts_cosim_hash(uint64_t seed) {
  constexpr uint64_t kFnvPrime = 0x100000001b3ull;
  uint64_t h = seed;
  auto take = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xFFu;
      h *= kFnvPrime;
    }
  };
  take(s_irq.cycles_since_vblank, 4);
  take(s_irq.last_sio_progress_cycle, 8);
  take(static_cast<uint32_t>(s_irq.in_exception), 1);
  return h;
}

void interrupts_cosim_dump(int* cycles_since_vblank, int* in_exception) {
  if (cycles_since_vblank != nullptr) *cycles_since_vblank = static_cast<int>(s_irq.cycles_since_vblank);
  if (in_exception != nullptr) *in_exception = s_irq.in_exception;
}
