// State shared by the interrupt controller's files (interrupts.cpp: lines,
// vertical blank and the check point; interrupts_exception.cpp: exception
// entry and the escapes). Not part of the unit's contract.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "core/interrupts_inline.h"

struct CPUState;
struct PlatformFiber;

struct InterruptsState {
  uint32_t cycles_since_vblank;
  uint32_t dispatch_count;  // slow-path checks outside handlers since the last blank
  uint32_t last_sio_seq_seen;
  uint64_t last_sio_progress_cycle;
  int32_t in_exception;
  int32_t exception_nest_depth;
  uint64_t post_exception_cooldown_until;  // 0: none
  uint32_t exception_real_epc;
  PlatformFiber* exception_owner_fiber;
  int32_t pending_exception_longjmp;  // escape code handed to the owner fiber
  uint64_t exc_setjmp_epoch;
  uint32_t compiled_interrupt_resume_pc;
  uint32_t last_interrupt_check_pc;
  uint64_t last_interrupt_check_cycle;
  int32_t last_check_valid;
  int32_t defer_switch_pending;
  uint32_t defer_switch_from;
  uint32_t defer_switch_target;
  uint64_t delivery_diag[6];
  // The landing point of the exception being handled. A nested entry keeps
  // the outer one's copy in its own frame and puts it back when it ends.
  jmp_buf exception_jmpbuf;
  int32_t jmpbuf_armed;
  // Latched switches, 0 until read (then the value + 1).
  int32_t sw_restore_mode;
  int32_t sw_clear_latch;
  int32_t sw_defer;
};

extern InterruptsState s_irq;

// Every write of `in_exception` or `defer_switch_pending` is followed by this,
// so that the inline check sees them.
inline void interrupts_sync_fast_gate() {
  g_psx_irq_fast.busy = static_cast<uint32_t>(s_irq.in_exception | s_irq.defer_switch_pending);
  g_psx_irq_fast.in_handler = static_cast<uint32_t>(s_irq.in_exception);
}

// Latched switches of the exception entry.
int interrupts_same_thread_restore_mode();
int interrupts_clear_resume_latch();
int interrupts_defer_switch_enabled();

// Exception entry: delivers the pending interrupt through the BIOS handler.
// `check_addr` is the continuation of the interrupted code (0 for none).
void interrupts_enter_exception(CPUState* ctx, uint32_t check_addr);

// Thread events and reasons used by more than one file.
inline constexpr uint32_t kThreadEventHandlerSwitch = 30;
inline constexpr uint32_t kThreadEventHandlerDefer = 31;
inline constexpr uint32_t kThreadEventDeferDone = 32;
inline constexpr uint32_t kThreadEventDeferCancel = 33;
