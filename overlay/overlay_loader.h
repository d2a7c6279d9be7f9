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

// ---- Dispatch of native overlay code (asked by dirty_ram_dispatch)

struct CPUState;

// 1 when native code ran for the target (continuation in `pc`), else 0.
int overlay_loader_dispatch(CPUState* ctx, uint32_t target);
// A call from interpreted code into native overlay code: 1 when native code
// ran (continuation in `pc`, 0 when it returned), else 0.
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
// 1 when a native candidate is known for the physical address.
int overlay_loader_is_candidate(uint32_t phys);

// ---- Register fingerprints of native and interpreted calls

inline constexpr int kOverlayRegsSnapWords = 34;  // gpr 0-31, hi, lo
// "PSX_OVERLAY_FP_LOG", read once.
int overlay_fp_enabled();
void overlay_regs_snap(uint32_t* snapshot, const CPUState* ctx);
// One log entry: the registers before (snapshot) and after (ctx) a call.
void overlay_fp_log(uint32_t target, const uint32_t* before, const CPUState* ctx, int native);

// ---- Counters read by the frame loop's performance line (null pointers skipped)
// DLLs loaded, invalidations, no-manifest exports, native dispatches,
// interpreted fallbacks, stale blocks, last self-modifying write pc, address
// and size, DLLs loaded again, revalidations.
void overlay_loader_get_counters(uint32_t* dlls, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint32_t* native_dispatches, uint32_t* interp_fallbacks, uint32_t* stale_blocks,
                                 uint32_t* smc_pc, uint32_t* smc_addr, uint32_t* smc_size, uint32_t* reloads,
                                 uint32_t* revalidations);
// Cumulative, largest and last DLL load time in microseconds.
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
