// Exception entry and the escapes that end a handler.
//
// The interrupted generated function is still on the native stack when the
// BIOS handler runs, so the handler runs as a nested dispatch under the check
// point that delivered it. Its return from exception does not jump anywhere:
// the dispatcher notices the pending RFE after the step and longjmps back to
// the landing point armed here, and the interrupted function then simply
// continues after its check. Everything the abandoned frames would have put
// back (dispatch depth, execution phase, interpreter flags, the resume pc of
// the check point) is put back explicitly by the landing code.
//
// Nothing in these frames may own a destructor: longjmp skips them.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/interrupts_internal.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_fiber.h"
#include "core/traps.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"

int32_t g_exc_escape_reason = 0;
int32_t g_rfe_escape_pending = 0;

namespace {

constexpr uint32_t kSrIEc = 1u << 0;
constexpr uint32_t kSrBev = 1u << 22;
constexpr uint32_t kCauseKeepMask = 0xFFFFFF83u;  // everything but the exception code
constexpr uint32_t kCauseIrqPending = 0x400u;     // IP2: the controller's line
constexpr uint32_t kBevHandler = 0xBFC00180u;
constexpr uint32_t kRamVectorStub = 0x80000080u;  // LUI k0 / ADDIU k0 / JR k0 copied by the kernel
constexpr uint32_t kWatchWord = 0x80079D44u;
constexpr uint32_t kRamCodeMask = 0x1FE00003u;    // outside the first 2 MiB, or misaligned
constexpr uint32_t kAboveFirst64K = 0x1FFF0000u;
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint64_t kCooldownUnacknowledged = 8192;
constexpr uint64_t kCooldownDefault = 128;
constexpr uint32_t kLinePads = 1u << 7;
constexpr int32_t kPhaseGenerated = 3;

constexpr uint32_t kRestoreEventEscape = 1;
constexpr uint32_t kRestoreEventRestart = 2;

uint32_t sr_push(uint32_t sr) { return (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu); }
uint32_t sr_pop(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0xFu); }

// What exception entry saves and puts back. Filled before the landing point is
// armed and only read after it.
struct ExceptionFrame {
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t sr_before;
  uint32_t istat_at_entry;
  uint32_t tcb_before;
  uint32_t epc;
  int32_t prev_in_exception;
  PlatformFiber* saved_owner;
  int32_t saved_pending_code;
  int32_t saved_interp_active;
  uint32_t saved_safe_resume;
  int32_t saved_phase;
  int32_t saved_depth;
  int32_t saved_mixed_depth;
  int32_t saved_precise;
  uint32_t saved_resume_pc;
  uint32_t saved_real_epc;
  int32_t saved_suppress;
  int32_t saved_jmpbuf_armed;
  jmp_buf saved_jmpbuf;
};

uint32_t latch(int32_t& slot, int32_t value) {
  slot = value + 1;
  return static_cast<uint32_t>(value);
}

uint32_t handler_address(CPUState* ctx, uint32_t sr_at_entry) {
  if ((sr_at_entry & kSrBev) != 0) return kBevHandler;
  // Decode the kernel's jump stub instead of running it; set the register it
  // loads, as the stub itself would.
  const uint32_t w0 = ctx->read_word(kRamVectorStub);
  const uint32_t w1 = ctx->read_word(kRamVectorStub + 4);
  const uint32_t handler = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFFu)));
  const uint32_t reg = (w1 >> 16) & 31u;
  if (reg != 0) ctx->gpr[reg] = handler;
  return handler;
}

[[noreturn]] void exception_escape(int32_t code) {
  const CPUState* cpu = debug_cpu_ptr;
  overlay_loader_shadow_escape_fixup(s_irq.exc_setjmp_epoch, cpu != nullptr ? cpu->pc : 0);
  if (s_irq.in_exception == 0 || s_irq.jmpbuf_armed == 0) {
    trap_crash("exception escape requested while no exception handler runs");
  }
  PlatformFiber* owner = s_irq.exception_owner_fiber;
  if (owner != nullptr && owner != psx_fiber_current()) {
    // A longjmp never crosses fibers: the owner performs it when it resumes.
    s_irq.pending_exception_longjmp = code;
    psx_fiber_switch(owner);
    trap_crash("BIOS thread fiber resumed after handing its exception escape to the owner");
  }
  longjmp(s_irq.exception_jmpbuf, code);
}

void fill_entry_record(IrqContextRecord* rec, CPUState* ctx) {
  *rec = {};
  rec->seq = g_irqctx_seq;
  rec->cycle = psx_cycle_count;
  rec->frame = static_cast<uint32_t>(s_frame_count);
  rec->i_stat = i_stat;
  rec->i_mask = i_mask;
  rec->sr_before = ctx->cop0[kPsxCop0SR];
  rec->watch_word = ctx->read_word(kWatchWord);
  rec->cdrom_dma_active = dma_cdrom_transfer_active() != 0 ? 1 : 0;
  rec->vblank_pending = (i_stat & i_mask & 1u) != 0 ? 1 : 0;
  rec->dma_exec_depth = static_cast<uint32_t>(g_dma_exec_depth);
  rec->sp_at_entry = ctx->gpr[kPsxRegSP];
  rec->pump_site = g_cosim_dirty_pump_site;
  rec->v1_before = ctx->gpr[3];
  rec->ra_before = ctx->gpr[kPsxRegRA];
}

void restore_registers(CPUState* ctx, const ExceptionFrame& f) {
  std::memcpy(ctx->gpr, f.gpr, sizeof(f.gpr));
  ctx->hi = f.hi;
  ctx->lo = f.lo;
}

}  // namespace

int interrupts_same_thread_restore_mode() {
  if (s_irq.sw_restore_mode != 0) return s_irq.sw_restore_mode - 1;
  const char* v = std::getenv("PSX_SAME_THREAD_RESTORE");
  int mode = 1;
  if (v != nullptr && v[0] != '\0') {
    mode = std::atoi(v);
    if (mode < 0 || mode > 2) mode = 1;
  }
  return static_cast<int>(latch(s_irq.sw_restore_mode, mode));
}

int interrupts_clear_resume_latch() {
  if (s_irq.sw_clear_latch != 0) return s_irq.sw_clear_latch - 1;
  const char* v = std::getenv("PSX_EXC_CLEAR_RESUME_LATCH");
  const int on = (v == nullptr || v[0] == '\0') ? 1 : (std::atoi(v) != 0 ? 1 : 0);
  return static_cast<int>(latch(s_irq.sw_clear_latch, on));
}

int interrupts_defer_switch_enabled() {
  if (s_irq.sw_defer != 0) return s_irq.sw_defer - 1;
  const char* v = std::getenv("PSX_DEFER_SWITCH");
  const int on = (v == nullptr || v[0] != '0') ? 1 : 0;
  return static_cast<int>(latch(s_irq.sw_defer, on));
}

void interrupts_enter_exception(CPUState* ctx, uint32_t check_addr) {
  ExceptionFrame f;

  // 1. Bookkeeping and the context record.
  const uint32_t pending = i_stat & i_mask;
  ++g_irq_deliver_count;
  if ((pending & (1u << kIrqVblank)) != 0) ++g_vblank_deliver_count;
  if ((pending & (1u << kIrqCdrom)) != 0) ++g_cdrom_deliver_count;
  IrqContextRecord* const rec = &g_irqctx_ring[g_irqctx_seq % kIrqContextRingSize];
  fill_entry_record(rec, ctx);
  ++g_irqctx_seq;
  ls_note_exception_entry();
  f.prev_in_exception = s_irq.in_exception;
  ++s_irq.exception_nest_depth;
  ++exception_entries_total;
  f.istat_at_entry = i_stat;
  s_irq.in_exception = 1;
  interrupts_sync_fast_gate();
  g_rfe_escape_pending = 0;

  // 2-3. Cause and the status stack.
  ctx->cop0[kPsxCop0Cause] = (ctx->cop0[kPsxCop0Cause] & kCauseKeepMask) | kCauseIrqPending;
  f.sr_before = ctx->cop0[kPsxCop0SR];
  ctx->cop0[kPsxCop0SR] = sr_push(f.sr_before);

  // 4. EPC: code without a RAM resume address (ROM code, no continuation)
  // gets the sentinel, whose dispatch inside the handler ends the handler.
  rec->resume_found = check_addr;
  if (check_addr == 0 || (check_addr & kRamCodeMask) != 0) {
    ctx->write_word(kPsxSentinelEpc, 0);
    f.epc = kPsxSentinelEpc;
    g_exc_escape_reason = kExcEscapeSentinel;
  } else {
    f.epc = check_addr;
    g_exc_escape_reason = kExcEscapeNone;
  }
  ctx->cop0[kPsxCop0EPC] = f.epc;
  rec->epc = f.epc;
  f.saved_real_epc = s_irq.exception_real_epc;
  s_irq.exception_real_epc = f.epc;

  // 5-7. Registers, the thread at entry, the handler.
  std::memcpy(f.gpr, ctx->gpr, sizeof(f.gpr));
  f.hi = ctx->hi;
  f.lo = ctx->lo;
  f.tcb_before = psx_sched_current_tcb(ctx);
  volatile uint32_t handler = handler_address(ctx, f.sr_before);

  // 8. State the abandoned frames would restore.
  f.saved_owner = s_irq.exception_owner_fiber;
  f.saved_pending_code = s_irq.pending_exception_longjmp;
  s_irq.pending_exception_longjmp = 0;
  s_irq.exception_owner_fiber = psx_fiber_current();
  if (g_psx_call_bail != 0) {
    g_psx_call_bail = 0;
    ++g_psx_bail_anomaly;
  }
  f.saved_interp_active = g_dirty_interp_active;
  g_dirty_interp_active = 0;
  const int clear_latch = interrupts_clear_resume_latch();
  f.saved_safe_resume = g_dirty_safe_resume_pc;
  if (clear_latch != 0) g_dirty_safe_resume_pc = 0;
  ++s_irq.exc_setjmp_epoch;
  f.saved_phase = g_exec_phase;
  g_exec_phase = kPhaseGenerated;
  f.saved_depth = g_psx_dispatch_depth;
  g_psx_dispatch_depth = 0;
  // A handler is no part of a precise slice around it; an escape from the
  // handler drops the compiled frames it counted.
  f.saved_mixed_depth = g_mixed_depth;
  f.saved_precise = g_precise_mode;
  g_precise_mode = 0;
  f.saved_resume_pc = s_irq.compiled_interrupt_resume_pc;
  f.saved_suppress = g_ls_suppress_record;
  f.saved_jmpbuf_armed = s_irq.jmpbuf_armed;
  std::memcpy(f.saved_jmpbuf, s_irq.exception_jmpbuf, sizeof(jmp_buf));

  // 9. Run the handler until it escapes or runs out.
arm:
  s_irq.jmpbuf_armed = 1;
  switch (setjmp(s_irq.exception_jmpbuf)) {
    case 0:
      psx_dispatch(ctx, handler);
      break;
    case 1:
      g_psx_dispatch_depth = 0;
      debug_server_log_restore_event(kRestoreEventEscape, ctx->pc, 1);
      break;
    case 2:
      // A context-restore routine abandoned the handler: restart its dispatch
      // at the pc it left.
      ++rec->restore_escapes;
      g_psx_dispatch_depth = 0;
      // The abandoned frames' interpreter state goes with them.
      g_mixed_depth = f.saved_mixed_depth;
      g_precise_mode = 0;
      g_dirty_interp_active = 0;
      g_exec_phase = kPhaseGenerated;
      debug_server_log_restore_event(kRestoreEventRestart, ctx->pc, 2);
      handler = ctx->pc;
      goto arm;
    default:
      break;
  }

  // 10. Put back what the handler's frames held.
  s_irq.exception_owner_fiber = f.saved_owner;
  s_irq.pending_exception_longjmp = f.saved_pending_code;
  g_dirty_interp_active = f.saved_interp_active;
  if (clear_latch != 0) g_dirty_safe_resume_pc = f.saved_safe_resume;
  g_exec_phase = f.saved_phase;
  g_psx_dispatch_depth = f.saved_depth;
  g_mixed_depth = f.saved_mixed_depth;
  g_precise_mode = f.saved_precise;
  s_irq.compiled_interrupt_resume_pc = f.saved_resume_pc;
  g_ls_suppress_record = f.saved_suppress;
  std::memcpy(s_irq.exception_jmpbuf, f.saved_jmpbuf, sizeof(jmp_buf));
  s_irq.jmpbuf_armed = f.saved_jmpbuf_armed;

  // 11-12. Register restore when the handler came back to the interrupted
  // thread (a handler that switched threads keeps the new thread's registers).
  const uint32_t tcb_after = psx_sched_current_tcb(ctx);
  const int mode = interrupts_same_thread_restore_mode();
  const bool by_epc = ((ctx->pc ^ f.epc) & kPhysMask) == 0;
  bool restore = g_exc_escape_reason == kExcEscapeSentinel;
  bool restore_by_epc = false;
  if (!restore && mode >= 1 && by_epc && (mode == 1 || (f.tcb_before != 0 && f.tcb_before == tcb_after))) {
    restore = true;
    restore_by_epc = true;
  }
  rec->pc_after = ctx->pc;
  rec->escape_reason_after = static_cast<uint32_t>(g_exc_escape_reason);
  rec->v1_after = ctx->gpr[3];
  rec->ra_after = ctx->gpr[kPsxRegRA];
  rec->restore_by_epc = restore_by_epc ? 1 : 0;
  rec->regs_restored = restore ? 1 : 0;
  if (restore) restore_registers(ctx, f);

  // 13. Leave the handler state.
  g_rfe_escape_pending = 0;
  g_exc_escape_reason = kExcEscapeNone;
  if ((ctx->cop0[kPsxCop0SR] & kSrIEc) == 0) ctx->cop0[kPsxCop0SR] = sr_pop(ctx->cop0[kPsxCop0SR]);
  if (f.prev_in_exception == 0 && s_irq.cycles_since_vblank >= kVblankPeriodCycles) {
    // A blank came due while the handler ran and waited unserviced: bring the
    // devices to now while it is still held, and let the next charge raise it,
    // where a clock servicing every cycle would.
    psx_devices_mmio_sync();
  }
  s_irq.in_exception = f.prev_in_exception;
  interrupts_sync_fast_gate();
  if (s_irq.exception_nest_depth > 0) --s_irq.exception_nest_depth;
  s_irq.exception_real_epc = f.saved_real_epc;

  // 14. Cooldown: a handler that acknowledged nothing while its line still
  // pends would be re-entered at once; the pads' line must never wait.
  const uint32_t s = i_stat;
  const uint32_t enabled = s & i_mask;
  if (enabled != 0 && s == f.istat_at_entry) {
    s_irq.post_exception_cooldown_until = psx_cycle_count + kCooldownUnacknowledged;
  } else if ((((~s) & f.istat_at_entry) | enabled) & kLinePads) {
    s_irq.post_exception_cooldown_until = 0;
  } else {
    s_irq.post_exception_cooldown_until = psx_cycle_count + kCooldownDefault;
  }

  // 15. A thread switch the handler made.
  if (f.prev_in_exception != 0 || psx_hle_scheduler_enabled() == 0) return;
  if (f.tcb_before == 0 || tcb_after == 0 || f.tcb_before == tcb_after) return;
  if (ctx->read_word(tcb_after + kTcbOffStatus) != kTcbStatusRunnable) return;
  const uint32_t epc = f.epc;
  if (interrupts_defer_switch_enabled() != 0 && (epc & kAboveFirst64K) != 0 && (epc & 3u) == 0 &&
      psx_is_dispatchable(epc) != 0 && (g_psx_dispatch_depth != 0 || g_call_unit_depth != 0)) {
    // Native frames below this check would be lost by a switch now: undo it
    // and let the next safe check point carry it out.
    restore_registers(ctx, f);
    ctx->cop0[kPsxCop0SR] = f.sr_before;
    ctx->pc = epc;
    psx_sched_set_current_tcb(ctx, f.tcb_before);
    s_irq.defer_switch_pending = 1;
    interrupts_sync_fast_gate();
    s_irq.defer_switch_from = f.tcb_before;
    s_irq.defer_switch_target = tcb_after;
    s_irq.compiled_interrupt_resume_pc = 0;
    debug_server_log_thread_event(kThreadEventHandlerDefer, ctx, f.tcb_before, tcb_after, epc);
    return;
  }
  s_irq.compiled_interrupt_resume_pc = 0;
  g_dirty_interp_active = 0;
  debug_server_log_thread_event(kThreadEventHandlerSwitch, ctx, f.tcb_before, tcb_after, epc);
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
  psx_scheduler_escape(kSchedResumeThread, tcb_after, 0);
}

// ---- Escapes -------------------------------------------------------------

int psx_rfe_mark_escape() {
  if (s_irq.in_exception != 0 && g_exc_escape_reason != kExcEscapeSentinel) {
    g_rfe_escape_pending = 1;
    g_exc_escape_reason = kExcEscapeRfe;
  }
  return s_irq.in_exception;
}

void psx_rfe_escape_check(CPUState* /*ctx*/) {
  if (g_rfe_escape_pending == 0 || s_irq.in_exception == 0 || s_irq.jmpbuf_armed == 0) return;
  if (s_irq.exception_owner_fiber != psx_fiber_current()) return;
  g_rfe_escape_pending = 0;
  overlay_loader_shadow_escape_fixup(s_irq.exc_setjmp_epoch, static_cast<uint32_t>(s_irq.in_exception));
  longjmp(s_irq.exception_jmpbuf, 1);
}

void psx_exception_longjmp() {
  const CPUState* cpu = debug_cpu_ptr;
  debug_server_log_restore_event(kRestoreEventEscape, cpu != nullptr ? cpu->pc : 0, 1);
  exception_escape(1);
}

int psx_restore_state_escape() {
  const CPUState* cpu = debug_cpu_ptr;
  debug_server_log_restore_event(kRestoreEventRestart, cpu != nullptr ? cpu->pc : 0, 2);
  if (s_irq.in_exception == 0) return 0;
  exception_escape(2);
}

void psx_exception_take_handed_escape() {
  const int32_t code = s_irq.pending_exception_longjmp;
  if (code == 0 || s_irq.jmpbuf_armed == 0) return;
  if (s_irq.exception_owner_fiber != psx_fiber_current()) return;
  s_irq.pending_exception_longjmp = 0;
  const CPUState* cpu = debug_cpu_ptr;
  overlay_loader_shadow_escape_fixup(s_irq.exc_setjmp_epoch, cpu != nullptr ? cpu->pc : 0);
  longjmp(s_irq.exception_jmpbuf, code);
}
