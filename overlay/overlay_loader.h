// Overlay loader: native overlay code from cached libraries and its write
// watch over guest RAM.
#pragma once

#include <cstdint>

// Pending-cycle flush of the native overlay code that ran last, or null; the
// bus calls it before every store. Set through overlay_set_flush_pending,
// which also sends the inline stores to the bus while one is pending.
extern void (*g_overlay_flush_pending_cycles)();
void overlay_set_flush_pending(void (*flush)());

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
// Scans the cache again after a compile; 0 while the loader is inactive.
int overlay_loader_rescan();
void overlay_loader_check_cache();

// ---- Switches and the blocklist
void overlay_loader_set_native_exec(int on);
int overlay_loader_get_native_exec();
void overlay_loader_set_sljit_live(int on);
int overlay_loader_get_sljit_live();
void overlay_loader_set_diff_mode(int on);
int overlay_loader_get_diff_mode();
int overlay_loader_sljit_tier_enabled();
int overlay_loader_sljit_async_on();
void overlay_loader_native_block_clear();
// Copies at most n entries; returns the list length.
int overlay_loader_native_block_list(uint32_t* out, int n);
// Dispatches the blocklist refused.
uint64_t overlay_loader_native_block_hits();
int overlay_loader_native_blocked(uint32_t phys);
const char* overlay_loader_last_msg();
const char* overlay_loader_arch_abi();
// The last bad-entry report (null outputs skipped).
void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count);
int overlay_loader_native_inprogress();
int overlay_loader_get_inprogress();
// The native-call totals as JSON: the switch, calls made, calls refused (native
// execution off or blocked), in-progress 0 and an empty "recent" list; the length.
int overlay_loader_dump_native_ring(char* buffer, int size);

// ---- The cache
// 1 when the name is "RRRRRRRR_CCCCCCCC.so" (both hex fields returned).
int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* check);
// 1 when an indexed library has that region and check value.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t check);
int overlay_loader_cache_count();
int overlay_loader_lazy_manifest_count();
int overlay_loader_lazy_manifest_overflow();
// Pre-loading: the clock it waits on (ms; null = the steady clock), jobs still
// pending, libraries pre-loaded, and one cache entry's slot state.
void overlay_image_warm_set_clock(uint64_t (*now_ms)());
int overlay_image_warm_pending();
int overlay_image_warm_loaded();
int overlay_image_warm_state(int cache_index);

// ---- Dispatch of native overlay code (asked by dirty_ram_dispatch)

struct CPUState;

// 1 when native code ran for the target (continuation in `pc`), else 0.
int overlay_loader_dispatch(CPUState* ctx, uint32_t target);
// A call from interpreted code into native overlay code: 1 when native code
// ran (continuation in `pc`, 0 when it returned), else 0.
int overlay_loader_call_native(CPUState* ctx, uint32_t target);
// 1 when a native candidate is known for the physical address.
int overlay_loader_is_candidate(uint32_t phys);
// A candidate whose ranges hold pa and match RAM, or -1.
int overlay_find_by_range(uint32_t pa);
// Adds a function compiled at run time over [start, start + length); a crc of
// 0 takes RAM's. A repeat of a live registration is ignored. Its index or -1.
int register_sljit_candidate(uint32_t entry, void (*function)(CPUState*), uint32_t start, uint32_t length,
                             uint32_t crc);
// Set by the host table's bad-entry report; the dispatch then interprets.
extern int32_t g_native_bad_entry;
extern int32_t g_sljit_tier_enabled;
extern int32_t g_sljit_async;

// ---- Register fingerprints of native and interpreted calls

inline constexpr int kOverlayRegsSnapWords = 34;  // gpr 0-31, hi, lo
// "PSX_OVERLAY_FP_LOG", read once.
int overlay_fp_enabled();
void overlay_regs_snap(uint32_t* snapshot, const CPUState* ctx);
// One log entry: the registers before (snapshot) and after (ctx) a call.
void overlay_fp_log(uint32_t target, const uint32_t* before, const CPUState* ctx, int native);
// CRC-32 over gpr 1-31, hi and lo.
uint32_t overlay_regs_crc(const CPUState* ctx);
// The log as a JSON array: entries written, -1 when the file cannot be created.
int overlay_loader_write_fp_file(const char* path);

// ---- Shadow diff (diff mode, "PSX_OVERLAY_DIFF")
// The counters and records as JSON; the first divergence's registers as JSON.
int overlay_loader_dump_shadow(char* buffer, int size);
int overlay_loader_dump_shadow_detail(char* buffer, int size);
// Runs compared, divergences, runs ended by device access and runs ended
// because a DMA or an interrupt came in the interpreted half.
void overlay_loader_shadow_counts(uint64_t* calls, uint64_t* divergences, uint64_t* skipped_device,
                                  uint64_t* skipped_async);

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
// Candidates in the valid state.
int overlay_loader_registered_count();
int overlay_loader_candidate_count();
uint32_t overlay_loader_sljit_registered();
uint32_t overlay_loader_sljit_obsoleted();
uint64_t overlay_loader_gen_fastpath();
uint32_t overlay_loader_rehashes();
int overlay_loader_range_link_count();
int overlay_loader_range_index_overflow();
// Region starts for which a load was tried since the last rescan (at most n copied).
int overlay_loader_checked_regions(uint32_t* out, int n);
// Valid candidates, self-modified count, candidate count, DLL count, last
// CRC, rehashes, rehash misses and the last CRC again (null outputs skipped).
void overlay_loader_get_reload_debug(int* valid, uint32_t* selfmod, int* candidates, int* dlls, uint32_t* last_crc,
                                     uint32_t* rehashes, uint32_t* rehash_miss, uint32_t* last_crc_again);
// Where overlay_loader_get_status writes (null pointers skipped): the texts
// are cut to their buffer and always ended; at most max_regions checked
// regions are copied and region_count gets how many.
struct OverlayLoaderStatusOut {
  int* active = nullptr;
  int* valid = nullptr;
  int* checked = nullptr;
  char* cache_root = nullptr;
  int cache_root_size = 0;
  char* game_id = nullptr;
  int game_id_size = 0;
  uint32_t* regions = nullptr;
  int max_regions = 0;
  int* region_count = nullptr;
  uint32_t* last_crc = nullptr;
  int* lazy_started = nullptr;  // a lazy library load was started
};
void overlay_loader_get_status(const OverlayLoaderStatusOut& out);
// The state of an entry's newest candidate (0 valid, 1 stale, 2 obsolete), -1 for none.
int overlay_loader_candidate_state(uint32_t entry);

// ---- Diagnostics views
struct OverlayLoaderStatus {
  int active, valid, nchecked, ncandidates, ndlls;
  const char* cache_dir;  // valid until the next set-up or reset
  const char* game_id;
  const uint32_t* checked;  // nchecked region starts
  uint32_t last_crc;
  int file_found;  // a lazy library load was started
  uint32_t selfmod, rehashes, rehash_miss;
};
void overlay_loader_get_status(OverlayLoaderStatus* out);
// JSON listings: every candidate; the candidates of entry pc & 0x1FFFFFFF
// with their indexes; the region the lazy load would compute for pc and the
// lazy manifest rows of that entry. Each returns the text length.
int overlay_loader_dump_candidates(char* buffer, int size);
int overlay_loader_dump_candidates_at(uint32_t pc, char* buffer, int size);
int overlay_loader_dump_lazy_at(uint32_t pc, char* buffer, int size);
// Range-lookup probe: arms for address & 0x1FFFFFFF and resets its record.
void overlay_loader_cps_probe_set(uint32_t address);
struct OverlayCpsProbe {
  uint32_t pc;
  uint64_t count;
  uint32_t chosen_addr;
  int ci, chosen_nranges, cands_in_range, crc_matched, outcome;
};
void overlay_loader_cps_probe_get(OverlayCpsProbe* out);

// The compile probe, the shard folder and the shard writer: overlay/overlay_loader_sljit.h.
// Shard persistence: switch, synchronous writes asked and done, and the last
// outcome (0 none, 1 off, 2 no body, 3 empty region, 5 not written, 6 written).
void overlay_loader_sljit_persist_stats(int* on, uint32_t* calls, uint32_t* writes, int* last);

// Tests: everything back to an inactive loader.
void overlay_loader_reset();
