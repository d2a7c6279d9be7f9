// Overlay loader set-up: the host table handed to every cached library, the
// switches read once at start, the native-execution blocklist and the
// loader's message keeper. The cache lives in overlay_loader_cache.cpp, the
// dispatch in overlay_loader_dispatch.cpp.
#include "overlay/overlay_loader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/code_guard.h"
#include "core/gte.h"
#include "core/memory.h"
#include "core/memory_internal.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_cycles_inline.h"
#include "core/psx_icache.h"
#include "debug/debug_server.h"
#include "core/psx_dispatch.h"
#include "devices/crc32.h"
#include "gpu/gpu_ws.h"
#include "overlay/code_provider.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_compile_worker.h"
#include "overlay/overlay_irq.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_hash.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_ops.h"
#include "overlay/overlay_sljit_shard.h"
#include "platform/env_switch.h"

// Gives native overlay code its connection to the emulator and holds the switches that decide
// whether that code may run. Everything shares the single record s_ol, which the cache and
// dispatch code use as well. overlay_loader_init fills the host table, scans the cache, applies
// the environment switches and marks the loader active as its last step;
// overlay_loader_apply_live_policy belongs after it, because it reads the tier flag set there. The
// range helpers serve candidate checks by hashing guest RAM and by listing which items touch each
// 4 KB page. overlay_loader_reset undoes the set-up, and init has to run again before the table is
// usable.
OverlayLoaderState s_ol;
int32_t g_sljit_tier_enabled = 0;
int32_t g_sljit_async = 1;
int32_t g_native_bad_entry = 0;

extern int32_t g_precise_slice_switch;  // the slice service's latch (psx_abi_inline.h)

namespace {

// The constants the libraries' fast paths were built with are the machine's.
static_assert(kOverlayIcacheTagCount == kPsxIcacheTagCount);
// The mask plus one has to equal the size of the RAM array: a library masks an address and indexes
// RAM directly, so a larger mask would reach past the array.
static_assert(kOverlayRamMask == kRamMask && kOverlayRamMask + 1 == sizeof(MemoryState::ram));
static_assert(kOverlayScratchpadBase == kScratchpadBase && kOverlayScratchpadSize == kScratchpadSize &&
              kOverlayScratchpadSize == sizeof(MemoryState::scratchpad));
static_assert(kOverlayRamPageShift == kRamPageShift && kOverlayStoreBusLimit == kDirtyRamBusLimit);
static_assert(kOverlayWatchedWordOffset == kD44WatchOffset && kOverlayWatchedStorePc == kCardEventRearmPc);
static_assert(kOverlaySrIsolateCache == kSrIsolateCache);
static_assert(kOverlayRamLoadWait == kPsxRamLoadWait && kOverlayNoLoadExtraCycles == kPsxNoLoadExtraCycles);

constexpr int32_t kPhaseGenerated = 3;

// An empty variable counts as unset. On false, *value is left alone, so callers keep their own
// default; on true it points into the environment's own storage and is not to be freed.
bool env_nonempty(const char* name, const char** value) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return false;
  *value = v;
  return true;
}

// A nested guest call made by native overlay code.
void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t expect) {
  xprobe_event(ctx->gpr[kPsxRegRA], kXprobeKindDispatch, 1, target, 0, ctx->gpr[kPsxRegSP], ctx->gpr[kPsxRegRA], 0);
  // Nested calls can come back through this function, so each level puts back the phase it found
  // instead of a fixed one.
  const int32_t saved = g_exec_phase;
  g_exec_phase = kPhaseGenerated;
  psx_dispatch_call(ctx, target, expect);
  g_exec_phase = saved;
}

// Only records the report and raises the flag; nothing is unwound here. The count accumulates,
// while owner and pc hold just the latest report.
void psx_native_bad_entry(CPUState*, uint32_t owner, uint32_t pc) {
  ++s_ol.bad_entry_count;
  s_ol.bad_entry_owner = owner;
  s_ol.bad_entry_pc = pc;
  g_native_bad_entry = 1;
}

// Mostly hands out addresses of live variables, so native code sees a change such as a newly
// pending interrupt without calling back. The pointed-to objects must therefore outlive every
// library that holds the table.
void fill_host_fast(OverlayHostFast* f) {
  f->cycle_count = &psx_cycle_count;
  f->cycle_limit = &g_psx_cycle_limit;
  f->ls_replay_active = &g_ls_replay_active;
  f->event_step_conservative = &g_event_step_conservative;
  f->precise_slice_switch = &g_precise_slice_switch;
  f->icache_tags = g_psx_icache_tags;
  f->i_stat = &i_stat;
  f->i_mask = &i_mask;
  f->call_unit_depth = &g_call_unit_depth;
  f->checks_plain = &g_overlay_checks_plain;
  f->load_slow = &g_psx_load_slow;
  f->ls_mode = &g_ls_mode;
  f->ram_read_watch = &g_ram_read_watch_active;
  f->store_watch = &g_debug_store_watch;
  f->sr_ptr = &g_mem.sr_ptr;
  f->store_noisy = g_dirty_ram_store_noisy;
  f->last_store_pc = &g_debug_last_store_pc;
  f->store_count = &g_guest_store_count;
  f->ram = g_mem.ram;
  f->scratchpad = g_mem.scratchpad;
  f->write_word = psx_write_word;
  f->write_half = psx_write_half;
  f->write_byte = psx_write_byte;
}

// The block is cleared first so that a slot not assigned below holds its default and not a pointer
// from an earlier set-up.
void fill_host_table(OverlayHostBlock* block) {
  *block = {};
  fill_host_fast(&block->fast);
  OverlayHostTable* t = &block->table;
  t->dispatch_call = overlay_dispatch_call_probed;
  t->ci = overlay_ci_wrapper;
  t->ci_at = overlay_ci_at_wrapper;
  t->advance_cycles = psx_advance_cycles;
  t->gte_execute = gte_execute;
  t->syscall = psx_syscall;
  t->unknown_dispatch = psx_unknown_dispatch;
  t->restore_state_escape = psx_restore_state_escape;
  t->call_bail = &g_psx_call_bail;
  t->bail_first = &g_psx_bail_first;
  t->bail_resolved = &g_psx_bail_resolved;
  t->ws_backdrop_x = psx_ws_backdrop_x;
  t->ws_x_margin = psx_ws_x_margin;
  // The sprite-tag widening has no runtime operation here; the slot stays
  // empty and the compile step never emits a call through it.
  t->ws_sprite_tag = nullptr;
  t->ws_backdrop_value = psx_ws_backdrop_value;
  t->bad_entry = psx_native_bad_entry;
  t->load_word = psx_cyc_load_word;
  t->load_half = psx_cyc_load_half;
  t->load_byte = psx_cyc_load_byte;
  t->lwc2_read = psx_cyc_lwc2_read;
  t->icache_fetch = psx_icache_fetch;
  t->muldiv_set = psx_muldiv_set;
  t->muldiv_stall = psx_muldiv_stall;
  t->mult_latency_s = psx_mult_latency_s;
  t->mult_latency_u = psx_mult_latency_u;
  t->gte_stall = psx_gte_stall;
  t->gte_read = psx_gte_read;
  t->slice_block = psx_slice_block;
  t->gte_read_data = gte_read_data;
  t->gte_read_ctrl = gte_read_ctrl;
  t->gte_write_data = gte_write_data;
  t->gte_write_ctrl = gte_write_ctrl;
  t->rfe_mark_escape = psx_rfe_mark_escape;
}

// Adds a masked address unless present; the new count, or -1 when full.
int block_add_masked(uint32_t pa) {
  // The search comes before the capacity test, so adding an address already present succeeds even
  // when the list is full.
  for (int i = 0; i < s_ol.native_block_n; ++i) {
    if (s_ol.native_block[i] == pa) return s_ol.native_block_n;
  }
  if (s_ol.native_block_n >= kOlBlockCap) return -1;
  s_ol.native_block[s_ol.native_block_n++] = pa;
  return s_ol.native_block_n;
}

// Fields are separated by commas, blanks or tabs. Starting from an empty list, "0x10,zz,0,16"
// seeds one entry: 0x10 is added, zz is skipped, 0 is ignored, and 16 is the same address again.
void seed_native_block_env() {
  const char* list = nullptr;
  if (!env_nonempty("PSX_NATIVE_BLOCK", &list)) return;
  int seeded = 0;
  const char* p = list;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" means 8. Parsing
    // resumes where the number ended.
    const unsigned long v = std::strtoul(p, &end, 0);
    if (end == p) {
      // Not a number: skip the field.
      while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
      continue;
    }
    p = end;
    if (v == 0) continue;
    const int before = s_ol.native_block_n;
    // The count grows only for a new address; a duplicate returns the old count and a full list
    // returns -1, and neither is reported as seeded.
    if (block_add_masked(static_cast<uint32_t>(v) & kOlPhysMask) > before) ++seeded;
  }
  loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies", list);
}

}  // namespace

// Keeps one message only: each call replaces the last, so after set-up just the final switch
// message remains. Text longer than the buffer is cut and still terminated.
void loader_log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(s_ol.last_msg, sizeof s_ol.last_msg, format, ap);
  va_end(ap);
}

const uint8_t* ol_ram() { return memory_get_ram_ptr(); }

// The CRC state runs on from one range to the next, so the result covers the ranges as one stream
// and depends on their order. With no usable range the result is 0, the inverse of the all-ones
// start.
uint32_t ol_ranges_crc(const uint32_t* start, const uint32_t* length, int n) {
  const uint8_t* ram = ol_ram();
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < n; ++i) {
    const uint32_t s = start[i] & kOlPhysMask;
    // Rows are checked at parse time; a range past RAM still reads nothing outside it.
    if (s >= kOlRamSize || length[i] > kOlRamSize - s) continue;
    crc = crc32_update(crc, ram + s, length[i]);
  }
  return ~crc;
}

// The unsigned sum may wrap, so only equality with an earlier sum over the same ranges is
// meaningful, not which is larger.
uint32_t ol_ranges_gensum(const uint32_t* start, const uint32_t* length, int n) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += overlay_watch_pagegen_sum(start[i] & kOlPhysMask, length[i]);
  return sum;
}

// Builds one list of items per 4 KB page, all stored in a shared vector. Links are indexes and not
// pointers, so they survive the vector growing; -1 marks an empty list or its end. Lengths must be
// at least 1, since the last page comes from start + length - 1.
bool ol_link_pages(int32_t* head, int32_t* tail, std::vector<OlLink>* links, int cap, int32_t item,
                   const uint32_t* start, const uint32_t* length, int n) {
  for (int i = 0; i < n; ++i) {
    // Starts are compared unmasked here, unlike in the CRC, so they must already be physical
    // addresses; others are passed over.
    if (start[i] >= kOlRamSize) continue;
    const uint32_t first = start[i] / 4096;
    // A range is linked to every page it touches: start 0x1FF0 with length 0x20 ends at 0x200F, so
    // pages 1 and 2 both get the item. The last page is clamped to the final page of RAM.
    const uint32_t last = std::min<uint32_t>((start[i] + length[i] - 1) / 4096, kOlPages - 1);
    for (uint32_t p = first; p <= last; ++p) {
      // Two ranges of one item may share a page, such as 0x1000 and 0x1800 with short lengths;
      // this walk keeps the item from being listed twice there.
      bool seen = false;
      for (int l = head[p]; !seen && l >= 0; l = (*links)[static_cast<size_t>(l)].next) {
        seen = (*links)[static_cast<size_t>(l)].item == item;
      }
      if (seen) continue;
      // On false the links already made stay in place, so the index is then incomplete and the
      // caller must not rely on it alone.
      if (static_cast<int>(links->size()) >= cap) return false;
      const int link = static_cast<int>(links->size());
      links->push_back({item, -1});
      // Appending at the tail keeps each page's items in the order they were linked.
      if (tail[p] >= 0) {
        (*links)[static_cast<size_t>(tail[p])].next = link;
      } else {
        head[p] = link;
      }
      tail[p] = link;
    }
  }
  return true;
}

// Expects a masked address. The first 64 KB and everything from the floor upward qualify at once;
// between them an address counts only if its page has been written.
int ol_in_overlay_region(uint32_t pa) {
  return pa < 0x10000 || pa >= g_overlay_region_floor || dirty_ram_page_written(pa) ? 1 : 0;
}

void overlay_loader_init(const char* cache_dir, const char* game_id) {
  ol_dispatch_reset();
  // A null argument becomes an empty string, since building a std::string from null is undefined.
  // Both texts are cut to a fixed maximum.
  s_ol.cache_dir = std::string(cache_dir != nullptr ? cache_dir : "").substr(0, 511);
  s_ol.game_id = std::string(game_id != nullptr ? game_id : "").substr(0, 63);
  // Filled before the cache scan and the pre-loading, so any library loaded from here on finds a
  // complete table.
  fill_host_table(&s_ol.host);
  ol_scan_cache_dir();
  s_ol.image_warm_enabled = 1;
  // Pre-loading is on by default, and only a value starting with 0, N or n turns it off.
  if (const char* v = std::getenv("PSX_OVERLAY_IMAGE_WARM"); v != nullptr && (v[0] == '0' || v[0] == 'N' || v[0] == 'n')) {
    s_ol.image_warm_enabled = 0;
  }
  ol_image_warm_seed();

  if (env_switch_on("PSX_SLJIT_ENABLE")) {
    g_sljit_tier_enabled = 1;
    s_ol.sljit_persist = 1;
    // Compiled code entered away from its entry reports it like a library does.
    sljit_set_host_routines(nullptr, psx_native_bad_entry);
    overlay_sljit_scan_cache();
    if (env_switch_on("PSX_SLJIT_SYNC")) {
      g_sljit_async = 0;
    } else {
      // The shard folder is derived from the cache directory and game id, so both must be stored
      // before this call. In synchronous mode no worker is started.
      overlay_compile_worker_start(sljit_shard_dir(s_ol.cache_dir, s_ol.game_id, kOverlayCodegenHash));
    }
  } else {
    s_ol.sljit_persist = 0;
    loader_log("sljit tier DISABLED (emitter bug; gcc>interp). PSX_SLJIT_ENABLE=1 to re-enable");
  }
  seed_native_block_env();
  if (env_switch_on("PSX_OVERLAY_NATIVE_OFF")) {
    s_ol.native_exec = 0;
    loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  overlay_irq_read_switches();
  if (env_switch_on("PSX_OVERLAY_DIFF")) {
    s_ol.diff_mode = 1;
    loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  // Set last, because overlay_loader_rescan refuses to work until the loader is active.
  s_ol.active = 1;
}

// A non-empty variable overrides the backend choice, but neither path can go live while the tier
// is disabled. With the tier on, "1" gives live even under the gcc backend, whereas with the
// variable unset that backend gives 0.
void overlay_loader_apply_live_policy() {
  const char* env = nullptr;
  int live = 0;
  const char* shown = "(unset)";
  const CodeProvider* sljit = code_provider_sljit();
  if (env_nonempty("PSX_OVERLAY_SLJIT_LIVE", &env)) {
    live = g_sljit_tier_enabled != 0 && env[0] != '0' ? 1 : 0;
    shown = env;
  } else {
    live = sljit != nullptr && overlay_backend_active() != kOverlayBackendGcc && g_sljit_tier_enabled != 0 ? 1 : 0;
  }
  s_ol.sljit_live = live;
  loader_log("sljit live policy: active_backend=%s sljit_avail=%d env=%s -> live=%d",
             overlay_backend_name(overlay_backend_active()), sljit != nullptr ? 1 : 0, shown, live);
}

int overlay_loader_rescan() {
  if (s_ol.active == 0) return 0;
  ol_scan_cache_dir();
  // Forgets which regions were already tried, so that a library which has just appeared can be
  // looked for again.
  s_ol.nchecked = 0;
  return 1;
}

void overlay_loader_check_cache() {}

// The setters reduce any non-zero value to 1, so the getters and the status texts show just 0 or
// 1.
void overlay_loader_set_native_exec(int on) { s_ol.native_exec = on != 0 ? 1 : 0; }
int overlay_loader_get_native_exec() { return s_ol.native_exec; }
void overlay_loader_set_sljit_live(int on) { s_ol.sljit_live = on != 0 ? 1 : 0; }
int overlay_loader_get_sljit_live() { return s_ol.sljit_live; }
void overlay_loader_set_diff_mode(int on) { s_ol.diff_mode = on != 0 ? 1 : 0; }
int overlay_loader_get_diff_mode() { return s_ol.diff_mode; }
int overlay_loader_sljit_tier_enabled() { return g_sljit_tier_enabled; }
int overlay_loader_sljit_async_on() { return g_sljit_async; }

int overlay_loader_native_block_add(uint32_t address) { return block_add_masked(address & kOlPhysMask); }

// The hit count goes with the list, so it refers only to entries added since.
void overlay_loader_native_block_clear() {
  s_ol.native_block_n = 0;
  s_ol.native_block_hits = 0;
}

// The return value is the full list length, not the number copied. A null buffer is allowed and
// serves to ask for the length first.
int overlay_loader_native_block_list(uint32_t* out, int n) {
  for (int i = 0; out != nullptr && i < n && i < s_ol.native_block_n; ++i) out[i] = s_ol.native_block[i];
  return s_ol.native_block_n;
}

uint64_t overlay_loader_native_block_hits() { return s_ol.native_block_hits; }

// Compares the address as given, while the stored entries are masked, so the caller has to mask
// first.
int overlay_loader_native_blocked(uint32_t pa) {
  for (int i = 0; i < s_ol.native_block_n; ++i) {
    if (s_ol.native_block[i] == pa) return 1;
  }
  return 0;
}

const char* overlay_loader_last_msg() { return s_ol.last_msg; }
const char* overlay_loader_arch_abi() { return kOverlayArch; }

void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* count) {
  if (owner != nullptr) *owner = s_ol.bad_entry_owner;
  if (pc != nullptr) *pc = s_ol.bad_entry_pc;
  if (count != nullptr) *count = s_ol.bad_entry_count;
}

int overlay_loader_native_inprogress() { return 0; }
int overlay_loader_get_inprogress() { return 0; }

int overlay_loader_dump_native_ring(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  // No per-call ring is kept: the totals and an empty list.
  const int n = std::snprintf(buffer, static_cast<size_t>(size),
                              "{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\","
                              "\"recent\":[]}",
                              s_ol.native_exec, static_cast<unsigned long long>(s_ol.native_calls_total),
                              static_cast<unsigned long long>(s_ol.would_run_native), 0u);
  // snprintf returns the length it wanted, which can exceed the buffer. With size 16 the text is
  // cut and 15 is returned, the characters really stored before the terminator.
  return n < 0 ? 0 : std::min(n, size - 1);
}

const OverlayHostTable* overlay_loader_host_table() { return &s_ol.host.table; }

void overlay_loader_reset() {
  ol_cache_reset();
  ol_dispatch_reset();
  ol_shadow_reset();
  overlay_irq_reset();
  s_ol.active = 0;
  s_ol.cache_dir.clear();
  s_ol.game_id.clear();
  s_ol.host = {};
  // Native execution returns to on here because init only ever switches it off; without this, a
  // PSX_OVERLAY_NATIVE_OFF from one set-up would carry into the next.
  s_ol.native_exec = 1;
  s_ol.sljit_live = 0;
  s_ol.diff_mode = 0;
  s_ol.sljit_persist = 0;
  s_ol.sljit_persist_calls = 0;
  s_ol.sljit_persist_dbg = 0;
  s_ol.image_warm_enabled = 1;
  s_ol.native_block_n = 0;
  s_ol.native_block_hits = 0;
  s_ol.last_msg[0] = '\0';
  s_ol.bad_entry_owner = s_ol.bad_entry_pc = 0;
  s_ol.bad_entry_count = 0;
  g_sljit_tier_enabled = 0;
  g_sljit_async = 1;
  g_native_bad_entry = 0;
}
