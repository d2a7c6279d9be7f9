// The run loop, TCB save and restore, and ChangeThread in both modes.
//
// The run loop owns the outermost landing point: exception handling, the
// HLE scheduler and save-state loads longjmp to it with an escape code
// instead of unwinding guest frames one by one. No frame between the run
// loop and the code that escapes may own a destructor.
#include "core/psx_fiber.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_dispatch.h"
#include "core/traps.h"
#include "debug/debug_server.h"
#include "debug/parity_trace.h"
#include "overlay/dirty_ram_interp.h"
#include "platform/fiber.h"

// A ring of the latest TCB saves and restores. The counter names the next slot to write, so the
// newest record sits at (seq - 1) % kThreadCtxRingSize and the oldest is overwritten first.
ThreadCtxRecord g_thread_ctx_ring[kThreadCtxRingSize];
uint64_t g_thread_ctx_ring_seq = 0;

namespace {

constexpr uint32_t kRegK0 = 26;
constexpr uint32_t kFiberStackDefaultKb = 1024;
constexpr uint32_t kFiberStackMinKb = 256;
constexpr uint32_t kParityKindSwitch = 3;
constexpr int32_t kPhaseGeneratedAtRest = 3;  // the emulation thread runs generated code

// Thread events handed to the debug server.
enum : uint32_t {
  kEvSave = 1,
  kEvRestore = 2,
  kEvChangeOutside = 3,
  kEvInvalidTarget = 4,
  kEvTargetIsCurrent = 5,
  kEvCurNotRunnable = 6,
  kEvTargetNotRunnable = 7,
  kEvSwitching = 8,
  kEvResumed = 9,
  kEvFiberEntry = 10,
  kEvFiberRanOut = 11,
  kEvBackToReturn = 12,
  kEvRanOutOutside = 13,
  kEvChangeEntered = 20,
  kEvChangeEnteredInHandler = 24,
  kEvRanOutInside = 26,
};

// An all-zero value is a valid fresh state: psx_fiber_reset relies on it, and the lazily decided
// settings use 0 for "not decided yet". The jump buffer may be used only while run_active is set.
struct SchedState {
  jmp_buf jmpbuf;  // g_scheduler_jmpbuf
  int32_t run_active;
  SchedEscape escape;  // g_sched_escape
  SchedEscape last_escape;
  uint32_t return_tcb;  // g_sched_return_tcb
  CPUState* ctx;
  HostThreadSlot slots[kHostThreadSlots];
  PlatformFiber* main_fiber;
  // Stored as 1 for off and 2 for on, which leaves 0 free to mean unset.
  int32_t hle_default;  // 0 until set: on
  int32_t hle_mode;     // 0 until decided, then value + 1
  uint32_t fiber_stack_kb;
};
SchedState s_sched;

// SR keeps three two-bit pairs of mode and interrupt enable in its low six bits. The push moves
// each pair up one place and leaves the current pair 0 (kernel mode, interrupts off); the pop
// undoes it. Low bits 0x01 become 0x04 and come back as 0x01. The oldest pair does not survive the
// round trip: 0x35 becomes 0x14, then 0x05.
uint32_t sr_push(uint32_t sr) { return (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu); }
uint32_t sr_pop(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0xFu); }

[[noreturn]] void crash_with(const char* msg) { trap_crash(msg); }

void ring_record(CPUState* ctx, uint8_t kind, uint32_t tcb, uint32_t resume) {
  ThreadCtxRecord& r = g_thread_ctx_ring[g_thread_ctx_ring_seq % kThreadCtxRingSize];
  r = {};
  r.seq = static_cast<uint32_t>(g_thread_ctx_ring_seq);
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.kind = kind;
  r.tcb = tcb;
  r.resume = resume;
  r.sp = ctx->gpr[kPsxRegSP];
  r.ra = ctx->gpr[kPsxRegRA];
  r.sr = ctx->cop0[kPsxCop0SR];
  r.epc = ctx->cop0[kPsxCop0EPC];
  ++g_thread_ctx_ring_seq;
}

// Called on both the save and the restore side, so a sentinel resume address stops the run where
// it enters or leaves a TCB instead of surfacing later as a dispatch target.
[[noreturn]] void refuse_sentinel_resume(uint32_t tcb, const char* where) {
  char msg[160];
  std::snprintf(msg, sizeof(msg), "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
                kPsxSentinelEpc, tcb, where);
  crash_with(msg);
}

uint32_t tcb_status(CPUState* ctx, uint32_t tcb) { return ctx->read_word(tcb + kTcbOffStatus); }

// Loads the TCB with the sentinel check named after the caller.
uint32_t restore_checked(CPUState* ctx, uint32_t tcb, const char* where) {
  // psx_restore_context_from_tcb makes the same test under its own name; testing first lets the
  // message name the caller.
  if (ctx->read_word(tcb + kTcbOffEpc) == kPsxSentinelEpc) refuse_sentinel_resume(tcb, where);
  return psx_restore_context_from_tcb(ctx, tcb);
}

// ---- Fiber mode ------------------------------------------------------------

HostThreadSlot* slot_for(uint32_t tcb) {
  // The search for an existing slot must finish before a free one is considered, or a TCB could
  // end up with two slots. A free slot is returned unmarked: the caller has to set in_use before
  // asking for another TCB, or it would get the same slot again.
  for (HostThreadSlot& s : s_sched.slots) {
    if (s.in_use != 0 && s.tcb == tcb) return &s;
  }
  for (HostThreadSlot& s : s_sched.slots) {
    if (s.in_use == 0) return &s;
  }
  crash_with("BIOS thread fiber table full");
}

void fiber_proc(void* param) { psx_thread_fiber_entry(static_cast<HostThreadSlot*>(param)); }

// Whether a whole TCB at `tcb` lies in main RAM or one of its mirrors, reached
// through KUSEG, KSEG0 or KSEG1. 0 is the kernel naming no thread.
bool tcb_in_ram(uint32_t tcb) {
  constexpr uint32_t kRamWindow = 0x00800000u;  // 2 MiB and its three mirrors
  const uint32_t segment = tcb >> 29;
  if (tcb == 0 || (segment != 0 && segment != 4 && segment != 5)) return false;
  // Bounding the start address keeps the last byte of the TCB inside the window as well. An I/O
  // address such as 0x1F801000 passes the segment test as KUSEG but is rejected here.
  return (tcb & 0x1FFFFFFFu) <= kRamWindow - kTcbSize;
}

// The checks both modes make before switching. True when the call is settled
// here, with its result in `*result`: an invalid target reloads the caller; a
// switch to the current thread lets the caller simply continue. So does a
// switch from no thread or from a current TCB outside RAM, where the caller's
// context cannot be saved (never at address 0, nor over ports or another
// memory). A current TCB elsewhere in RAM, even outside the array, is saved
// into and switched from, as the kernel does.
bool change_thread_settled(CPUState* ctx, uint32_t cur, uint32_t target, int* result) {
  if (psx_sched_tcb_valid(ctx, target) == 0) {
    debug_server_log_thread_event(kEvInvalidTarget, ctx, cur, target, 0);
    *result = psx_thread_state_reload(ctx);
    return true;
  }
  if (target == cur || !tcb_in_ram(cur)) {
    debug_server_log_thread_event(kEvTargetIsCurrent, ctx, target, cur, ctx->gpr[kPsxRegRA]);
    // pc 0 with result 0 means that no new address was loaded; a completed fiber switch ends with
    // the same pair. A reload outside a handler instead returns 1 with pc taken from the TCB or
    // from EPC.
    ctx->pc = 0;
    *result = 0;
    return true;
  }
  return false;
}

// Each guest thread keeps its native frames on its own host stack here, so the call really blocks:
// psx_fiber_switch returns only when another fiber switches back to this one. All fibers share one
// CPUState, so registers must go through the TCBs around each switch.
int change_thread_fiber(CPUState* ctx, uint32_t target) {
  const uint32_t cur = psx_sched_current_tcb(ctx);
  int settled = 0;
  if (change_thread_settled(ctx, cur, target, &settled)) return settled;

  if (s_sched.main_fiber == nullptr) {
    s_sched.main_fiber = psx_fiber_convert_thread();
    if (s_sched.main_fiber == nullptr) crash_with("psx_fiber_convert_thread failed");
  }
  PlatformFiber* const self = psx_fiber_current();
  HostThreadSlot* const cur_slot = slot_for(cur);
  cur_slot->tcb = cur;
  cur_slot->fiber = self;
  cur_slot->ctx = ctx;
  cur_slot->in_use = 1;
  // The main fiber is the host thread itself, not one created here, so it must never be destroyed;
  // both places that destroy fibers test this flag.
  cur_slot->owns_fiber = self != s_sched.main_fiber ? 1 : 0;
  cur_slot->finished = 0;

  // The resume address is ra, the return point of the ChangeThread call. The save has to precede
  // the load of the target's registers, which overwrites the same CPUState.
  psx_save_context_to_tcb(ctx, cur, ctx->gpr[kPsxRegRA]);
  const uint32_t cur_status = tcb_status(ctx, cur);
  // Decided before the switch and kept on this fiber's stack, so it still describes the thread as
  // it was when it left.
  const bool cur_resumable = psx_sched_tcb_valid(ctx, cur) != 0 && cur_status == kTcbStatusRunnable;
  if (!cur_resumable) debug_server_log_thread_event(kEvCurNotRunnable, ctx, cur, target, cur_status);
  // A freed TCB can be opened again for a new thread. Marking the slot finished makes the next
  // switch to that address build a new fiber instead of continuing the old stack.
  if (cur_status == kTcbStatusFree) cur_slot->finished = 1;

  if (tcb_status(ctx, target) != kTcbStatusRunnable) {
    debug_server_log_thread_event(kEvTargetNotRunnable, ctx, cur, target, 0);
    // The current TCB is still the caller's and was saved just above, so the reload gives back the
    // caller's own registers with pc at ra.
    return psx_thread_state_reload(ctx);
  }

  HostThreadSlot* const slot = slot_for(target);
  // A reusable fiber is parked inside its own psx_fiber_switch call and carries on from there. Any
  // other target starts from its TCB on a new stack.
  const bool reusable = slot->in_use != 0 && slot->tcb == target && slot->fiber != nullptr && slot->finished == 0;
  if (!reusable) {
    // A finished fiber is destroyed here and not at its own end, because a fiber cannot free the
    // stack it is running on. The comparison with self guards the same rule.
    if (slot->in_use != 0 && slot->finished != 0 && slot->owns_fiber != 0 && slot->fiber != self) {
      psx_fiber_destroy(slot->fiber);
    }
    PlatformFiber* fresh = psx_fiber_create(psx_fiber_stack_kb() * 1024u, fiber_proc, slot);
    if (fresh == nullptr) crash_with("psx_fiber_create failed for BIOS thread");
    *slot = HostThreadSlot{target, fresh, nullptr, 0, ctx, 1, 1, 0};
  }
  // Rewritten on every switch, so a thread whose code runs out goes back to whoever switched to it
  // last, not to whoever started it.
  slot->return_tcb = cur;
  slot->return_fiber = cur_slot->fiber;
  // The current TCB and the registers must change before the stack does: nothing below
  // psx_fiber_switch runs until this thread is switched back to.
  psx_sched_set_current_tcb(ctx, target);
  psx_restore_context_from_tcb(ctx, target);
  debug_server_log_thread_event(kEvSwitching, ctx, cur, target, 0);
  psx_fiber_switch(slot->fiber);

  // This thread runs again.
  debug_server_log_thread_event(kEvResumed, ctx, target, psx_sched_current_tcb(ctx), 0);
  // CPUState still holds what the other threads left in it, so this thread loads its own TCB
  // again. Validity is tested a second time because guest code has run since and may have changed
  // the table.
  if (cur_resumable && psx_sched_tcb_valid(ctx, cur) != 0) {
    psx_sched_set_current_tcb(ctx, cur);
    psx_restore_context_from_tcb(ctx, cur);
  }
  psx_exception_take_handed_escape();
  ctx->pc = 0;
  return 0;
}

[[noreturn]] void fiber_dead_end() {
  crash_with("BIOS thread fiber returned with no scheduler target");
}

}  // namespace

// ---- Mode ------------------------------------------------------------------

void psx_hle_scheduler_set_default(int on) { s_sched.hle_default = on != 0 ? 2 : 1; }

// The first call fixes the answer until psx_fiber_reset, so a later psx_hle_scheduler_set_default
// has no effect. The environment variable beats the default and only its first character counts:
// "0" turns the mode off, while "off" turns it on.
int psx_hle_scheduler_enabled() {
  if (s_sched.hle_mode != 0) return s_sched.hle_mode - 1;
  int on = s_sched.hle_default != 0 ? s_sched.hle_default - 1 : 1;
  const char* v = std::getenv("PSX_HLE_SCHEDULER");
  if (v != nullptr && v[0] != '\0') on = v[0] != '0' ? 1 : 0;
  s_sched.hle_mode = on + 1;
  return on;
}

int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != kPsxSentinelEpc ? 1 : 0; }

// ---- TCBs ------------------------------------------------------------------

uint32_t psx_sched_current_tcb(CPUState* ctx) {
  // Two reads are needed: the fixed kernel word points to the process block, whose first word is
  // the current TCB. Without a block the result is 0, which the callers treat as no thread.
  const uint32_t pcb = ctx->read_word(kKernelProcessBlockPtr);
  return pcb != 0 ? ctx->read_word(pcb) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb) {
  const uint32_t pcb = ctx->read_word(kKernelProcessBlockPtr);
  if (pcb != 0) ctx->write_word(pcb, tcb);
}

int psx_sched_tcb_valid(CPUState* ctx, uint32_t tcb) {
  const uint32_t array = ctx->read_word(kKernelTcbArrayPtr);
  const uint32_t size = ctx->read_word(kKernelTcbArraySize);
  if (array == 0 || size == 0) return 0;
  // The subtraction is unsigned, so an address below the array wraps to a huge offset and fails
  // the size test: 0x8000FFFC against an array at 0x80010000 gives 0xFFFFFFFC. The addresses are
  // compared whole, so the same TCB seen through another segment is not valid.
  const uint32_t off = tcb - array;
  return off < size && off % kTcbSize == 0 ? 1 : 0;
}

void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume) {
  if (resume == kPsxSentinelEpc) refuse_sentinel_resume(tcb, "save_context_to_tcb");
  if (tcb == 0) return;  // no kernel thread: never write the context at address 0
  for (uint32_t r = 1; r < 32; ++r) {
    if (r != kRegK0) ctx->write_word(tcb + kTcbOffRegs + 4 * r, ctx->gpr[r]);
  }
  ctx->write_word(tcb + kTcbOffEpc, resume);
  ctx->write_word(tcb + kTcbOffHi, ctx->hi);
  ctx->write_word(tcb + kTcbOffLo, ctx->lo);
  // Stored in pushed form, as if an exception had been taken, because both restore paths pop it.
  ctx->write_word(tcb + kTcbOffSr, sr_push(ctx->cop0[kPsxCop0SR]));
  ctx->write_word(tcb + kTcbOffCause, ctx->cop0[kPsxCop0Cause]);
  ring_record(ctx, 0, tcb, resume);
  debug_server_log_thread_event(kEvSave, ctx, tcb, tcb, resume);
}

void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume) { psx_save_context_to_tcb(ctx, tcb, resume); }

// Leaves ctx->pc alone: the caller must use the returned resume address. The sentinel test comes
// before any register is loaded, so a refusal leaves the CPU state as it was.
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb) {
  const uint32_t resume = ctx->read_word(tcb + kTcbOffEpc);
  if (resume == kPsxSentinelEpc) refuse_sentinel_resume(tcb, "restore_context_from_tcb");
  for (uint32_t r = 1; r < 32; ++r) {
    if (r != kRegK0) ctx->gpr[r] = ctx->read_word(tcb + kTcbOffRegs + 4 * r);
  }
  ctx->hi = ctx->read_word(tcb + kTcbOffHi);
  ctx->lo = ctx->read_word(tcb + kTcbOffLo);
  ctx->cop0[kPsxCop0SR] = sr_pop(ctx->read_word(tcb + kTcbOffSr));
  ctx->cop0[kPsxCop0Cause] = ctx->read_word(tcb + kTcbOffCause);
  // The save skips k0, so there is no saved value to load; it receives the resume address instead.
  ctx->gpr[kRegK0] = resume;
  ring_record(ctx, 1, tcb, resume);
  debug_server_log_thread_event(kEvRestore, ctx, psx_sched_current_tcb(ctx), tcb, resume);
  return resume;
}

// ---- Run loop --------------------------------------------------------------

void psx_scheduler_run(CPUState* ctx) {
  s_sched.ctx = ctx;
  s_sched.escape.code = 0;
  s_sched.run_active = 1;
  // Returns 0 when armed and 1 for each psx_scheduler_escape. The buffer stays usable because this
  // function does not return while run_active is set.
  if (setjmp(s_sched.jmpbuf) != 0) {
    // The native frames these counted are gone.
    g_psx_call_bail = 0;
    g_psx_dispatch_depth = 0;
    g_call_unit_depth = 0;
    g_mixed_depth = 0;
    // Nothing interpreted, sliced or nested is running at the run loop.
    g_precise_mode = 0;
    g_dirty_interp_active = 0;
    g_exec_phase = kPhaseGeneratedAtRest;
    s_sched.last_escape = s_sched.escape;
  }
  // Taken from static storage, so it does not depend on what a longjmp did to local variables.
  CPUState* const cpu = s_sched.ctx;
  for (;;) {
    const SchedEscape esc = s_sched.escape;
    if (esc.code == kSchedLeave) break;
    uint32_t target = cpu->pc;
    // An explicit resume address means the registers are already loaded, and taking them from the
    // TCB would overwrite them. Every other case follows the kernel's current TCB, not the one
    // named in the escape, so whoever asks for a thread must make it current first. With no valid
    // TCB the CPU state runs on from its own pc.
    if (esc.code == kSchedResumeAt && esc.pc != 0) {
      target = esc.pc;
    } else {
      const uint32_t tcb = psx_sched_current_tcb(cpu);
      if (psx_sched_tcb_valid(cpu, tcb) != 0) {
        const uint32_t resume = psx_restore_context_from_tcb(cpu, tcb);
        if (psx_is_dispatchable(resume) == 0) {
          char msg[128];
          std::snprintf(msg, sizeof(msg), "scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb,
                        resume);
          crash_with(msg);
        }
        target = resume;
      }
    }
    // Consumed before the dispatch, so a request is acted on once. A new escape during the
    // dispatch does not return here but lands at the setjmp with its own code.
    s_sched.escape.code = 0;
    cpu->pc = target;
    psx_dispatch(cpu, target);

    // The dispatched thread's code ran out: the thread that switched to it
    // resumes where it called ChangeThread, unless it has ended since (a
    // thread that switched away as it ended left its TCB free).
    const uint32_t back = s_sched.return_tcb;
    if (psx_sched_tcb_valid(cpu, back) != 0 && back != psx_sched_current_tcb(cpu) &&
        tcb_status(cpu, back) == kTcbStatusRunnable) {
      psx_sched_set_current_tcb(cpu, back);
      // Used once. If A switches to B and B runs out, A resumes with this field cleared; when A
      // then runs out as well, 0 fails the validity test and the loop leaves.
      s_sched.return_tcb = 0;
      s_sched.escape = SchedEscape{kSchedResumeThread, back, 0};
      continue;
    }
    s_sched.escape.code = kSchedLeave;
  }
  s_sched.run_active = 0;
}

// Never returns. The longjmp value is just 1, so the details travel in the stored escape, which
// has to be written before the jump.
void psx_scheduler_escape(uint32_t code, uint32_t tcb, uint32_t pc) {
  if (s_sched.run_active == 0) crash_with("scheduler escape requested while the run loop is not running");
  s_sched.escape = SchedEscape{code, tcb, pc};
  longjmp(s_sched.jmpbuf, 1);
}

void psx_scheduler_resume_at(uint32_t pc) {
  if (psx_is_dispatchable(pc) == 0) {
    char msg[96];
    std::snprintf(msg, sizeof(msg), "savestate restore: non-dispatchable resume PC 0x%08X", pc);
    crash_with(msg);
  }
  psx_scheduler_escape(kSchedResumeAt, 0, pc);
}

SchedEscape psx_sched_last_escape() { return s_sched.last_escape; }

// ---- ChangeThread ----------------------------------------------------------

int psx_thread_state_reload(CPUState* ctx) {
  const uint32_t tcb = psx_sched_current_tcb(ctx);
  if (tcb == 0) {
    // With no TCB to load, this does the return from exception by hand: pc from EPC and the two
    // older SR pairs moved down. Unlike sr_pop it keeps the oldest pair in place, so low bits 0x34
    // become 0x3D.
    uint32_t& sr = ctx->cop0[kPsxCop0SR];
    sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    ctx->pc = ctx->cop0[kPsxCop0EPC];
    return 1;
  }
  for (uint32_t r = 1; r < 32; ++r) ctx->gpr[r] = ctx->read_word(tcb + kTcbOffRegs + 4 * r);
  ctx->hi = ctx->read_word(tcb + kTcbOffHi);
  ctx->lo = ctx->read_word(tcb + kTcbOffLo);
  ctx->pc = ctx->read_word(tcb + kTcbOffEpc);
  ctx->cop0[kPsxCop0SR] = sr_pop(ctx->read_word(tcb + kTcbOffSr));
  // Inside a handler the native frames belong to the handler, while the registers are now the
  // thread's. The whole context must be loaded before the jump, which abandons this frame too.
  if (psx_get_in_exception() != 0) {
    g_exc_escape_reason = kExcEscapeReload;
    g_rfe_escape_pending = 0;
    psx_exception_longjmp();
  }
  return 1;
}

int psx_change_thread(CPUState* ctx, uint32_t target) {
  const uint32_t cur = psx_sched_current_tcb(ctx);
  if (psx_get_in_exception() != 0) {
    // The kernel's bookkeeping and the end-of-handler thread check make the
    // switch; the handler itself only reloads the current thread.
    debug_server_log_thread_event(kEvChangeEnteredInHandler, ctx, cur, target, ctx->pc);
    return psx_thread_state_reload(ctx);
  }
  debug_server_log_thread_event(kEvChangeEntered, ctx, cur, target, ctx->pc);
  if (psx_hle_scheduler_enabled() == 0) return change_thread_fiber(ctx, target);

  debug_server_log_thread_event(kEvChangeOutside, ctx, cur, target, 0);
  int settled = 0;
  if (change_thread_settled(ctx, cur, target, &settled)) return settled;
  if (tcb_status(ctx, target) != kTcbStatusRunnable) {
    debug_server_log_thread_event(kEvTargetNotRunnable, ctx, cur, target, 0);
    return psx_thread_state_reload(ctx);
  }
  // Save first, then change the current TCB. The target's registers are not loaded here, since the
  // run loop does that after the escape.
  psx_save_context_to_tcb(ctx, cur, ctx->gpr[kPsxRegRA]);
  psx_sched_set_current_tcb(ctx, target);
  s_sched.return_tcb = cur;
  if (parity_trace_is_armed() != 0) {
    parity_trace_record(kParityKindSwitch, ctx->pc, ctx->gpr[kPsxRegRA], ctx->gpr[kPsxRegSP], target,
                        traps_parity_rw, ctx);
  }
  debug_server_log_thread_event(kEvSwitching, ctx, cur, target, 0);
  // The caller's native frames are dropped by this jump. When its turn comes, it restarts from its
  // TCB at ra, not from this point.
  psx_scheduler_escape(kSchedResumeThread, target, 0);
}

// ---- Fibers ----------------------------------------------------------------

void psx_thread_fiber_entry(HostThreadSlot* slot) {
  CPUState* const ctx = slot->ctx;
  psx_sched_set_current_tcb(ctx, slot->tcb);
  debug_server_log_thread_event(kEvFiberEntry, ctx, psx_sched_current_tcb(ctx), slot->tcb, 0);
  const uint32_t resume = restore_checked(ctx, slot->tcb, "thread_fiber_entry dispatch");
  // A resume address of 0 means there is nothing to run, and the thread counts as ended at once.
  if (resume != 0) psx_dispatch(ctx, resume);

  debug_server_log_thread_event(kEvFiberRanOut, ctx, psx_sched_current_tcb(ctx), slot->tcb, ctx->pc);
  debug_server_log_thread_event(psx_get_in_exception() != 0 ? kEvRanOutInside : kEvRanOutOutside, ctx,
                                psx_sched_current_tcb(ctx), slot->tcb, ctx->pc);
  // Must be set before switching away, because control is not meant to come back: it makes
  // change_thread_fiber replace this fiber instead of waking it.
  slot->finished = 1;
  if (slot->return_fiber != nullptr) {
    const uint32_t back = slot->return_tcb;
    if (psx_sched_tcb_valid(ctx, back) != 0) {
      psx_sched_set_current_tcb(ctx, back);
      psx_restore_context_from_tcb(ctx, back);
    }
    debug_server_log_thread_event(kEvBackToReturn, ctx, slot->tcb, back, 0);
    psx_fiber_switch(slot->return_fiber);
  }
  // Reached when there is no fiber to go back to, or if this finished fiber is woken after all.
  // Returning from the fiber procedure is not an option, so the run stops.
  fiber_dead_end();
}

PlatformFiber* psx_fiber_convert_thread() { return fiber_convert_thread(nullptr); }
PlatformFiber* psx_fiber_current() { return fiber_current(); }
PlatformFiber* psx_fiber_create(uint32_t stack_size, void (*proc)(void*), void* param) {
  return fiber_create(stack_size, proc, param);
}
void psx_fiber_switch(PlatformFiber* to) { fiber_switch(to); }
void psx_fiber_destroy(PlatformFiber* fiber) {
  if (fiber != nullptr) fiber_delete(fiber);
}

uint32_t psx_fiber_stack_kb() {
  if (s_sched.fiber_stack_kb != 0) return s_sched.fiber_stack_kb;
  const char* v = std::getenv("PSX_FIBER_STACK_KB");
  long kb = kFiberStackDefaultKb;
  if (v != nullptr && v[0] != '\0') {
    // Text that does not begin with a number parses as 0 and is raised to the minimum, as is
    // "100"; both give 256.
    kb = std::strtol(v, nullptr, 10);
    if (kb < static_cast<long>(kFiberStackMinKb)) kb = kFiberStackMinKb;
    if (kb > 1024L * 1024L) kb = 1024L * 1024L;  // 1 GiB: keeps the byte count in 32 bits
  }
  s_sched.fiber_stack_kb = static_cast<uint32_t>(kb);
  return s_sched.fiber_stack_kb;
}

const HostThreadSlot* psx_host_thread_slots() { return s_sched.slots; }

void psx_fiber_reset() {
  PlatformFiber* const self = psx_fiber_current();
  for (HostThreadSlot& s : s_sched.slots) {
    // The running fiber is skipped because its stack is in use. Clearing the state afterwards also
    // wipes the jump buffer and run_active, so this must not be called while the run loop is
    // active.
    if (s.in_use != 0 && s.owns_fiber != 0 && s.fiber != nullptr && s.fiber != self) psx_fiber_destroy(s.fiber);
  }
  s_sched = {};
  std::memset(g_thread_ctx_ring, 0, sizeof(g_thread_ctx_ring));
  g_thread_ctx_ring_seq = 0;
}
