// The interrupt check point's common case in a form generated code inlines at
// every branch; psx_check_interrupts_at is its out-of-line copy.
//
// Every check is a catch-up point of the clock (see psx_cycles_inline.h).
// Nothing to do means: no enabled line pending (I_STAT & I_MASK zero), no
// handler running, no deferred thread switch and the idle skip off. Such a
// check only counts down to the next save-state and debug-server poll (every
// 16,384th of them); everything else, the poll included, is out of line.
// Inside a handler that runs with interrupts disabled (SR.IEc clear) a check
// does nothing at all, whatever is pending: that case returns inline too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_cycles_inline.h"

// A poll of the save states and the debug server every this many checks that
// found nothing to do.
inline constexpr uint32_t kPsxIrqPollInterval = 16384;

// For the inline form only. I_STAT and I_MASK are plain bus registers that
// their writers set directly, so the check reads them; the controller's own
// reasons for the slow path are folded into `busy` when they change.
// The first two fields are read as one word: the idle skip's switch lives
// here (g_idle_skip_enabled names it) so that the check needs no load of its
// own.
struct PsxIrqFastPath {
  uint32_t busy;            // non-zero while a handler runs or a thread switch is deferred
  int32_t idle_skip;        // g_idle_skip_enabled: -1 until latched, then 0 or 1
  uint32_t poll_countdown;  // common-case checks left until the next poll
  uint32_t in_handler;      // non-zero while a handler runs
};
static_assert(offsetof(PsxIrqFastPath, idle_skip) == sizeof(uint32_t), "the check reads busy and idle_skip as one word");
extern PsxIrqFastPath g_psx_irq_fast;

// The rest of the check point, out of line: the poll once the countdown of
// common-case checks has run out, and the full check when there is work.
// The full check may not return (an exception escape or a thread switch).
int psx_check_interrupts_poll(CPUState* ctx, uint32_t resume_pc);
int psx_check_interrupts_at_slow(CPUState* ctx, uint32_t resume_pc);

// The spin check of a pure polling loop's back-edge (below) is this check
// with one difference: in the common case it hands the machine to the
// observer (interrupts_spin.cpp), which may apply identical iterations of the
// loop at once, and in every other case it ends the observation.
extern uint32_t g_psx_spin_armed;
// Whole loads that left the inline path (psx_abi_inline.h).
extern uint64_t g_psx_load_cold_count;
int psx_spin_observe(CPUState* ctx, uint32_t resume_pc, int32_t counter_reg);

template <bool Spin>
inline __attribute__((always_inline)) int psx_check_interrupts_inline(CPUState* ctx, uint32_t resume_pc,
                                                                    int32_t counter_reg) {
  // First the services that the quiet steps since the last check left for
  // here: a line they raise is taken at this check, as it would have been.
  psx_clock_catch_up_inline();
  uint64_t gates;
  std::memcpy(&gates, &g_psx_irq_fast, sizeof gates);
  const uint64_t work = (i_stat & i_mask) | gates;
  if (__builtin_expect(work == 0, 1)) {
    if (__builtin_expect(--g_psx_irq_fast.poll_countdown != 0, 1)) {
      if constexpr (Spin) return psx_spin_observe(ctx, resume_pc, counter_reg);
      return 0;
    }
    if constexpr (Spin) g_psx_spin_armed = 0;
    return psx_check_interrupts_poll(ctx, resume_pc);
  }
  if constexpr (Spin) g_psx_spin_armed = 0;
  if (g_psx_irq_fast.in_handler != 0 && (ctx->cop0[kPsxCop0SR] & 1u) == 0) return 0;
  return psx_check_interrupts_at_slow(ctx, resume_pc);
}

inline __attribute__((always_inline)) int psx_check_interrupts_at_inline(CPUState* ctx, uint32_t resume_pc) {
  return psx_check_interrupts_inline<false>(ctx, resume_pc, -1);
}

// ---- Pure polling loops
//
// Any edge out of a loop ends the observation as well: what runs between two
// spin checks that find it armed is then the loop's own code.
inline __attribute__((always_inline)) int psx_check_interrupts_spin_inline(CPUState* ctx, uint32_t resume_pc,
                                                                          int32_t counter_reg) {
  return psx_check_interrupts_inline<true>(ctx, resume_pc, counter_reg);
}

inline __attribute__((always_inline)) int psx_check_interrupts_spin_exit_inline(CPUState* ctx, uint32_t resume_pc) {
  g_psx_spin_armed = 0;
  return psx_check_interrupts_at_inline(ctx, resume_pc);
}
