// Widescreen sites in interpreted code: which instructions the interpreter
// widens. Detection scans a window of RAM words around the site; the result
// is cached per site and kept only while the code generation and the word at
// the site are unchanged, so a rewritten site is scanned again.
#include <cstdint>
#include <cstdlib>

#include "core/code_guard.h"
#include "gpu/gpu_ws.h"
#include "overlay/dirty_ram_exec.h"

namespace {

// Answers whether the instruction at one address is a widescreen site, and for backdrop sites also
// which kind and by how much. Each query tries its own direct-mapped cache first; on a miss it
// copies the RAM around the site into that cache's window, runs a detector over the copy and
// stores the answer, a negative one included. The window is scratch space that the next miss
// overwrites, so detection has to follow its fill directly. Backdrop detection matches a
// multiply-and-shift sequence, then reports the two instructions that derive a pair of values from
// its result.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr uint32_t kRamEnd = 0x200000;
constexpr uint32_t kCacheRows = 8192;
constexpr uint32_t kWindowBefore = 512;
constexpr uint32_t kCullWindowAfter = 508;
constexpr uint32_t kBackdropWindowAfter = 512;
// The largest window: 512 bytes before, the site itself and 512 after make 128 + 1 + 128 = 257
// words. The cull window ends one word earlier, at 256.
constexpr uint32_t kMaxWindow = 257;
constexpr int kMaxFindings = 32;

struct WsSiteCacheEntry {
  uint32_t pc;
  uint32_t gen;
  uint32_t word;
  uint8_t result;
  int16_t magnitude;
};

struct SiteCache {
  WsSiteCacheEntry rows[kCacheRows];
  uint32_t window[kMaxWindow];
};

struct WsState {
  SiteCache cull;
  SiteCache bltz;
  SiteCache backdrop;
};

WsState s_ws = {};

// The row comes from the word address, so addresses 32 KiB apart share one and evict each other.
// The full pc is compared, so two mirrors of one physical address also compete for a row. Only the
// site's own word is re-read; a change elsewhere in the window is noticed only through the
// generation.
WsSiteCacheEntry* cached(SiteCache& c, uint32_t pc) {
  WsSiteCacheEntry& e = c.rows[(pc >> 2) & (kCacheRows - 1)];
  const bool valid = e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == fetch_word(pc & kPhysMask);
  return valid ? &e : nullptr;
}

void store(SiteCache& c, uint32_t pc, uint8_t result, int16_t magnitude) {
  c.rows[(pc >> 2) & (kCacheRows - 1)] = {pc, g_dirty_ram_code_gen, fetch_word(pc & kPhysMask), result, magnitude};
}

// Fills the cache's window for the site at physical p; returns the word count,
// and pc's index in *index.
int fill_window(SiteCache& c, uint32_t p, uint32_t after, uint32_t* start, int* index) {
  // Clamped at both ends of RAM, so the site is not always at index 128: for p = 0x100 the window
  // starts at 0 and the index is 64.
  const uint32_t first = p > kWindowBefore ? p - kWindowBefore : 0;
  uint32_t last = p + after;
  if (last >= kRamEnd) last = (kRamEnd - 4);
  int n = 0;
  for (uint32_t a = first; a <= last && n < static_cast<int>(kMaxWindow); a += 4) c.window[n++] = fetch_word(a);
  *start = first;
  *index = static_cast<int>((p - first) / 4);
  // Counts cache misses, since only a miss fills a window.
  g_ws_site_scans += 1;
  return n;
}

inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t funct_of(uint32_t w) { return w & 0x3F; }
inline bool special(uint32_t w, uint32_t f) { return op_of(w) == 0 && funct_of(w) == f; }

struct Finding {
  uint32_t address;
  int kind;
  int magnitude;
};

// Steps 2 to 4 of the scan for the MULT at index i (0-based) with the
// height-like operand h and the offset operand o.
bool scan_pair(const uint32_t* w, int count, uint32_t start, int i, uint32_t h, uint32_t o, Finding* out, int* n) {
  bool lui = false, ori = false, lh = false;
  // The constant 0x66666667 must be built in h and the halfword at offset 0x176 loaded into o
  // within the 32 words before the MULT. The three are looked for independently, so their order
  // does not matter.
  for (int j = i - 32 > 0 ? i - 32 : 0; j < i; ++j) {
    const uint32_t x = w[j];
    if (op_of(x) == 0x0F && rt_of(x) == h && (x & 0xFFFF) == 0x6666) lui = true;
    if (op_of(x) == 0x0D && rs_of(x) == h && rt_of(x) == h && (x & 0xFFFF) == 0x6667) ori = true;
    if ((op_of(x) == 0x21 || op_of(x) == 0x25) && rt_of(x) == o && (x & 0xFFFF) == 0x176) lh = true;
  }
  if (!lui || !ori || !lh) return false;
  uint32_t t = 32;  // MFHI destination, none yet
  for (int j = i + 1; j < count && j <= i + 16; ++j) {
    const uint32_t x = w[j];
    const uint32_t op = op_of(x);
    // A later MFHI replaces the register, so the shift has to use the latest one.
    if (special(x, 0x10)) {
      t = rd_of(x);
      continue;
    }
    // A branch or jump before the shift ends the match, because the words after it need not run in
    // sequence.
    if ((op >= 1 && op <= 7) || special(x, 0x08) || special(x, 0x09)) return false;
    // SRA by 5 of the high word completes a division by 80: 800 * 0x66666667 has the high word
    // 320, and 320 >> 5 is 10.
    if (!(special(x, 0x03) && rt_of(x) == t && ((x >> 6) & 31) == 5)) continue;
    // The anchor: v is the scaled value.
    uint32_t v = rd_of(x);
    bool copy = false, add = false;
    uint32_t e_addr = 0, f = 32, d_addr = 0;
    int32_t imm = 0;
    for (int k = j + 1; k < count && k <= j + 8 && !(copy && add); ++k) {
      const uint32_t y = w[k];
      const uint32_t ys = rs_of(y), yt = rt_of(y);
      if (special(y, 0x21) || special(y, 0x25)) {
        // ADDU or OR with exactly one $zero operand is a register move; only the first move of v
        // is recorded.
        const bool one = (ys == 0) != (yt == 0);
        if (one && (ys == v || yt == v)) {
          if (!copy) {
            copy = true;
            e_addr = start + 4 * static_cast<uint32_t>(k);
            f = rd_of(y);
          }
          continue;
        }
      }
      // Real arithmetic on v, such as a sign correction after the division, moves the tracking on
      // to its destination register.
      if ((special(y, 0x21) && ys != 0 && yt != 0 && (ys == v || yt == v)) ||
          (special(y, 0x23) && (ys == v || yt == v))) {
        v = rd_of(y);
        continue;
      }
      // The immediate may be added to v or to its copy; the first such add counts.
      if ((op_of(y) == 0x08 || op_of(y) == 0x09) && (ys == v || (copy && ys == f)) && !add) {
        add = true;
        d_addr = start + 4 * static_cast<uint32_t>(k);
        imm = static_cast<int16_t>(y & 0xFFFF);
      }
    }
    if (!copy || !add || imm == 0) return false;
    const int mag = std::abs(imm);
    // Kind 1 goes to the instruction yielding the smaller value, kind 2 to the larger. With imm =
    // -64 the add gets kind 1 and the copy kind 2, both with magnitude 64; with +64 the kinds
    // swap.
    const Finding found[2] = {{e_addr, imm < 1 ? 2 : 1, mag}, {d_addr, imm < 1 ? 1 : 2, mag}};
    for (const Finding& fd : found) {
      bool listed = false;
      // Nearby MULTs can lead to the same shift, so an address already listed is not added again.
      for (int q = 0; q < *n; ++q) listed = listed || out[q].address == fd.address;
      if (!listed && *n < kMaxFindings) out[(*n)++] = fd;
    }
    return true;
  }
  return false;
}

}  // namespace

uint64_t g_ws_site_scans = 0;

namespace {

int backdrop_scan(const uint32_t* w, int count, uint32_t start, Finding* findings, int limit) {
  int n = 0;
  for (int i = 0; i < count && n < limit; ++i) {
    if (!special(w[i], 0x18) || rs_of(w[i]) == rt_of(w[i])) continue;
    // MULT is commutative, so either operand may hold the constant; the second order is tried only
    // when the first fails.
    if (!scan_pair(w, count, start, i, rs_of(w[i]), rt_of(w[i]), findings, &n))
      scan_pair(w, count, start, i, rt_of(w[i]), rs_of(w[i]), findings, &n);
  }
  // One match can add two findings and step past the limit by one, hence the clamp.
  return n < limit ? n : limit;
}

}  // namespace

// The three output arrays are filled in parallel and need room for limit entries, though at most
// 32 are written.
int psx_ws_backdrop_sites(const uint32_t* words, int count, uint32_t start, int limit, uint32_t* addresses,
                          int* kinds, int* magnitudes) {
  Finding findings[kMaxFindings];
  const int n = backdrop_scan(words, count, start, findings, limit < kMaxFindings ? limit : kMaxFindings);
  for (int q = 0; q < n; ++q) {
    addresses[q] = findings[q].address;
    kinds[q] = findings[q].kind;
    magnitudes[q] = findings[q].magnitude;
  }
  return n;
}

// Reads the backdrop cache's window, so fill_window must have just filled it with this start and
// count. p is a physical address; *magnitude is left alone when the result is 0.
int psx_ws_backdrop_kind_at(int count, uint32_t start, uint32_t p, int* magnitude) {
  Finding findings[kMaxFindings];
  const int n = backdrop_scan(s_ws.backdrop.window, count, start, findings, kMaxFindings);
  for (int q = 0; q < n; ++q) {
    if (findings[q].address == p) {
      *magnitude = findings[q].magnitude;
      return findings[q].kind;
    }
  }
  return 0;
}

int ws_cull_site(uint32_t pc) {
  if (const WsSiteCacheEntry* e = cached(s_ws.cull, pc)) return e->result;
  uint32_t start = 0;
  int index = 0;
  const int n = fill_window(s_ws.cull, pc & kPhysMask, kCullWindowAfter, &start, &index);
  // The verdict is about the whole window, not about the instruction at pc.
  const uint8_t r = psx_ws_func_has_screen_cull(s_ws.cull.window, n) ? 1 : 0;
  store(s_ws.cull, pc, r, 0);
  return r;
}

int ws_bltz_site(uint32_t pc) {
  if (const WsSiteCacheEntry* e = cached(s_ws.bltz, pc)) return e->result;
  uint32_t start = 0;
  int index = 0;
  const int n = fill_window(s_ws.bltz, pc & kPhysMask, kCullWindowAfter, &start, &index);
  // The per-instruction test needs the site's index in the window and runs only once the window
  // has passed the cull test.
  const uint8_t r =
      psx_ws_func_has_screen_cull(s_ws.bltz.window, n) && psx_ws_cull_bltz_at(s_ws.bltz.window, n, index) ? 1 : 0;
  store(s_ws.bltz, pc, r, 0);
  return r;
}

int ws_backdrop_site(uint32_t pc, int* magnitude) {
  if (const WsSiteCacheEntry* e = cached(s_ws.backdrop, pc)) {
    *magnitude = e->magnitude;
    return e->result;
  }
  uint32_t start = 0;
  int index = 0;
  const int n = fill_window(s_ws.backdrop, pc & kPhysMask, kBackdropWindowAfter, &start, &index);
  int mag = 0;
  const int kind = psx_ws_backdrop_kind_at(n, start, pc & kPhysMask, &mag);
  store(s_ws.backdrop, pc, static_cast<uint8_t>(kind), static_cast<int16_t>(mag));
  *magnitude = mag;
  return kind;
}

void dirty_ram_ws_reset() {
  s_ws = {};
  g_ws_site_scans = 0;
}
