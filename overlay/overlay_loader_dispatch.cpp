// Dispatch of native overlay code.
//
// A candidate is one native function with the guest byte ranges it was
// compiled from. Before it runs, the loader proves those bytes are still in
// RAM: the common case sums the write generations of the ranges' pages and,
// when nothing was written since the last check, trusts the candidate without
// reading RAM; only a written page costs a CRC. A candidate moves between
// valid and stale as overlays come and go, and becomes obsolete for good when
// a store from its own running code rewrites it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/code_guard.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_dispatch.h"
#include "devices/crc32.h"
#include "overlay/code_provider.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/overlay_compile_worker.h"
#include "overlay/overlay_hash.h"
#include "overlay/overlay_irq.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_loader_sljit.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_shard.h"
#include "platform/env_switch.h"

void (*g_overlay_flush_pending_cycles)() = nullptr;

// Change the pointer through this function, not directly: the inline memory code has to be told
// through memory_inline_switches_changed each time.
void overlay_set_flush_pending(void (*flush)()) {
  g_overlay_flush_pending_cycles = flush;
  memory_inline_switches_changed();
}

namespace {

constexpr int32_t kPhaseNative = 2;
constexpr int kNoCandidate = -1;

// Keep the index rather than the reference across a registration, because the push_back in
// ol_register_candidate may move the elements.
OverlayCandidate& cand(int i) { return s_ol.cand[static_cast<size_t>(i)]; }

uint32_t entry_slot(uint32_t entry) { return ol_hash(entry) & (kOlEntrySlots - 1); }

// The newest candidate of an entry, or -1.
int entry_lookup(uint32_t pa) {
  // Linear probing: a slot held by another address sends the search to the next one, wrapping at
  // the end. Entries are never removed singly, only all at once by ol_dispatch_reset, so a free
  // slot proves the address absent. The probe count ends the search in a full table.
  uint32_t slot = entry_slot(pa);
  for (uint32_t probe = 0; probe < kOlEntrySlots; ++probe, slot = (slot + 1) & (kOlEntrySlots - 1)) {
    if (s_ol.idx_entry[slot] == 0) return kNoCandidate;
    if (s_ol.idx_entry[slot] == pa) return s_ol.idx_cand[slot];
  }
  return kNoCandidate;
}

// The counters move only when the candidate was valid, so calling this on a stale one does not
// lower valid_count twice.
void make_stale(OverlayCandidate& c) {
  if (c.state == kCandValid) {
    if (s_ol.valid_count > 0) --s_ol.valid_count;
    ++s_ol.invalidations;
  }
  c.state = kCandStale;
}

// Whether candidate c may run: the page-generation sum decides while nothing
// was written; otherwise the CRC of its ranges.
bool validate(OverlayCandidate& c, bool entry_path) {
  if (c.state == kCandObsolete) return false;
  const uint32_t sum = ol_ranges_gensum(c.start, c.length, c.nranges);
  // An unchanged sum confirms the last verdict either way: a valid candidate runs, a stale one is
  // refused, both without a CRC.
  if (sum == c.gen_sum) {
    if (c.state == kCandValid) {
      ++s_ol.gen_fastpath;
      return true;
    }
    return false;
  }
  const uint32_t crc = ol_ranges_crc(c.start, c.length, c.nranges);
  ++s_ol.rehashes;
  s_ol.last_crc = crc;
  // Stored before the CRC is judged, so a mismatch too is not computed again until the next write.
  // Example: valid at sum 40; another overlay loads, sum 43, the CRC differs, stale; the first
  // overlay returns, sum 46, the CRC matches, valid again.
  c.gen_sum = sum;
  if (crc == c.crc) {
    if (c.state != kCandValid) {
      c.state = kCandValid;
      ++s_ol.valid_count;
      if (entry_path) ++s_ol.revalidations;
    }
    return true;
  }
  ++s_ol.rehash_miss;
  make_stale(c);
  ++s_ol.stale_blocked;
  return false;
}

// Whether c covers pa with a range that validates.
bool covers(OverlayCandidate& c, uint32_t pa) {
  if (c.state == kCandObsolete) return false;
  for (int i = 0; i < c.nranges; ++i) {
    // A start of 0x12000 with length 0x40 covers 0x12000 to 0x1203F; testing pa >= start first
    // keeps the subtraction from wrapping. validate then checks all ranges of the candidate, not
    // just the one that holds pa.
    if (pa >= c.start[i] && pa - c.start[i] < c.length[i]) return validate(c, false);
  }
  return false;
}

bool region_checked(uint32_t r) {
  for (int i = 0; i < s_ol.nchecked; ++i) {
    if (s_ol.checked[i] == r) return true;
  }
  return false;
}

// The cheap tests come first and the byte comparison last, because ol_lazy_row_matches may have to
// compute a CRC. The address may be the row's entry or lie anywhere in its ranges.
bool row_loadable(int row, uint32_t region, uint32_t pa) {
  LazyManifestRow& r = s_ol.lazy[static_cast<size_t>(row)];
  if (r.cache_index < 0 || r.cache_index >= static_cast<int>(s_ol.cache.size())) return false;
  if (s_ol.cache[static_cast<size_t>(r.cache_index)].region != region || ol_dll_loaded(r.cache_index)) return false;
  bool inside = (r.row.entry & kOlPhysMask) == pa;
  for (int i = 0; !inside && i < r.row.nranges; ++i) {
    inside = pa >= r.row.start[i] && pa - r.row.start[i] < r.row.length[i];
  }
  return inside && ol_lazy_row_matches(r);
}

// Whether every row of the cache entry's library matches RAM and they are all
// its functions: such a library is a complete bundle for the code in RAM.
bool complete_bundle(int cache_index) {
  const CacheIndexEntry& e = s_ol.cache[static_cast<size_t>(cache_index)];
  // Functions without a CRC or ranges have no lazy row. Their bytes cannot be proven, so a library
  // that has one is not complete.
  if (e.functions <= 0 || e.functions != e.lazy_rows || cache_index >= kOlCacheCap) return false;
  int n = 0;
  for (int row = s_ol.lazy_bundle_head[cache_index]; row >= 0; row = s_ol.lazy[static_cast<size_t>(row)].next_bundle) {
    if (!ol_lazy_row_matches(s_ol.lazy[static_cast<size_t>(row)])) return false;
    ++n;
  }
  return n == e.functions;
}

int try_load_region(uint32_t pa) {
  uint32_t bound = 0;
  const uint32_t page = pa / 4096;
  // The lowest page the walk below may reach: 0 for addresses under 0x10000, page 16 for those
  // below the overlay floor, else the floor's page. A region therefore does not run across these
  // borders.
  if (pa >= 0x10000) bound = page < g_overlay_region_floor / 4096 ? 16 : g_overlay_region_floor / 4096;
  uint32_t p = page;
  while (p > bound && dirty_ram_is_dirty((p - 1) * 4096) != 0) --p;
  // The region starts where the unbroken run of dirty pages before pa starts. For pa 0x12345, page
  // 18, with page 17 dirty and page 16 not, the walk stops at 17 and the region is 0x11000; had 16
  // been dirty too, it would be 0x10000. Only libraries indexed under exactly this address are
  // considered.
  const uint32_t region = p * 4096;
  // A record for the status calls. It does not keep a region from being tried again.
  if (!region_checked(region) && s_ol.nchecked < kOlCheckedCap) s_ol.checked[s_ol.nchecked++] = region;

  int first = -1;
  int best = -1;
  int best_functions = 0;
  auto consider = [&](int row) {
    if (!row_loadable(row, region, pa)) return;
    if (first < 0) first = row;
    const int ci = s_ol.lazy[static_cast<size_t>(row)].cache_index;
    const int functions = s_ol.cache[static_cast<size_t>(ci)].functions;
    // Among complete libraries the one with the most functions wins, and on a tie the one met
    // first. With complete libraries of 3 and 7 functions and an incomplete one of 12, the one
    // with 7 is best; the incomplete one can only serve as the fallback in first.
    if (functions > best_functions && complete_bundle(ci)) {
      best = row;
      best_functions = functions;
    }
  };
  const uint32_t b = ol_hash(pa) & (kOlEntrySlots - 1);
  for (int row = s_ol.lazy_entry_head[b]; row >= 0; row = s_ol.lazy[static_cast<size_t>(row)].next_entry) {
    if ((s_ol.lazy[static_cast<size_t>(row)].row.entry & kOlPhysMask) == pa) consider(row);
  }
  // Rows that merely contain pa are looked at only when no row starting at pa can be loaded. The
  // RAM test keeps the page index inside the table.
  if (first < 0 && pa < kOlRamSize) {
    for (int l = s_ol.lazy_page_head[page]; l >= 0; l = s_ol.lazy_links[static_cast<size_t>(l)].next) {
      const int row = s_ol.lazy_links[static_cast<size_t>(l)].item;
      if ((s_ol.lazy[static_cast<size_t>(row)].row.entry & kOlPhysMask) != pa) consider(row);
    }
  }
  if (best >= 0) {
    const int n = ol_lazy_load_selected(best);
    // When the best library registers nothing, the first loadable row still gets its chance.
    if (n != 0) return n;
  }
  return first >= 0 ? ol_lazy_load_selected(first) : 0;
}

// Whether a lazy row with entry pa exists.
bool lazy_entry_known(uint32_t pa) {
  // Tells only that a manifest names this entry. Whether its bytes are in RAM is not checked, so a
  // true answer does not promise a load.
  const uint32_t b = ol_hash(pa) & (kOlEntrySlots - 1);
  for (int row = s_ol.lazy_entry_head[b]; row >= 0; row = s_ol.lazy[static_cast<size_t>(row)].next_entry) {
    if ((s_ol.lazy[static_cast<size_t>(row)].row.entry & kOlPhysMask) == pa) return true;
  }
  return false;
}

// Run-time compiled code runs only while that tier is live or under the
// shadow diff; shards reloaded with the tier on but not live stay idle.
bool runnable(const OverlayCandidate& c) { return c.dll >= 0 || s_ol.sljit_live != 0 || s_ol.diff_mode != 0; }

// Compiled-at-run-time code always starts at its entry; a target inside it
// is interpreted.
bool enterable_at(const OverlayCandidate& c, uint32_t target) {
  return runnable(c) && (c.dll >= 0 || (target & kOlPhysMask) == c.entry);
}

bool diff_gated(const OverlayCandidate& c, uint32_t target) {
  // Holds a candidate back until its diff_passes reach kOlDiffTrust. This applies to all
  // candidates in diff mode and to run-time compiled ones while their tier is live. Targets up to
  // 0xFFFF are exempt.
  return (s_ol.diff_mode != 0 || (s_ol.sljit_live != 0 && c.dll < 0)) && (target & kOlPhysMask) > 0xFFFF &&
         c.diff_passes < kOlDiffTrust;
}

// The common way out for a dispatch left to the interpreter: counts it and returns 0.
int not_handled() {
  ++s_ol.disp_interp;
  return 0;
}

// The range-lookup probe: what the range path did for one address.
struct CpsProbeState {
  int armed;
  OverlayCpsProbe rec;
};
CpsProbeState s_cps;

bool cps_probed(uint32_t pa) { return s_cps.armed != 0 && pa == s_cps.rec.pc; }

// The range path reached pa with candidate c (-1: none).
void cps_note(uint32_t pa, int c) {
  if (!cps_probed(pa)) return;
  OverlayCpsProbe& r = s_cps.rec;
  r.count += 1;
  r.cands_in_range = 0;
  // Counts each candidate holding the address once, whether or not its bytes match RAM; obsolete
  // ones are left out.
  for (const OverlayCandidate& k : s_ol.cand) {
    if (k.state == kCandObsolete) continue;
    for (int i = 0; i < k.nranges; ++i) {
      if (pa >= k.start[i] && pa - k.start[i] < k.length[i]) {
        ++r.cands_in_range;
        break;
      }
    }
  }
  r.ci = c;
  r.chosen_addr = c >= 0 ? cand(c).entry : 0;
  r.chosen_nranges = c >= 0 ? cand(c).nranges : -1;
  r.crc_matched = -1;
  // Outcomes as set here and in run_range_candidate: -1 undecided, 0 no candidate, 1 CRC mismatch,
  // 2 run natively, 3 refused for touching devices, 4 native execution off or blocked, 5 held back
  // by the diff gate.
  r.outcome = c >= 0 ? -1 : 0;
}

void cps_outcome(uint32_t pa, int outcome) {
  if (cps_probed(pa)) s_cps.rec.outcome = outcome;
}

// Range path (steps 5 and 6): candidate c found by address.
int run_range_candidate(CPUState* ctx, int ci, uint32_t target) {
  const uint32_t pa = target & kOlPhysMask;
  cps_note(pa, ci);
  OverlayCandidate& c = cand(ci);
  if (!enterable_at(c, target)) return not_handled();
  // validate does not say how it decided, so the probe compares these two counters before and
  // after: a raised fast-path count means the sum was enough, a raised rehash count means a CRC
  // was computed.
  const uint64_t fastpath = s_ol.gen_fastpath;
  const uint32_t rehashes = s_ol.rehashes;
  const bool valid = validate(c, false);
  if (cps_probed(pa)) {
    if (s_ol.gen_fastpath != fastpath) s_cps.rec.crc_matched = 1;
    if (s_ol.rehashes != rehashes) s_cps.rec.crc_matched = valid ? 1 : 0;
    if (s_ol.rehashes != rehashes && !valid) s_cps.rec.outcome = 1;
  }
  if (!valid) return not_handled();
  if (c.device_touch != 0) {
    cps_outcome(pa, 3);
    return not_handled();
  }
  // The candidate the shadow run is working on passes the three gates below; they would otherwise
  // send the code being compared back to the interpreter.
  if (ol_shadow_candidate() == ci) {
    ctx->pc = target;
    cps_outcome(pa, 2);
    return ol_native_call(ctx, ci);
  }
  if (diff_gated(c, target)) {
    ++s_ol.diffgate_interp;
    cps_outcome(pa, 5);
    return not_handled();
  }
  if (s_ol.native_exec == 0) {
    ++s_ol.would_run_native;
    cps_outcome(pa, 4);
    return not_handled();
  }
  if (overlay_loader_native_blocked(c.entry) != 0 || overlay_loader_native_blocked(pa) != 0) {
    ++s_ol.native_block_hits;
    cps_outcome(pa, 4);
    return not_handled();
  }
  // The target may lie in the middle of a library function, and pc is how the function learns
  // where to resume.
  ctx->pc = target;
  cps_outcome(pa, 2);
  return ol_native_call(ctx, ci);
}

// Entry path (step 8); -1 when no candidate of the entry matches.
int run_entry_candidates(CPUState* ctx, int head, uint32_t target) {
  // Goes from the newest to the oldest and takes the first whose bytes match. Once one matches, a
  // gate that refuses it ends the search with 0; older candidates are not tried. Only -1 lets the
  // dispatcher go on to look for a library.
  for (int ci = head; ci >= 0; ci = cand(ci).next_same) {
    OverlayCandidate& c = cand(ci);
    if (c.state == kCandObsolete || !runnable(c) || !validate(c, true)) continue;
    if (c.device_touch != 0) return not_handled();
    // No second shadow run starts inside a running one, and none during an exception, where the
    // code is interpreted instead.
    if (diff_gated(c, target) && ol_shadow_running() == 0) {
      if (psx_get_in_exception() == 0) return ol_run_shadow_diff(ctx, ci, target);
      ++s_ol.diffgate_interp;
      return not_handled();
    }
    if (s_ol.native_exec == 0) {
      ++s_ol.would_run_native;
      return not_handled();
    }
    if (overlay_loader_native_blocked(c.entry) != 0) {
      ++s_ol.native_block_hits;
      ++s_ol.would_run_native;
      return not_handled();
    }
    // A library reads pc as the point to resume at: whatever an earlier run
    // left there (an address inside this very function, say) must not send
    // an entry call into the middle of a loop.
    ctx->pc = target;
    return ol_native_call(ctx, ci);
  }
  return -1;
}

bool tried(uint32_t pa) {
  return std::find(s_ol.sljit_tried, s_ol.sljit_tried + s_ol.sljit_tried_n, pa) != s_ol.sljit_tried + s_ol.sljit_tried_n;
}

// Synchronous compile of the function at target; true when a candidate was
// registered (the entry lookup then finds it).
bool sljit_compile_now(const CodeProvider* p, uint32_t target, uint32_t pa) {
  if (p->compile_fragment == nullptr) return false;
  const int cap = static_cast<int>(std::size(s_ol.sljit_tried));
  if (s_ol.sljit_tried_n >= cap) {
    // Without a record of what was tried every call would compile again.
    if (s_ol.sljit_sync_full_noted == 0) {
      s_ol.sljit_sync_full_noted = 1;
      loader_log("sljit attempt list full (%d): synchronous compiles stop", cap);
    }
    return false;
  }
  // Noted before compiling, so an address whose compile fails is not compiled again at each
  // dispatch.
  s_ol.sljit_tried[s_ol.sljit_tried_n++] = pa;
  CodeFragmentResult r{};
  p->compile_fragment(target, ol_ram(), kOlRamSize, 0, &r);
  bool registered = false;
  if (r.function != nullptr) {
    // A CRC of 0 asks the registration to take it from the bytes now in RAM.
    const int ci = register_sljit_candidate(pa, r.function, r.region_start, r.region_length, 0);
    // The registration can return an older candidate for the same bytes. The new code then has no
    // owner and must be freed; only code that a candidate really uses is written out as a shard.
    registered = ci >= 0 && cand(ci).fn == r.function;
    if (!registered) overlay_sljit_free_code(r.function);
    if (registered) persist_sljit_shard(pa, r.region_start, r.region_length, r.serialized, r.body_length);
  }
  overlay_sljit_free_serialized(r.serialized);
  return registered;
}

// The compile tier's step for a target nothing covers; true when the entry
// lookup should be repeated.
bool sljit_step(uint32_t target) {
  const uint32_t pa = target & kOlPhysMask;
  // The tier has to be switched on and either live or under the diff, and no shadow run may be
  // active.
  if (g_sljit_tier_enabled == 0 || (s_ol.diff_mode == 0 && s_ol.sljit_live == 0) || ol_shadow_running() != 0) {
    return false;
  }
  const CodeProvider* p = code_provider_sljit();
  if (p == nullptr || pa >= kOlRamSize || tried(pa) || dirty_ram_page_written(pa) == 0) return false;
  if (g_sljit_async == 0) return sljit_compile_now(p, target, pa);
  if (s_ol.sljit_tried_n < static_cast<int>(std::size(s_ol.sljit_tried))) s_ol.sljit_tried[s_ol.sljit_tried_n++] = pa;
  // The window ends at the end of RAM for a target near the top, so neither the CRC nor the worker
  // is given bytes outside it.
  const uint32_t length = std::min<uint32_t>(kOlSljitWindow, kOlRamSize - pa);
  const uint8_t* bytes = ol_ram() + pa;
  overlay_compile_worker_enqueue(target, pa, bytes, length, crc32_compute(bytes, length));
  // Nothing can be looked up yet. The target stays interpreted until the dispatcher sees a
  // published shard and scans the cache.
  return false;
}

}  // namespace

void overlay_sljit_scan_cache() {
  if (s_ol.cache_dir.empty()) return;
  sljit_shard_scan(sljit_shard_dir(s_ol.cache_dir, s_ol.game_id, kOverlayCodegenHash),
                   [](const SljitShardInfo& info, void (*fn)(CPUState*)) {
                     const int ci = register_sljit_candidate(info.entry, fn, info.region_start, info.region_length,
                                                             info.crc);
                     // A repeated scan loads shards that are registered already. The registration
                     // then returns the older candidate with another function address, and the
                     // fresh copy has to be freed.
                     if (ci < 0 || cand(ci).fn != fn) overlay_sljit_free_code(fn);
                   });
  // Kept, not printed: a scan runs at every worker publish, during play.
  const uint64_t reloaded = sljit_shard_counters().reloaded;
  if (reloaded > 0) loader_log("sljit cache: reloaded %u shard(s)", static_cast<uint32_t>(reloaded));
}

// Appends the candidate and makes it the head of its entry's chain, with older ones behind it
// through next_same. The caller sets the state beforehand, since valid_count is raised from it
// here. Returns the index, or -1 when the table is full.
int ol_register_candidate(const OverlayCandidate& in) {
  if (static_cast<int>(s_ol.cand.size()) >= kOlCandCap) return kNoCandidate;
  const int ci = static_cast<int>(s_ol.cand.size());
  s_ol.cand.push_back(in);
  OverlayCandidate& c = cand(ci);
  c.next_same = -1;
  uint32_t slot = entry_slot(c.entry);
  for (uint32_t probe = 0; probe < kOlEntrySlots; ++probe, slot = (slot + 1) & (kOlEntrySlots - 1)) {
    if (s_ol.idx_entry[slot] == c.entry) {
      c.next_same = s_ol.idx_cand[slot];
      s_ol.idx_cand[slot] = ci;
      break;
    }
    if (s_ol.idx_entry[slot] == 0) {
      s_ol.idx_entry[slot] = c.entry;
      s_ol.idx_cand[slot] = ci;
      break;
    }
  }
  if (!ol_link_pages(s_ol.range_head, s_ol.range_tail, &s_ol.range_links, kOlRangeLinkCap, ci, c.start, c.length,
                     c.nranges)) {
    // Some pages now lack links to this candidate, so overlay_find_by_range stops using the page
    // lists and walks all candidates.
    s_ol.range_overflow = 1;
  }
  if (c.state == kCandValid) ++s_ol.valid_count;
  return ci;
}

void ol_obsolete_sljit_of(uint32_t entry) {
  const int head = entry_lookup(entry);
  if (head < 0) return;
  // Starts behind the head, which is the library candidate just registered. Only run-time compiled
  // versions whose bytes match RAM now are retired; those of other code at the same address stay
  // for when that code returns.
  for (int ci = cand(head).next_same; ci >= 0; ci = cand(ci).next_same) {
    OverlayCandidate& c = cand(ci);
    if (c.dll >= 0 || c.state == kCandObsolete) continue;
    // A match leaves it valid, so obsoleting it lowers the valid count.
    if (!validate(c, false)) continue;
    c.state = kCandObsolete;
    if (s_ol.valid_count > 0) --s_ol.valid_count;
    ++s_ol.sljit_obsoleted;
    loader_log("sljit shard 0x%08X obsoleted by gcc DLL", entry);
  }
}

// Runs one candidate with its own flush function and execution phase, and puts the caller's back
// afterwards. Returns 1 when the code ran and 0 when it reported a bad entry. The undo records are
// pushed depth first, then phase, and must be popped in the reverse order.
int ol_native_call(CPUState* ctx, int ci) {
  OverlayCandidate& c = cand(ci);
  ++s_ol.native_calls_total;
  const int depth_undo = ol_undo_push(OlUndo::kActiveDepth, static_cast<uint32_t>(s_ol.active_depth));
  const bool pushed = s_ol.active_depth < kOlActiveCap;
  // Puts the candidate on the stack that overlay_loader_active_write_check searches for code that
  // overwrites itself. The flag keeps the decrement below in step when the stack was full.
  if (pushed) s_ol.active_stack[s_ol.active_depth++] = ci;
  void (*kept_flush)() = g_overlay_flush_pending_cycles;
  const int phase_undo = ol_undo_push(OlUndo::kExecPhase, static_cast<uint32_t>(g_exec_phase));
  const int32_t kept_phase = g_exec_phase;
  ++s_ol.disp_native;
  // The caller's pending cycles are flushed before the pointer changes hands, and the callee's
  // after it returns; swapping first would leave the caller's unflushed. Run-time compiled code
  // has no library slot and gets a null pointer.
  if (g_overlay_flush_pending_cycles != nullptr) g_overlay_flush_pending_cycles();
  overlay_set_flush_pending(c.dll >= 0 && c.dll < kOlCacheCap ? s_ol.dll_flush[c.dll] : nullptr);
  g_exec_phase = kPhaseNative;
  c.fn(ctx);
  if (g_overlay_flush_pending_cycles != nullptr) g_overlay_flush_pending_cycles();
  g_exec_phase = kept_phase;
  overlay_set_flush_pending(kept_flush);
  ol_undo_pop(phase_undo);
  // Runs after phase and flush pointer are back to the caller's, but with the candidate still on
  // the active stack.
  overlay_post_dispatch_irq_pump(ctx);
  if (pushed && s_ol.active_depth > 0) --s_ol.active_depth;
  ol_undo_pop(depth_undo);
  if (g_native_bad_entry != 0) {
    g_native_bad_entry = 0;
    // The call was counted as native up front, so the count moves over to the interpreter, which
    // has to run the target after the 0 returned here.
    --s_ol.disp_native;
    ++s_ol.disp_interp;
    return 0;
  }
  return 1;
}

int overlay_find_by_range(uint32_t pa) {
  if (pa >= kOlRamSize) return kNoCandidate;
  const uint32_t slot = ol_hash(pa) & (kOlRangeCacheSlots - 1);
  // A slot is empty when its candidate is -1; the address alone would not tell, as it is reset to
  // 0, which is also an address. A hit still has to validate, so a candidate whose code has left
  // RAM is not returned. Failed searches are not cached.
  if (s_ol.range_cache_addr[slot] == pa && s_ol.range_cache_cand[slot] >= 0) {
    const int ci = s_ol.range_cache_cand[slot];
    if (covers(cand(ci), pa)) return ci;
  }
  auto take = [&](int ci) {
    s_ol.range_cache_addr[slot] = pa;
    s_ol.range_cache_cand[slot] = ci;
    return ci;
  };
  if (s_ol.range_overflow != 0) {
    for (int ci = 0; ci < static_cast<int>(s_ol.cand.size()); ++ci) {
      if (covers(cand(ci), pa)) return take(ci);
    }
    return kNoCandidate;
  }
  for (int l = s_ol.range_head[pa / 4096]; l >= 0; l = s_ol.range_links[static_cast<size_t>(l)].next) {
    const int ci = s_ol.range_links[static_cast<size_t>(l)].item;
    if (covers(cand(ci), pa)) return take(ci);
  }
  return kNoCandidate;
}

// Returns 1 when native code ran and 0 when the target is left to the interpreter. Each change to
// the candidates, whether a published shard, a loaded library or a fresh compile, starts the loop
// over with the entry lookup. retried limits this to one successful library load per call.
int overlay_loader_dispatch(CPUState* ctx, uint32_t target) {
  if (s_ol.active == 0) return 0;
  const uint32_t pa = target & kOlPhysMask;
  bool retried = false;
  for (;;) {
    const int head = entry_lookup(pa);
    if (head >= 0) {
      const int r = run_entry_candidates(ctx, head, target);
      if (r >= 0) return r;
    } else {
      int c = kNoCandidate;
      const bool in_region = ol_in_overlay_region(pa) != 0;
      if (in_region) {
        // The worker published a shard: take it before anything else.
        if (g_sljit_tier_enabled != 0 && g_sljit_async != 0 && overlay_compile_worker_take_published() != 0) {
          overlay_sljit_scan_cache();
          if (entry_lookup(pa) >= 0) continue;
        }
        if (g_psx_cps_mode != 0) c = overlay_find_by_range(pa);
        // Code already loaded goes before a search for libraries. The exception is a candidate
        // that touches devices, which would be refused anyway, while a manifest names this very
        // address as an entry.
        const bool range_first = c >= 0 && !(lazy_entry_known(pa) && cand(c).device_touch != 0);
        if (!range_first && !retried && try_load_region(pa) != 0) {
          retried = true;
          continue;
        }
        if (sljit_step(target) && entry_lookup(pa) >= 0) continue;
        if (c >= 0) return run_range_candidate(ctx, c, target);
        if (g_psx_cps_mode != 0) cps_note(pa, kNoCandidate);
      } else if (g_psx_cps_mode != 0) {
        c = overlay_find_by_range(pa);
        if (c >= 0) return run_range_candidate(ctx, c, target);
        cps_note(pa, kNoCandidate);
      }
    }
    // Step 9.
    if (retried || !ol_in_overlay_region(pa) || try_load_region(pa) == 0) return not_handled();
    retried = true;
  }
}

void overlay_loader_sljit_persist_stats(int* on, uint32_t* calls, uint32_t* writes, int* last) {
  *on = s_ol.sljit_persist;
  *calls = overlay_loader_sljit_persist_calls();
  *writes = static_cast<uint32_t>(overlay_loader_sljit_persist_writes());
  *last = overlay_loader_sljit_persist_dbg();
}

void overlay_loader_cps_probe_set(uint32_t address) {
  s_cps.armed = 1;
  // The -2 means the range path has not met this address since the probe was set; cps_note
  // replaces it with the candidate's index, or -1 for none. The address is masked because it is
  // compared with masked ones.
  s_cps.rec = OverlayCpsProbe{address & kOlPhysMask, 0, 0, -2, -1, 0, -1, -1};
}

void overlay_loader_cps_probe_get(OverlayCpsProbe* out) { *out = s_cps.rec; }

int overlay_loader_call_native(CPUState* ctx, uint32_t target) {
  const uint32_t pa = target & kOlPhysMask;
  if (s_ol.active == 0 || s_ol.native_exec == 0) return 0;
  if (entry_lookup(pa) < 0 && !lazy_entry_known(pa)) return 0;
  const bool fp = overlay_fp_enabled() != 0;
  uint32_t before[kOverlayRegsSnapWords];
  if (fp) overlay_regs_snap(before, ctx);
  // Read once, at the first call that gets this far. On by default; a value beginning with 0, N or
  // n turns it off.
  static const bool defer = [] {
    const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
    return !(v != nullptr && (v[0] == '0' || v[0] == 'N' || v[0] == 'n'));
  }();
  int undo = -1;
  const int32_t kept_depth = g_call_unit_depth;
  if (defer) {
    undo = ol_undo_push(OlUndo::kCallUnitDepth, static_cast<uint32_t>(kept_depth));
    ++g_call_unit_depth;
  }
  const int handled = overlay_loader_dispatch(ctx, target);
  if (defer) {
    // Puts back the kept value instead of subtracting one, so the depth is right even if the code
    // that ran left it changed.
    g_call_unit_depth = kept_depth;
    ol_undo_pop(undo);
  }
  if (handled != 0 && fp) overlay_fp_log(target, before, ctx, 1);
  return handled;
}

int overlay_loader_is_candidate(uint32_t phys) {
  if (s_ol.active == 0) return 0;
  const uint32_t pa = phys & kOlPhysMask;
  // Answers from the tables alone without checking bytes, so a 1 can still be followed by a
  // dispatch that returns 0.
  return entry_lookup(pa) >= 0 || lazy_entry_known(pa) ? 1 : 0;
}

void overlay_loader_active_write_check(uint32_t offset, uint32_t width) {
  const uint32_t a = offset & kOlPhysMask;
  // Goes through all active candidates, since a nested function may overwrite one of its callers.
  // The call in progress is not stopped; the mark keeps later dispatches from using the candidate.
  for (int d = 0; d < s_ol.active_depth; ++d) {
    OverlayCandidate& c = cand(s_ol.active_stack[d]);
    if (c.state == kCandObsolete) continue;
    for (int i = 0; i < c.nranges; ++i) {
      // Both spans exclude their end. For a range starting at 0x2000, a 4-byte write at 0x1FFE
      // reaches up to 0x2002 and overlaps, while a 2-byte write ends at 0x2000 and does not.
      if (a < c.start[i] + c.length[i] && c.start[i] < a + width) {
        if (c.state == kCandValid && s_ol.valid_count > 0) --s_ol.valid_count;
        c.state = kCandObsolete;
        ++s_ol.selfmod;
        s_ol.last_write_pc = g_debug_last_store_pc;
        s_ol.last_write_addr = a;
        s_ol.last_write_size = width;
        loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, a);
        break;
      }
    }
  }
}

// Registers one function with a single range. A crc of 0 means the code was compiled from the
// bytes now in RAM, so it starts valid. The index returned may belong to an earlier registration;
// a caller has to compare fn to learn whether its own code was taken.
int register_sljit_candidate(uint32_t entry, OverlayNativeFn fn, uint32_t start, uint32_t length, uint32_t crc) {
  if (static_cast<int>(s_ol.cand.size()) >= kOlCandCap || length == 0) return kNoCandidate;
  OverlayCandidate c{};
  c.entry = entry & kOlPhysMask;
  c.fn = fn;
  c.dll = -1;
  c.nranges = 1;
  c.start[0] = start & kOlPhysMask;
  c.length[0] = length;
  c.crc = crc != 0 ? crc : ol_ranges_crc(c.start, c.length, 1);
  // A repeat of a live registration (a shard read again) adds nothing.
  for (int ci = entry_lookup(c.entry); ci >= 0; ci = cand(ci).next_same) {
    const OverlayCandidate& o = cand(ci);
    if (o.dll < 0 && o.state != kCandObsolete && o.nranges == 1 && o.start[0] == c.start[0] &&
        o.length[0] == c.length[0] && o.crc == c.crc) {
      return ci;
    }
  }
  overlay_watch_set_range(c.start[0], length);
  c.gen_sum = ol_ranges_gensum(c.start, c.length, 1);
  // A shard's code may have left RAM since it was compiled: it waits, stale,
  // until its bytes are back.
  c.state = crc == 0 || ol_ranges_crc(c.start, c.length, 1) == crc ? kCandValid : kCandStale;
  const int ci = ol_register_candidate(c);
  if (ci >= 0) {
    ++s_ol.sljit_registered;
    loader_log("sljit shard registered 0x%08X [%u bytes]", c.entry, length);
  }
  return ci;
}

void overlay_loader_get_counters(uint32_t* dlls, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint32_t* native_dispatches, uint32_t* interp_fallbacks, uint32_t* stale_blocks,
                                 uint32_t* smc_pc, uint32_t* smc_addr, uint32_t* smc_size, uint32_t* reloads,
                                 uint32_t* revalidations) {
  const uint32_t values[] = {static_cast<uint32_t>(s_ol.ndlls), s_ol.invalidations, s_ol.no_manifest,
                             s_ol.disp_native, s_ol.disp_interp, s_ol.stale_blocked, s_ol.last_write_pc,
                             s_ol.last_write_addr, s_ol.last_write_size, s_ol.reloads, s_ol.revalidations};
  // Matched with the values by position, so a new counter has to go into both lists at the same
  // place.
  uint32_t* outs[] = {dlls, invalidations, no_manifest, native_dispatches, interp_fallbacks, stale_blocks,
                      smc_pc, smc_addr, smc_size, reloads, revalidations};
  for (size_t i = 0; i < std::size(outs); ++i) {
    if (outs[i] != nullptr) *outs[i] = values[i];
  }
}

// Counts the candidates whose last check found them valid, not all that are registered.
int overlay_loader_registered_count() { return s_ol.valid_count; }
int overlay_loader_candidate_count() { return static_cast<int>(s_ol.cand.size()); }
uint32_t overlay_loader_sljit_registered() { return s_ol.sljit_registered; }
uint32_t overlay_loader_sljit_obsoleted() { return s_ol.sljit_obsoleted; }
uint64_t overlay_loader_gen_fastpath() { return s_ol.gen_fastpath; }
uint32_t overlay_loader_rehashes() { return s_ol.rehashes; }
int overlay_loader_range_link_count() { return static_cast<int>(s_ol.range_links.size()); }
int overlay_loader_range_index_overflow() { return s_ol.range_overflow; }
int overlay_loader_checked_regions(uint32_t* out, int n) {
  for (int i = 0; out != nullptr && i < n && i < s_ol.nchecked; ++i) out[i] = s_ol.checked[i];
  // Returns the full number even if fewer were copied, so a call with a null buffer asks for the
  // size.
  return s_ol.nchecked;
}
void overlay_loader_get_reload_debug(int* valid, uint32_t* selfmod, int* candidates, int* dlls, uint32_t* last_crc,
                                     uint32_t* rehashes, uint32_t* rehash_miss, uint32_t* last_crc_again) {
  if (valid != nullptr) *valid = s_ol.valid_count;
  if (selfmod != nullptr) *selfmod = s_ol.selfmod;
  if (candidates != nullptr) *candidates = static_cast<int>(s_ol.cand.size());
  if (dlls != nullptr) *dlls = s_ol.ndlls;
  if (last_crc != nullptr) *last_crc = s_ol.last_crc;
  if (rehashes != nullptr) *rehashes = s_ol.rehashes;
  if (rehash_miss != nullptr) *rehash_miss = s_ol.rehash_miss;
  if (last_crc_again != nullptr) *last_crc_again = s_ol.last_crc;
}

namespace {

void copy_text(char* out, int size, const std::string& text) {
  if (out == nullptr || size <= 0) return;
  // Leaves room for the terminator: with size 5, "abcdefg" becomes "abcd".
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

void overlay_loader_get_status(const OverlayLoaderStatusOut& out) {
  if (out.active != nullptr) *out.active = s_ol.active;
  if (out.valid != nullptr) *out.valid = s_ol.valid_count;
  if (out.checked != nullptr) *out.checked = s_ol.nchecked;
  copy_text(out.cache_root, out.cache_root_size, s_ol.cache_dir);
  copy_text(out.game_id, out.game_id_size, s_ol.game_id);
  int copied = 0;
  for (; out.regions != nullptr && copied < out.max_regions && copied < s_ol.nchecked; ++copied) {
    out.regions[copied] = s_ol.checked[copied];
  }
  // The number of regions copied, which is 0 without a buffer; out.checked carries the full
  // number.
  if (out.region_count != nullptr) *out.region_count = copied;
  if (out.last_crc != nullptr) *out.last_crc = s_ol.last_crc;
  if (out.lazy_started != nullptr) *out.lazy_started = s_ol.last_file_found;
}

int overlay_loader_candidate_state(uint32_t entry) {
  const int ci = entry_lookup(entry & kOlPhysMask);
  // Reports the newest candidate of the entry as last judged; nothing is validated again here.
  return ci >= 0 ? cand(ci).state : -1;
}

// Clears the candidates but not the list of loaded libraries, which ol_cache_reset owns. Without
// that reset too, libraries would still pass for loaded while their candidates are gone, and
// row_loadable would refuse them.
void ol_dispatch_reset() {
  s_ol.cand.clear();
  std::fill(std::begin(s_ol.idx_entry), std::end(s_ol.idx_entry), 0u);
  std::fill(std::begin(s_ol.idx_cand), std::end(s_ol.idx_cand), kNoCandidate);
  std::fill(std::begin(s_ol.range_head), std::end(s_ol.range_head), -1);
  std::fill(std::begin(s_ol.range_tail), std::end(s_ol.range_tail), -1);
  s_ol.range_links.clear();
  s_ol.range_overflow = 0;
  std::fill(std::begin(s_ol.range_cache_addr), std::end(s_ol.range_cache_addr), 0u);
  std::fill(std::begin(s_ol.range_cache_cand), std::end(s_ol.range_cache_cand), kNoCandidate);
  s_ol.active_depth = 0;
  s_ol.nchecked = 0;
  s_ol.sljit_tried_n = 0;
  s_ol.sljit_sync_full_noted = 0;
  s_ol.last_crc = 0;
  s_ol.last_file_found = 0;
  s_ol.valid_count = 0;
  s_ol.invalidations = s_ol.revalidations = s_ol.rehashes = s_ol.rehash_miss = s_ol.stale_blocked = 0;
  s_ol.reloads = 0;
  s_ol.gen_fastpath = 0;
  s_ol.selfmod = s_ol.last_write_pc = s_ol.last_write_addr = s_ol.last_write_size = 0;
  s_ol.disp_native = s_ol.disp_interp = 0;
  s_ol.native_calls_total = s_ol.would_run_native = s_ol.diffgate_interp = 0;
  s_ol.sljit_registered = s_ol.sljit_obsoleted = 0;
  s_cps = CpsProbeState{};
  s_cps.rec.ci = -2;
  s_cps.rec.chosen_nranges = s_cps.rec.crc_matched = s_cps.rec.outcome = -1;
  ol_escape_reset();
}
