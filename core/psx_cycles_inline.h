// The per-instruction step in a form the host compiler can inline into
// generated code and the interpreter. psx_cyc_step is its out-of-line copy.
//
// Model: a load charges its wait states at once; up to that many following
// instructions then run free in the load's shadow, until one of them uses the
// loaded register. load_shadow[r] is the number of free instructions left on
// register r; shadow_reg names the slot the next instruction consumes; slot 32
// is a sink for "no register".
#pragma once

#include <cstdint>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"

// Steps 1 and 2 of an instruction: consume the shadow (or pay one cycle), then
// end the shadow of every register the instruction names.
inline void psx_cyc_consume_shadow(CPUState* ctx, uint32_t mask) {
  uint8_t* shadow = ctx->load_shadow;
  const uint8_t s = ctx->shadow_reg;
  if (shadow[s] != 0) {
    --shadow[s];
  } else {
    psx_advance_cycles(1);
  }
  mask &= ~1u;  // register 0 never carries a load
  while (mask != 0) {
    shadow[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
}

inline uint32_t psx_cyc_step_inline(CPUState* ctx, uint32_t mask) {
  psx_cyc_consume_shadow(ctx, mask);
  // Commit the load issued by the previous instruction. With none pending p is
  // 32: its latency lands in the sink and shadow_reg keeps its value; with one
  // pending shadow_reg is 0 here, so it becomes p.
  const uint8_t p = ctx->pending_load_reg;
  ctx->load_shadow[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->shadow_reg = static_cast<uint8_t>(ctx->shadow_reg | (p & 31));
  ctx->last_load_reg = p;
  ctx->pending_load_reg = kPsxNoLoadReg;
  return p & 31u;
}
