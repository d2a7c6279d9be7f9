// State shared by the overlay loader's files (set-up, cache, dispatch,
// interrupt checks). Not for other units: they use overlay_loader.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "overlay/overlay_abi.h"

inline constexpr int kOlMaxRanges = 16;
inline constexpr uint32_t kOlRamSize = 0x200000;
inline constexpr uint32_t kOlPages = kOlRamSize / 4096;  // 512
inline constexpr uint32_t kOlPhysMask = 0x1FFFFFFF;
inline constexpr int kOlCacheCap = 4096;
inline constexpr int kOlCandCap = 16384;
inline constexpr int kOlLazyCap = 32768;
inline constexpr int kOlLazyLinkCap = 262144;
inline constexpr int kOlRangeLinkCap = 131072;
inline constexpr uint32_t kOlEntrySlots = 32768;
inline constexpr uint32_t kOlRangeCacheSlots = 16384;
inline constexpr int kOlActiveCap = 64;
inline constexpr int kOlCheckedCap = 256;
inline constexpr int kOlBlockCap = 64;
inline constexpr uint32_t kOlDiffTrust = 32;
inline constexpr uint32_t kOlSljitWindow = 8192;
inline constexpr uint32_t kOlHashMul = 0x9E3779B1u;

// One function row of a ".ranges" manifest.
struct ManifestRow {
  uint32_t entry;
  uint32_t crc;
  int32_t has_crc;
  uint32_t start[kOlMaxRanges];
  uint32_t length[kOlMaxRanges];
  int32_t nranges;
};

struct CacheIndexEntry {
  uint32_t region;
  uint64_t mtime;
  int32_t functions;  // F rows of the manifest
  int32_t lazy_rows;  // rows indexed for it
  std::string path;
};

struct LazyManifestRow {
  int32_t cache_index;
  ManifestRow row;
  uint32_t gen_sum;
  uint8_t state;  // 0 matches RAM, 1 stale, 255 not yet checked
  int32_t next_entry;
  int32_t next_bundle;
};

struct OverlayCandidate {
  uint32_t entry;
  OverlayNativeFn fn;
  uint32_t start[kOlMaxRanges];
  uint32_t length[kOlMaxRanges];
  int32_t nranges;
  uint32_t crc;
  uint32_t gen_sum;
  int32_t state;  // 0 valid, 1 stale, 2 obsolete
  int32_t dll;    // flush-entry index, -1 for compiled-at-run-time code
  int32_t next_same;
  uint32_t diff_passes;
  int32_t device_touch;
};

inline constexpr int kCandValid = 0;
inline constexpr int kCandStale = 1;
inline constexpr int kCandObsolete = 2;

struct OlLink {
  int32_t item;
  int32_t next;
};

struct OverlayLoaderState {
  int32_t active;
  std::string cache_dir;
  std::string game_id;
  OverlayHostBlock host;  // its table goes to every library
  int32_t native_exec = 1;
  int32_t sljit_live;
  int32_t diff_mode;
  int32_t sljit_persist;
  uint32_t sljit_persist_calls;  // persist_sljit_shard calls
  int32_t sljit_persist_dbg;     // its last outcome (SljitPersistOutcome)
  int32_t image_warm_enabled = 1;
  uint32_t native_block[kOlBlockCap];
  int32_t native_block_n;
  uint64_t native_block_hits;
  char last_msg[256];
  // Bad-entry reports of native code.
  uint32_t bad_entry_owner;
  uint32_t bad_entry_pc;
  uint64_t bad_entry_count;

  // ---- Cache
  std::vector<CacheIndexEntry> cache;
  std::vector<LazyManifestRow> lazy;
  int32_t lazy_overflow;
  int32_t lazy_entry_head[kOlEntrySlots];
  int32_t lazy_entry_tail[kOlEntrySlots];
  int32_t lazy_bundle_head[kOlCacheCap];
  int32_t lazy_page_head[kOlPages];
  int32_t lazy_page_tail[kOlPages];
  std::vector<OlLink> lazy_links;
  int32_t ndlls;
  OverlayFlushFn dll_flush[kOlCacheCap];
  std::vector<std::string> loaded_paths;
  uint32_t no_manifest;
  uint64_t load_last_us, load_max_us, load_total_us;

  // ---- Candidates and indexes
  std::vector<OverlayCandidate> cand;
  uint32_t idx_entry[kOlEntrySlots];  // 0 = empty
  int32_t idx_cand[kOlEntrySlots];
  int32_t range_head[kOlPages];
  int32_t range_tail[kOlPages];
  std::vector<OlLink> range_links;
  int32_t range_overflow;
  uint32_t range_cache_addr[kOlRangeCacheSlots];
  int32_t range_cache_cand[kOlRangeCacheSlots];
  int32_t active_stack[kOlActiveCap];
  int32_t active_depth;
  uint32_t checked[kOlCheckedCap];
  int32_t nchecked;
  uint32_t sljit_tried[512];
  int32_t sljit_tried_n;
  int32_t sljit_sync_full_noted;

  // ---- Counters
  uint32_t last_crc;
  int32_t last_file_found;
  int32_t valid_count;
  uint32_t invalidations, revalidations, rehashes, rehash_miss, stale_blocked, reloads;
  uint64_t gen_fastpath;
  uint32_t selfmod, last_write_pc, last_write_addr, last_write_size;
  uint32_t disp_native, disp_interp;
  uint64_t native_calls_total, would_run_native, diffgate_interp;
  uint32_t sljit_registered, sljit_obsoleted;
};

extern OverlayLoaderState s_ol;

// Links `item` once into the list of every 4 KiB page its ranges touch
// (ranges starting past RAM are skipped, pages past RAM count as the last);
// false when the link table is full.
bool ol_link_pages(int32_t* head, int32_t* tail, std::vector<OlLink>* links, int cap, int32_t item,
                   const uint32_t* start, const uint32_t* length, int n);

// Keeps a message as the loader's last (not printed).
void loader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Pointer to guest RAM (2 MiB).
const uint8_t* ol_ram();
// CRC-32 of the ranges' RAM bytes as one stream; ranges are checked to lie in RAM.
uint32_t ol_ranges_crc(const uint32_t* start, const uint32_t* length, int n);
// Sum of the page-write generations over the ranges.
uint32_t ol_ranges_gensum(const uint32_t* start, const uint32_t* length, int n);
inline uint32_t ol_hash(uint32_t v) { return v * kOlHashMul; }
// Whether the target's physical address is in the overlay region.
int ol_in_overlay_region(uint32_t pa);

// ---- Cache (overlay_loader_cache.cpp)
// The folders of the two compiled backends.
std::string ol_backend_dir(const char* backend);
// Parses a manifest; false when it cannot be opened.
bool ol_manifest_parse(const std::string& path, std::vector<ManifestRow>* rows);
void ol_scan_cache_dir();
int ol_load_one_dll(const std::string& path);
// Loads the DLL of a lazy row; 1 when it gave candidates.
int ol_lazy_load_selected(int row);
// Whether a lazy row still matches RAM (updates its sum and state).
bool ol_lazy_row_matches(LazyManifestRow& r);
// Whether the library of a cache entry gave candidates already.
bool ol_dll_loaded(int cache_index);
void ol_image_warm_seed();
void ol_cache_reset();

// ---- Undo records (overlay_loader_escape.cpp): what native calls and check
// points change for their duration, put back by an exception escape that
// skips their normal exit.
enum class OlUndo : uint8_t { kCallUnitDepth, kExecPhase, kActiveDepth, kIdleNote, kCdromBit };
// Records the value to restore under the current exception epoch; returns the
// record's position for ol_undo_pop.
int ol_undo_push(OlUndo kind, uint32_t saved);
// Normal exit: drops the record at `position` and any above it.
void ol_undo_pop(int position);
// Restores and drops, newest first, every record made at or above `epoch`.
void ol_undo_escape(uint64_t epoch);
int ol_undo_depth();
void ol_escape_reset();
// Nonzero while a shadow diff runs.
int ol_shadow_running();
// Ends a shadow diff begun at or above `epoch` (an escape left it).
void ol_shadow_escape(uint64_t epoch);

// ---- Dispatch (overlay_loader_dispatch.cpp)
// Registers a candidate; its index or -1 when the table is full.
int ol_register_candidate(const OverlayCandidate& c);
void ol_dispatch_reset();
// A valid library candidate supersedes the run-time compiled ones of its entry.
void ol_obsolete_sljit_of(uint32_t entry);
// The native call sequence for candidate ci; 1 handled.
int ol_native_call(CPUState* ctx, int ci);

// ---- Shadow diff (overlay_loader_shadow.cpp)
// Runs candidate ci both ways from one state; the call counts as handled.
int ol_run_shadow_diff(CPUState* ctx, int ci, uint32_t target);
// The candidate a shadow diff runs natively right now, -1 for none.
int ol_shadow_candidate();
void ol_shadow_reset();
