// Overlay loader: native overlay code from cached libraries and its write
// watch over guest RAM.
#pragma once

#include <cstdint>

// Pending-cycle flush of the native overlay code that ran last, or null; the
// bus calls it before every store.
extern void (*g_overlay_flush_pending_cycles)();

// A store into a page under the overlay write watch (RAM offset, width).
void overlay_loader_active_write_check(uint32_t offset, uint32_t width);

// Set while the tier comparison runs; the bus adds it to g_shadow_mmio_hits
// on every I/O access.
extern int32_t g_shadow_mmio_watch;

// Called before every exception escape with the exception epoch and the pc
// (or the in-exception flag): runs the pending overlay flush and ends a
// shadow-diff run older than that epoch.
void overlay_loader_shadow_escape_fixup(uint64_t epoch, uint32_t value);

// ---- Start-up
// Cache scan, host table, switches and compile worker.
void overlay_loader_init(const char* cache_dir, const char* game_id);
// Adds a guest address to the native-execution blocklist (at most 64; -1 when full).
int overlay_loader_native_block_add(uint32_t address);
// Applies the loader's live switches.
void overlay_loader_apply_live_policy();
