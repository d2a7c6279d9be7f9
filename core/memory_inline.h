// The bus's common cases in forms generated code inlines: aligned loads and
// stores that hit RAM or the scratchpad while no checker records or replays.
// Each gives the same result as the entry point in memory.cpp, which takes
// every other case (I/O, ROM, KSEG2, misaligned addresses, isolated cache,
// the stores that the boot guards or the watches look at, the first 64 KiB
// where stores mark pages dirty, game text and watched overlay pages).
//
// The diagnostic store hooks of memory.cpp: the parity trace and the card
// data watch raise a bit of g_debug_store_watch while armed, which sends
// stores out of line; the write trace is a placeholder that is never armed,
// so the unit that builds it must do the same. That switch, the checker's
// mode, the RAM read watch and a pending overlay flush reach these paths
// through the one word g_mem_inline_off.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/code_guard.h"
#include "core/memory_direct.h"
#include "core/memory.h"
#include "core/memory_internal.h"

enum MemoryFastRegion { kMemoryFastNone = 0, kMemoryFastRam = 1, kMemoryFastScratchpad = 2 };

// Where an aligned W-byte access below KSEG2 lands, as far as the inline paths
// care; kMemoryFastNone for everything the entry points must see.
template <uint32_t W>
MEMORY_ALWAYS_INLINE MemoryFastRegion memory_fast_region(uint32_t addr) {
  constexpr uint32_t kKseg2Base = 0xC0000000u;
  constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
  constexpr uint32_t kRamTestMask = 0x1F800000u;  // RAM and its mirrors: no bit of this set
  // RAM first, in one test of the bits that must be clear and one compare.
  if (__builtin_expect((addr & (kRamTestMask | (W - 1))) == 0, 1) && addr < kKseg2Base) return kMemoryFastRam;
  if (addr >= kKseg2Base || (addr & (W - 1)) != 0) return kMemoryFastNone;
  const uint32_t phys = addr & kPhysMask;
  if (phys - kScratchpadBase < kScratchpadSize) return kMemoryFastScratchpad;
  return kMemoryFastNone;
}

// The read of psx_read_* at an address memory_fast_region placed, for a
// caller that found none of kMemInlineLoadsOff set.
template <uint32_t W>
MEMORY_ALWAYS_INLINE uint32_t memory_read_fast(MemoryFastRegion region, uint32_t addr) {
  if (region == kMemoryFastRam) return memory_load_direct<W>(g_mem.ram + (addr & kRamMask));
  return memory_load_direct<W>(g_mem.scratchpad + (addr & (kScratchpadSize - 1)));
}

// psx_write_* with the common cases inline; `bus` is the matching entry point.
// `store_pc` is g_debug_last_store_pc as the store's caller set it: read
// before anything out of line can run, it is a constant the compiler folds.
template <uint32_t W>
MEMORY_ALWAYS_INLINE void memory_write_inline(uint32_t addr, uint32_t value, void (*bus)(uint32_t, uint32_t),
                                              uint32_t store_pc) {
  const MemoryFastRegion region = memory_fast_region<W>(addr);
  // A machine has its status word registered; only tests run without one.
  const uint32_t* sr = g_mem.sr_ptr;
  const uint32_t status = __builtin_expect(sr != nullptr, 1) ? *sr : 0;
  if (__builtin_expect(region != kMemoryFastNone && (g_mem_inline_off & kMemInlineStoresOff) == 0 &&
                           (status & kSrIsolateCache) == 0,
                       1)) {
    if (region == kMemoryFastScratchpad) {
      ++g_guest_store_count;
      memory_store_direct<W>(g_mem.scratchpad + (addr & (kScratchpadSize - 1)), value);
      return;
    }
    const uint32_t off = addr & kRamMask;
    // Word stores: the RAM-word watch and the card-event guard look at them.
    const bool word_watch = W == 4 && (off == kD44WatchOffset || store_pc == kCardEventRearmPc);
    if (__builtin_expect(off >= kDirtyRamBusLimit && g_dirty_ram_store_noisy[off >> kRamPageShift] == 0 && !word_watch,
                         1)) {
      ++g_guest_store_count;
      memory_store_direct<W>(g_mem.ram + off, value);
      return;
    }
  }
  bus(addr, value);
}
