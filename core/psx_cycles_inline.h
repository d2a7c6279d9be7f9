// The clock's common charge and the per-instruction step in forms the host
// compiler can inline into generated code, the interpreter and the timing
// unit. psx_advance_cycles and psx_cyc_step are their out-of-line copies.
//
// Charging: the clock keeps one absolute limit, the earliest cycle at which a
// charge has more to do than add to the count (the device deadline, the
// watchdog and PC-sample points), forced to 0 while a service or other clock
// work runs and while the replay or one-cycle switch is on. A charge that
// stays below it is an add and a compare; anything else goes to the
// out-of-line slow path. The switches are set through
// psx_cycles_set_replay and psx_cycles_set_conservative, so the limit drops
// to 0 at once.
//
// The quiet step (below) only adds its cycle: between two points where the
// guest can see the devices, a deadline it passes changes nothing the guest
// sees, so the service it asks for waits for the next catch-up point. Those
// are every charge that tests the limit (each load's among them), every
// interrupt check, every store, and the block-leader slice while precise
// slicing is on; a port access steps the devices up to the count itself. The
// services then step the devices over the same events to the same count, and
// the compiler can add the cycles of a run of quiet steps at once. Under the
// one-cycle switch the next out-of-line charge steps the devices through the
// quiet steps' cycles one by one; under the replay switch the clock goes back
// to where the replay began when it ends.
//
// Step model: a load charges its wait states at once; up to that many
// following instructions then run free in the load's shadow, until one of them
// uses the loaded register. load_shadow[r] is the number of free instructions
// left on register r; shadow_reg names the slot the next instruction consumes;
// slot 32 is a sink for "no register". Between loads the model is mostly
// quiet (CPUState::load_quiet): no shadow anywhere and nothing pending, so a
// step only pays its cycle and the model's bookkeeping is skipped. Right
// after a load it is mostly one of two simple states (a load pending with no
// shadow open; one shadow open with nothing pending), each of which the step
// works in a few instructions.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"

// Set by the load/store checker while it replays: time does not pass.
extern int32_t g_ls_replay_active;

// For the inline forms only: a charge that leaves the count below this limit
// needs nothing but the add.
extern uint64_t g_psx_cycle_limit;
// Everything else of a charge (services, throttles, one-cycle mode, replay).
void psx_advance_cycles_slow(uint32_t n);
// What a charge of the limit would have done, for a count that quiet steps
// took to or past it: the service, the throttles, the new limit.
void psx_clock_catch_up();

// Forced: in large generated functions the compiler's size heuristics would
// otherwise call a local copy, with the register mask no longer a constant.
#define PSX_CYC_ALWAYS_INLINE inline __attribute__((always_inline))

PSX_CYC_ALWAYS_INLINE void psx_advance_cycles_inline(uint32_t n) {
  uint64_t next = psx_cycle_count + n;
  if (__builtin_expect(next >= g_psx_cycle_limit, 0)) {
    psx_advance_cycles_slow(n);
    next = psx_cycle_count;
  }
  // Stored after the paths meet: the compiler then knows the count that
  // follows and keeps it in a register, instead of reading back what was
  // just stored.
  psx_cycle_count = next;
}

// A catch-up point: runs what quiet steps left for the next charge. Nothing
// is stored after the paths meet, unlike a charge: the common path leaves the
// count as memory holds it, and a store there costs more than the reload after
// a service.
PSX_CYC_ALWAYS_INLINE void psx_clock_catch_up_inline() {
  if (__builtin_expect(psx_cycle_count >= g_psx_cycle_limit, 0)) psx_clock_catch_up();
}

// Step 2 of an instruction: ends the shadow of every register it names.
PSX_CYC_ALWAYS_INLINE void psx_cyc_end_shadows(CPUState* ctx, uint32_t mask) {
  mask &= ~1u;  // register 0 never carries a load
  while (mask != 0) {
    ctx->load_shadow[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
}

// Steps 1 and 2 of an instruction: consume the shadow (or pay one cycle), then
// end the shadow of every register the instruction names.
PSX_CYC_ALWAYS_INLINE void psx_cyc_consume_shadow(CPUState* ctx, uint32_t mask) {
  // Indexed through the array itself, so the compiler knows that these
  // stores stay inside it and keeps the other fields in registers.
  //
  // Both paths go through the charge (a free instruction adds 0), so every
  // step reads the count and the compiler keeps it in a register from one
  // step to the next instead of reloading what the last step stored. Paying
  // the cycle is the common case and stays on the straight path.
  const uint8_t s = ctx->shadow_reg;
  const uint8_t left = ctx->load_shadow[s];
  if (__builtin_expect(left != 0, 0)) {
    ctx->load_shadow[s] = static_cast<uint8_t>(left - 1);
    psx_advance_cycles_inline(0);
  } else {
    psx_advance_cycles_inline(1);
  }
  psx_cyc_end_shadows(ctx, mask);
}

// Whatever sets pending_load_reg ends the quiet; so does a step that names
// no register, as MFC0's does before MFC0 sets pending_load_reg itself, and
// the quiet does not come back before the next step.
PSX_CYC_ALWAYS_INLINE void psx_cyc_end_quiet(CPUState* ctx) { ctx->load_quiet &= kPsxLoadUnsettled; }

// Leaves a load of register rt (rt & 31) with `latency` for the next step to
// commit. A state with a load pending and no shadow stays so whichever load
// is pending; any other busy state becomes plain busy.
PSX_CYC_ALWAYS_INLINE void psx_cyc_set_pending(CPUState* ctx, uint32_t rt, uint32_t latency) {
  ctx->pending_load_latency = latency;
  ctx->pending_load_reg = static_cast<uint8_t>(rt & 31);
  ctx->load_quiet &= kPsxLoadUnsettled | kPsxLoadPending;
}

// Step 3 with a load pending on p (not 32): its latency becomes the shadow
// of p, which the next instructions consume. When the slot consumed so far
// is not slot 0 or still holds a shadow (a load committed right after MFC0,
// whose result waits for no load), that slot or p's may outlive the move, so
// the model checks every slot before it settles. Otherwise p's is the only
// shadow left, which the following steps work alone; not after a step that
// names no register, as MFC0 then leaves a load pending itself.
PSX_CYC_ALWAYS_INLINE void psx_cyc_commit(CPUState* ctx, uint8_t p, bool may_settle) {
  const uint8_t s = ctx->shadow_reg;
  if ((s | ctx->load_shadow[s]) != 0 || ctx->load_quiet == kPsxLoadUnsettled) {
    ctx->load_quiet = kPsxLoadUnsettled;
  } else {
    ctx->load_quiet = may_settle ? kPsxLoadOneShadow : kPsxLoadBusy;
  }
  ctx->load_shadow[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->shadow_reg = static_cast<uint8_t>(s | (p & 31));
  ctx->last_load_reg = p;
  ctx->pending_load_reg = kPsxNoLoadReg;
}

// Whether every slot but the sink is empty.
PSX_CYC_ALWAYS_INLINE bool psx_cyc_shadows_all_ended(const CPUState* ctx) {
  uint64_t w[4];
  std::memcpy(w, ctx->load_shadow, sizeof w);
  return (w[0] | w[1] | w[2] | w[3]) == 0;
}

// After a step that committed nothing: once no shadow is left anywhere, the
// steps that follow may skip the model.
PSX_CYC_ALWAYS_INLINE void psx_cyc_settle(CPUState* ctx) {
  const uint8_t q = ctx->load_quiet;
  if (__builtin_expect(q == kPsxLoadQuiet, 1) || ctx->load_shadow[ctx->shadow_reg] != 0) return;
  if (q != kPsxLoadUnsettled || psx_cyc_shadows_all_ended(ctx)) ctx->load_quiet = kPsxLoadQuiet;
}

// Step 3 of an instruction: commits the pending load, or with none records
// that and, unless the step named no register, lets the model settle.
// Returns the register committed, 0 for none.
PSX_CYC_ALWAYS_INLINE uint32_t psx_cyc_commit_pending(CPUState* ctx, bool may_settle) {
  const uint8_t p = ctx->pending_load_reg;
  if (__builtin_expect(p == kPsxNoLoadReg, 1)) {
    ctx->last_load_reg = p;
    if (may_settle) psx_cyc_settle(ctx);
    return 0;
  }
  psx_cyc_commit(ctx, p, may_settle);
  return p & 31u;
}

// The whole model: steps 1-3 of an instruction.
PSX_CYC_ALWAYS_INLINE uint32_t psx_cyc_step_model(CPUState* ctx, uint32_t mask) {
  psx_cyc_consume_shadow(ctx, mask);
  return psx_cyc_commit_pending(ctx, mask != 0);
}

// The whole model while nothing is pending and no slot but shadow_reg's
// holds a shadow (kPsxLoadOneShadow), for a step that names a register: it
// consumes that slot or pays, ends it when the instruction names its
// register (the other slots are empty already), records no load and settles
// once the slot is empty. Returns the cycle to pay, which the step adds as a
// quiet step does (no step is a catch-up point).
PSX_CYC_ALWAYS_INLINE uint32_t psx_cyc_step_one_shadow(CPUState* ctx, uint32_t mask) {
  const uint8_t s = ctx->shadow_reg;
  uint32_t left = ctx->load_shadow[s];
  uint32_t pay = 1;
  if (left != 0) {
    --left;
    pay = 0;
  }
  if ((((mask & ~1u) >> s) & 1u) != 0) left = 0;
  ctx->load_shadow[s] = static_cast<uint8_t>(left);
  ctx->last_load_reg = kPsxNoLoadReg;
  if (left == 0) ctx->load_quiet = kPsxLoadQuiet;
  return pay;
}

// The whole model while a load is pending and no slot holds a shadow
// (kPsxLoadPending, shadow_reg 0), for a step that names a register: it pays
// its cycle (the step adds it) and commits the load, whose shadow is then the
// only one. Returns the register committed.
PSX_CYC_ALWAYS_INLINE uint32_t psx_cyc_step_pending(CPUState* ctx) {
  const uint8_t p = ctx->pending_load_reg;
  ctx->load_shadow[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->shadow_reg = p;
  ctx->last_load_reg = p;
  ctx->pending_load_reg = kPsxNoLoadReg;
  ctx->load_quiet = kPsxLoadOneShadow;
  return p;
}

// The step of one instruction. While the model is quiet (no shadow open on
// any register, no load pending, last_load_reg already 32) consuming pays
// the cycle, the registers named have no shadow to end and nothing is
// committed, so the step is the charge alone, and a deadline it reaches waits
// for the next catch-up point. Only a pending load opens a shadow, and
// everything that sets one ends the quiet first.
PSX_CYC_ALWAYS_INLINE uint32_t psx_cyc_step_inline(CPUState* ctx, uint32_t mask) {
  if (mask == 0) psx_cyc_end_quiet(ctx);
  uint64_t next = psx_cycle_count + 1;
  uint32_t committed = 0;
  const uint8_t q = ctx->load_quiet;
  if (__builtin_expect(q != kPsxLoadQuiet, 0)) {
    if (q == kPsxLoadOneShadow) {
      next = psx_cycle_count + psx_cyc_step_one_shadow(ctx, mask);
    } else if (q == kPsxLoadPending) {
      committed = psx_cyc_step_pending(ctx);
    } else {
      committed = psx_cyc_step_model(ctx, mask);
      next = psx_cycle_count;
    }
  }
  psx_cycle_count = next;  // as in psx_advance_cycles_inline
  return committed;
}

// ---- Loads

// Wait states of a RAM load of a word, half or byte.
inline constexpr uint32_t kPsxRamLoadWait = 5;
// Extra cycles of a load that commits no earlier load.
inline constexpr uint32_t kPsxNoLoadExtraCycles = 2;

// 0 once the load switches are latched with "PSX_LOAD_DELAY" on and no
// "PSX_POLL_PROOF" cycles: a RAM or scratchpad load then needs only the
// inline timing below. Anything else sends every load out of line.
extern int32_t g_psx_load_slow;

// Steps 1-3 of a general-register load: consume the shadow, end the shadows
// of the registers named, commit the load before this one and end whatever
// shadow is open (a load waits for its own memory). Returns the register it
// committed, 32 when none was pending. The cycle of step 1 (0 in a shadow)
// goes to `pay`, charged with the load's own cycles in one charge: nothing the
// devices can see happens between the two. Unless some slot may still hold a
// shadow, none does afterwards: the load's own pending load then leaves the
// model in kPsxLoadPending.
PSX_CYC_ALWAYS_INLINE uint8_t psx_cyc_load_begin(CPUState* ctx, uint32_t rt, uint32_t mask, uint32_t& pay) {
  const uint8_t q = ctx->load_quiet;
  if (__builtin_expect(q == kPsxLoadQuiet, 1)) {
    // No shadow anywhere and last_load_reg already 32: the load pays its step
    // and only moves the slot consumed next to 0.
    pay = 1;
    ctx->shadow_reg = 0;
    ctx->load_quiet = kPsxLoadPending;
    return kPsxNoLoadReg;
  }
  if (q == kPsxLoadOneShadow) {
    // Consuming and ending the one shadow leave none; nothing to commit.
    const uint8_t s = ctx->shadow_reg;
    pay = ctx->load_shadow[s] == 0 ? 1 : 0;
    ctx->load_shadow[s] = 0;
    ctx->shadow_reg = 0;
    ctx->last_load_reg = kPsxNoLoadReg;
    ctx->load_quiet = kPsxLoadPending;
    return kPsxNoLoadReg;
  }
  if (q == kPsxLoadPending) {
    // No shadow to consume; the load before this one is committed and its
    // shadow ended at once.
    const uint8_t p = ctx->pending_load_reg;
    pay = 1;
    ctx->last_load_reg = p == rt ? 0 : p;
    return p;
  }
  const uint8_t s = ctx->shadow_reg;
  const uint8_t left = ctx->load_shadow[s];
  pay = 1;
  if (__builtin_expect(left != 0, 0)) {
    ctx->load_shadow[s] = static_cast<uint8_t>(left - 1);
    pay = 0;
  }
  psx_cyc_end_shadows(ctx, mask);
  const uint8_t p = ctx->pending_load_reg;
  if (p == kPsxNoLoadReg) {
    // Nothing to commit (the sink slot is never read): end the open shadow.
    ctx->last_load_reg = kPsxNoLoadReg;
    ctx->load_shadow[ctx->shadow_reg] = 0;
    ctx->shadow_reg = 0;
    ctx->load_quiet = q == kPsxLoadUnsettled ? kPsxLoadUnsettled : kPsxLoadPending;
    return p;
  }
  // A shadow open when the load before this one was committed can outlive
  // the end below (see psx_cyc_commit).
  const bool stray = q == kPsxLoadUnsettled || (ctx->shadow_reg | ctx->load_shadow[ctx->shadow_reg]) != 0;
  ctx->load_quiet = stray ? kPsxLoadUnsettled : kPsxLoadPending;
  const uint8_t latency = static_cast<uint8_t>(ctx->pending_load_latency);
  uint8_t end;
  if (p == rt) {
    // The load replaces the target of the load just before it.
    ctx->load_shadow[0] = latency;
    ctx->last_load_reg = 0;
    end = ctx->shadow_reg;
  } else {
    ctx->load_shadow[p] = latency;
    ctx->last_load_reg = p;
    end = static_cast<uint8_t>(ctx->shadow_reg | (p & 31));
  }
  ctx->load_shadow[end] = 0;
  ctx->shadow_reg = 0;
  return p;
}

// Step 5 of a load that waits `wait` cycles, `extra` more charged but not
// recorded as latency, with step 1's `pay`; the scratchpad's loads record
// latency 0 and charge only `pay` instead.
PSX_CYC_ALWAYS_INLINE void psx_cyc_load_wait(CPUState* ctx, uint8_t committed, uint32_t rt, uint32_t wait,
                                             uint32_t extra, uint32_t pay) {
  psx_cyc_set_pending(ctx, rt, wait);
  psx_advance_cycles_inline(pay + (committed == kPsxNoLoadReg ? kPsxNoLoadExtraCycles : 0) + wait + extra);
}

PSX_CYC_ALWAYS_INLINE void psx_cyc_load_scratchpad(CPUState* ctx, uint32_t rt, uint32_t pay) {
  psx_cyc_set_pending(ctx, rt, 0);
  psx_advance_cycles_inline(pay);
}

// ---- Multiply and divide

PSX_CYC_ALWAYS_INLINE void psx_muldiv_set_inline(CPUState* ctx, uint32_t n) {
  ctx->muldiv_ready_cycle = psx_cycle_count + n;
}

// A wait of w cycles for HI and LO: the open shadow shrinks by w, then w is
// charged; a wait of one cycle is absorbed.
PSX_CYC_ALWAYS_INLINE void psx_muldiv_wait_inline(CPUState* ctx, uint64_t now, uint32_t w) {
  if (w == 1) {
    ctx->muldiv_ready_cycle = now;
    return;
  }
  const uint8_t s = ctx->shadow_reg;
  const uint8_t left = ctx->load_shadow[s];
  ctx->load_shadow[s] = w >= left ? 0 : static_cast<uint8_t>(left - w);
  psx_advance_cycles_inline(w);
}

// MFHI and MFLO: nothing to wait for once HI and LO are ready. psx_muldiv_stall
// is the out-of-line copy and takes the waits too long for this form.
PSX_CYC_ALWAYS_INLINE void psx_muldiv_stall_inline(CPUState* ctx) {
  const uint64_t now = psx_cycle_count;
  const uint64_t ready = ctx->muldiv_ready_cycle;
  if (__builtin_expect(now >= ready, 1)) return;
  if (__builtin_expect(ready - now > 0xFFFFu, 0)) return psx_muldiv_stall(ctx);
  psx_muldiv_wait_inline(ctx, now, static_cast<uint32_t>(ready - now));
}
