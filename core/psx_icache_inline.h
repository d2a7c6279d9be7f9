// The instruction-cache probe's hit test in a form generated code inlines at
// every leader and line start: one indexed compare. A hit does nothing, so
// the test is exact whatever the switches say; everything else (the switches,
// the replay, the refill and its charge) is psx_icache_fetch_miss.
#pragma once

#include <cstdint>

#include "core/psx_icache.h"

inline __attribute__((always_inline)) void psx_icache_fetch_inline(CPUState* ctx, uint32_t pc) {
  if (__builtin_expect(g_psx_icache_tags[(pc >> 2) & (kPsxIcacheTagCount - 1)] == pc, 1)) return;
  psx_icache_fetch_miss(ctx, pc);
}
