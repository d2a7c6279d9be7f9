// The run loop and BIOS threads.
//
// psx_scheduler_run is the outermost frame of the emulated machine. The BIOS
// kernel keeps one thread control block (TCB) per thread in guest RAM and
// switches with the system call ChangeThread, which the runtime performs in
// one of two modes chosen once per run:
//   - HLE scheduler mode: the caller's registers go into its TCB and a longjmp
//     to the run loop loads the target's registers and dispatches its resume
//     address (all threads share the one native stack);
//   - fiber mode: every BIOS thread runs on a host fiber of its own, and a
//     switch suspends the caller's native stack.
// Both modes read and write the kernel's own TCBs.
#pragma once

#include <cstdint>

struct CPUState;
struct PlatformFiber;

// ---- Kernel data

inline constexpr uint32_t kKernelProcessBlockPtr = 0x80000108;  // -> word 0: current TCB
inline constexpr uint32_t kKernelTcbArrayPtr = 0x80000110;
inline constexpr uint32_t kKernelTcbArraySize = 0x80000114;     // bytes
inline constexpr uint32_t kTcbSize = 192;
inline constexpr uint32_t kTcbStatusRunnable = 0x4000;
inline constexpr uint32_t kTcbStatusFree = 0x1000;
inline constexpr uint32_t kTcbOffStatus = 0;
inline constexpr uint32_t kTcbOffRegs = 8;  // + 4 * r
inline constexpr uint32_t kTcbOffEpc = 136;
inline constexpr uint32_t kTcbOffHi = 140;
inline constexpr uint32_t kTcbOffLo = 144;
inline constexpr uint32_t kTcbOffSr = 148;
inline constexpr uint32_t kTcbOffCause = 152;

// ---- Run loop

// What the run loop does after a longjmp to it.
inline constexpr uint32_t kSchedResumeThread = 1;  // resume the kernel's current thread
inline constexpr uint32_t kSchedResumeAt = 2;      // dispatch SchedEscape.pc
inline constexpr uint32_t kSchedLeave = 3;         // leave the run loop
struct SchedEscape {
  uint32_t code;
  uint32_t tcb;  // informative
  uint32_t pc;
};

// Runs the machine until the guest has nothing left to run.
void psx_scheduler_run(CPUState* ctx);
// Abandons every dispatch in progress and hands `code` to the run loop.
[[noreturn]] void psx_scheduler_escape(uint32_t code, uint32_t tcb, uint32_t pc);
// Restarts execution at pc after a save-state load; pc 0 or the sentinel EPC
// stops the run.
[[noreturn]] void psx_scheduler_resume_at(uint32_t pc);
// 1 unless pc is 0 or the sentinel EPC.
int psx_is_dispatchable(uint32_t pc);
// The escape the run loop last took (tests, diagnostics).
SchedEscape psx_sched_last_escape();

// ---- TCBs

// Writes registers 1-31 except k0, the resume address, HI, LO, SR (pushed as
// an exception pushes it) and Cause into the TCB. A TCB address of 0 is
// never written.
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume);
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume);
// Loads the context saved by psx_save_context_to_tcb (SR popped), sets k0 to
// the resume address and returns it.
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb);
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
// The current TCB address; 0 when the kernel has no process block yet.
uint32_t psx_sched_current_tcb(CPUState* ctx);
// 1 when tcb is a 192-byte row of the kernel's TCB array.
int psx_sched_tcb_valid(CPUState* ctx, uint32_t tcb);

// ---- Mode

// The mode used when "PSX_HLE_SCHEDULER" is not given (initially on).
void psx_hle_scheduler_set_default(int on);
// 1 in HLE scheduler mode, 0 in fiber mode; fixed by the first call.
int psx_hle_scheduler_enabled();

// ---- ChangeThread (system call 3)

// Switches to the target TCB (a1). Result as psx_syscall's: 0 continue after
// the SYSCALL, 1 leave through pc. May not return in HLE mode.
int psx_change_thread(CPUState* ctx, uint32_t target);
// Reloads the kernel's current thread (ChangeThread inside a handler or
// refused). Inside a handler it ends the handler and does not return.
int psx_thread_state_reload(CPUState* ctx);

// ---- Fiber mode

struct HostThreadSlot {
  uint32_t tcb;
  PlatformFiber* fiber;
  PlatformFiber* return_fiber;
  uint32_t return_tcb;
  CPUState* ctx;
  uint32_t in_use;
  uint32_t owns_fiber;
  uint32_t finished;
};
inline constexpr int kHostThreadSlots = 32;

// The procedure of every BIOS-thread fiber.
void psx_thread_fiber_entry(HostThreadSlot* slot);
// Wrappers over the host fiber layer.
PlatformFiber* psx_fiber_convert_thread();  // the current fiber when already converted
PlatformFiber* psx_fiber_current();
PlatformFiber* psx_fiber_create(uint32_t stack_size, void (*proc)(void*), void* param);
void psx_fiber_switch(PlatformFiber* to);
void psx_fiber_destroy(PlatformFiber* fiber);  // nothing for null
// "PSX_FIBER_STACK_KB", read once: 1024 when unset or empty, at least 256.
uint32_t psx_fiber_stack_kb();
const HostThreadSlot* psx_host_thread_slots();

// ---- Thread-context ring (read by the debug server)

struct ThreadCtxRecord {
  uint32_t seq;
  uint32_t frame;
  uint8_t kind;  // 0 save, 1 restore
  uint8_t pad[3];
  uint32_t tcb;
  uint32_t resume;
  uint32_t sp;
  uint32_t ra;
  uint32_t sr;
  uint32_t epc;
};
inline constexpr uint32_t kThreadCtxRingSize = 256;
extern ThreadCtxRecord g_thread_ctx_ring[kThreadCtxRingSize];
extern uint64_t g_thread_ctx_ring_seq;

// Tests: escape, slots (their fibers deleted), ring and latched switches back
// to their start values.
void psx_fiber_reset();
