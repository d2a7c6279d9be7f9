// The instruction-cache probe's hit test in a form generated code inlines at
// every leader and line start: one indexed compare. A hit does nothing, so
// the test is exact whatever the switches say; everything else (the switches,
// the replay, the refill and its charge) is psx_icache_fetch_miss.
#pragma once

#include <cstdint>

#include "core/cpu_state.h"
#include "core/psx_icache.h"

inline __attribute__((always_inline)) void psx_icache_fetch_inline(CPUState* ctx, uint32_t pc) {
  if (__builtin_expect(g_psx_icache_tags[(pc >> 2) & (kPsxIcacheTagCount - 1)] == pc, 1)) return;
  // A refill never changes the load model's state word (it ends the open
  // shadow but leaves the word as it was). Storing the word back changes
  // nothing, but the compiler then knows it after the probe as it did before,
  // so the step that follows need not test it again.
  const uint8_t quiet = ctx->load_quiet;
  psx_icache_fetch_miss(ctx, pc);
  ctx->load_quiet = quiet;
}
