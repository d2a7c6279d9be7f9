// Widescreen hooks for guest code run by the runtime-loaded tiers. The game
// decides on its own what is on screen, comparing screen x against 0 and the
// screen width; in a widened picture those tests must accept the margins, and
// full-width backdrops must reach the wide edges. The tiers call these hooks
// at the instructions that make such decisions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"

// Tells callers which guest instructions are screen tests or backdrop sites, and works out the
// widened results for them. The site lists, immediates and switches sit in one static record that
// the setters fill; the lookups and pattern matchers read it, and the compare functions take their
// margin from psx_ws_x_margin. Backdrop edges go through psx_ws_backdrop_value, which is steered
// by g_ws_bd_margin and the one-shot g_ws_bd_from_interp, so both must be set before the call.
// Edge changes are logged in a ring that can be printed as JSON.
int32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;
int32_t g_ws_bd_margin = 0;

namespace {

constexpr int kMaxExplicitSites = 64;
constexpr int kMaxImms = 8;
constexpr int kMaxBackdropSites = 16;
constexpr int kRingSize = 512;
// The longest entry prints as 178 characters, so with 200 bytes left the entry, the closing
// bracket and the terminator all fit.
constexpr int kJsonEntryRoom = 200;
constexpr int32_t kWholeRowRight = 0x7FFF;

constexpr uint32_t kOpSlti = 10;
constexpr uint32_t kOpSltiu = 11;
// Opcode 1 is shared by several branches that differ in the rt field, so the mask keeps both
// fields and drops only rs and the offset.
constexpr uint32_t kBltzMask = 0xFC1F0000;
constexpr uint32_t kBltz = 0x04000000;
constexpr uint32_t kSpecialFunctMask = 0xFC00003F;
constexpr uint32_t kAddu = 0x00000021;
constexpr uint32_t kSubu = 0x00000023;

struct HookState {
  uint32_t bias_sites[kMaxExplicitSites];
  int bias_n;
  uint32_t slti_sites[kMaxExplicitSites];
  int slti_n;
  uint32_t w_imms[kMaxImms];
  int w_n;
  uint32_t h_imms[kMaxImms];
  int h_n;
  int auto_cull;
  int auto_backdrop;
  uint32_t backdrop_sites[kMaxBackdropSites];
  int backdrop_n;
  // internal
  BackdropRingEntry ring[kRingSize];
  // Counts appends since the last reset. Modulo kRingSize it is the next slot to write, which
  // holds the oldest entry once the ring is full.
  uint32_t ring_seq;
};

// The game's usual screen width and height immediates.
constexpr HookState hooks_initial() {
  HookState h{};
  h.w_imms[0] = 320;
  h.w_imms[1] = 321;
  h.w_n = 2;
  h.h_imms[0] = 224;
  h.h_imms[1] = 241;
  h.h_n = 2;
  return h;
}

HookState s_hooks = hooks_initial();

bool listed(const uint32_t* list, int n, uint32_t v) { return std::find(list, list + n, v) != list + n; }

uint32_t op_of(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }

bool is_set_less(uint32_t w) { return op_of(w) == kOpSlti || op_of(w) == kOpSltiu; }
bool width_test(uint32_t w) { return is_set_less(w) && psx_ws_is_cull_w_imm(static_cast<uint16_t>(w)) != 0; }

void ring_append(const BackdropRingEntry& e) {
  s_hooks.ring[s_hooks.ring_seq % kRingSize] = e;
  ++s_hooks.ring_seq;
}

}  // namespace

// Configured sites and immediates are dropped too, so settings have to be applied again after a
// reset.
void ws_hooks_reset() {
  s_hooks = hooks_initial();
  g_ws_bd_from_interp = 0;
  g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
  g_ws_bd_margin = 0;
}

// ---- Margin and cull tests

int psx_ws_x_margin() {
  // An override of 0 counts as set and turns the margin off; only a negative value lets the modes
  // below decide.
  if (g_ws.margin_override >= 0) return g_ws.margin_override;
  if (ws_native_wide_active() != 0) return ws_margin_now(ws_display_width()) + g_ws.cull_guard_pixels;
  if (ws_xnum != ws_xden && !ws_frame_43()) return ws_stretch_margin(ws_xnum, ws_xden);
  return 0;
}

// The mask strips the segment bits, as the setters do for the stored lists, so 0x80012340 and
// 0x00012340 name the same site.
int psx_ws_is_cull_bias_site(uint32_t pc) { return listed(s_hooks.bias_sites, s_hooks.bias_n, pc & kWsPhysMask); }
int psx_ws_is_cull_slti_site(uint32_t pc) { return listed(s_hooks.slti_sites, s_hooks.slti_n, pc & kWsPhysMask); }
int psx_ws_is_backdrop_site(uint32_t pc) {
  return listed(s_hooks.backdrop_sites, s_hooks.backdrop_n, pc & kWsPhysMask);
}

// The sum is taken in 64 bits so that it cannot overflow. With a margin of 50, x = 350 against w =
// 320 gives 350 < 370, hence 1.
int psx_ws_cull_slti(int32_t x, int32_t w) {
  return static_cast<int64_t>(x) < static_cast<int64_t>(w) + psx_ws_x_margin() ? 1 : 0;
}

// The unsigned test 0 <= x < w, widened to -m <= x < w + m.
int psx_ws_cull_sltiu(uint32_t x, uint32_t w) {
  const int32_t m = psx_ws_x_margin();
  const auto sx = static_cast<int32_t>(static_cast<int16_t>(x & 0xFFFF));
  // Shifting by m lets one unsigned compare check both ends. With m = 50 and w = 320, x = -16
  // becomes 34 < 420 and passes, while x = -51 becomes 0xFFFFFFFF and fails.
  return static_cast<uint32_t>(sx + m) < w + 2 * static_cast<uint32_t>(m) ? 1 : 0;
}

int psx_ws_cull_bltz(int32_t x) { return static_cast<int64_t>(x) < -static_cast<int64_t>(psx_ws_x_margin()) ? 1 : 0; }

int psx_ws_is_cull_w_imm(uint16_t imm) { return listed(s_hooks.w_imms, s_hooks.w_n, imm); }
int psx_ws_auto_cull_on() { return s_hooks.auto_cull; }

// A width compare alone is not enough: a listed height must be compared as well, in either order,
// so a stray test against 320 does not mark a function.
bool psx_ws_func_has_screen_cull(const uint32_t* words, int count) {
  if (words == nullptr || count <= 0) return false;
  bool w = false, h = false;
  for (int i = 0; i < count && !(w && h); ++i) {
    if (!is_set_less(words[i])) continue;
    const uint32_t imm = words[i] & 0xFFFF;
    w = w || listed(s_hooks.w_imms, s_hooks.w_n, imm);
    h = h || listed(s_hooks.h_imms, s_hooks.h_n, imm);
  }
  return w && h;
}

// A BLTZ on screen x: followed directly by a width test, or guarding the
// sum of an ADDU whose operands a SUBU then recombines for a width test.
bool psx_ws_cull_bltz_at(const uint32_t* words, int count, int index) {
  if (words == nullptr || index < 0 || index >= count) return false;
  const uint32_t b = words[index];
  if ((b & kBltzMask) != kBltz) return false;
  // The next word is the branch's delay slot, which executes whether or not the branch is taken.
  if (index + 1 < count && width_test(words[index + 1])) return true;
  if (index == 0) return false;
  const uint32_t add = words[index - 1];
  if ((add & kSpecialFunctMask) != kAddu || rd_of(add) != rs_of(b)) return false;
  // Matches a pair such as x + r < 0 and x - r < 320, where the same two registers are first added
  // and then subtracted. The SUBU may stand up to four words after the branch, and the width test
  // up to two words after the SUBU.
  for (int k = index + 1; k <= index + 4 && k < count; ++k) {
    const uint32_t sub = words[k];
    if ((sub & kSpecialFunctMask) != kSubu || rs_of(sub) != rs_of(add) || rt_of(sub) != rt_of(add)) continue;
    for (int j = k + 1; j <= k + 2 && j < count; ++j) {
      if (width_test(words[j])) return true;
    }
  }
  return false;
}

// ---- Backdrops

uint32_t psx_ws_backdrop_x(int16_t x, uint16_t raw) {
  if (ws_xnum == ws_xden || (ws_mode != 0 && ws_frame_43())) return raw;
  const int32_t c = s_gpu.hres2 != 0 ? 184 : ws_display_width() / 2;
  // Guest code gets a halfword, so a negative result keeps only its low 16 bits. At 3/4 with
  // centre 160, x = 0 becomes 40.
  return static_cast<uint32_t>(ws_squash_about(x, c)) & 0xFFFF;
}

int psx_ws_backdrop_preload() { return s_hooks.auto_backdrop != 0 && ws_mode == 2 && !ws_frame_43() ? 1 : 0; }

int32_t psx_ws_backdrop_value(int32_t x, int right_edge, int width) {
  const int from_interp = g_ws_bd_from_interp;
  // Cleared before the early return below, so that a flag set for this call cannot carry over to
  // the next one.
  g_ws_bd_from_interp = 0;
  if (psx_ws_backdrop_preload() == 0) return x;
  const int32_t b = g_ws_bd_margin;
  int32_t v = x;
  // A negative margin asks for the whole row, whatever x is. A positive one moves each edge
  // outwards: with 48, a left edge of 0 becomes -48 and a right edge of 320 becomes 368.
  if (b < 0) {
    v = right_edge != 0 ? kWholeRowRight : 0;
  } else if (b > 0) {
    v = right_edge != 0 ? x + b : x - b;
  }
  // Calls flagged as coming from the interpreter add no entry here.
  if (from_interp == 0) {
    BackdropRingEntry e{};
    e.frame = ws_frame_now();
    e.o = x;
    e.fin = v;
    e.k = right_edge != 0 ? 2 : 1;
    e.wc = std::abs(width);
    ring_append(e);
  }
  return v;
}

void psx_ws_backdrop_ring_note(uint32_t pc, int kind, int width, int32_t before, int32_t after, int32_t count,
                               uint32_t cam, uint32_t ext, uint32_t dl, uint32_t base) {
  BackdropRingEntry e{};
  e.frame = ws_frame_now();
  e.pc = pc;
  e.o = before;
  e.fin = after;
  e.base = base;
  e.dl = dl;
  e.k = kind;
  e.wc = width;
  e.ext = static_cast<int32_t>(ext);
  e.cam = static_cast<int32_t>(cam);
  e.cnt = count;
  ring_append(e);
}

int psx_ws_backdrop_ring_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  const uint32_t seq = s_hooks.ring_seq;
  const int n = seq < static_cast<uint32_t>(kRingSize) ? static_cast<int>(seq) : kRingSize;
  int len = std::snprintf(buf, static_cast<size_t>(size), "\"seq\":%u,\"n\":%d,\"ents\":[", seq, n);
  len = std::min(len, size - 1);
  for (int i = 0; i < n && size - len >= kJsonEntryRoom; ++i) {
    // Starts at the oldest entry, so a short buffer loses the newest ones. With seq = 600 the ring
    // holds 512 entries and the first printed is number 88.
    const BackdropRingEntry& e = s_hooks.ring[(seq - static_cast<uint32_t>(n) + static_cast<uint32_t>(i)) % kRingSize];
    const int w = std::snprintf(buf + len, static_cast<size_t>(size - len),
                                "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,"
                                "\"cam\":%d,\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                                i == 0 ? "" : ",", e.frame, e.pc, e.k, e.wc, static_cast<int16_t>(e.o),
                                static_cast<int16_t>(e.fin), e.ext, e.cam, e.cnt, e.base, e.dl);
    // snprintf reports the length it wanted, not what it wrote, so len is held at the terminator's
    // position.
    len = std::min(len + w, size - 1);
  }
  const int w = std::snprintf(buf + len, static_cast<size_t>(size - len), "]");
  return std::min(len + w, size - 1);
}

// ---- Setters

void gpu_ws_set_explicit_cull_sites(const uint32_t* bias_sites, int bias_count, const uint32_t* slti_sites,
                                    int slti_count) {
  // Each call replaces both lists; a null pointer empties its list.
  s_hooks.bias_n = bias_sites != nullptr ? std::clamp(bias_count, 0, kMaxExplicitSites) : 0;
  for (int i = 0; i < s_hooks.bias_n; ++i) s_hooks.bias_sites[i] = bias_sites[i] & kWsPhysMask;
  s_hooks.slti_n = slti_sites != nullptr ? std::clamp(slti_count, 0, kMaxExplicitSites) : 0;
  for (int i = 0; i < s_hooks.slti_n; ++i) s_hooks.slti_sites[i] = slti_sites[i] & kWsPhysMask;
}

// Unlike the site setters, a null or empty list leaves the current immediates in force.
void gpu_ws_set_cull_imms(const uint32_t* w_imms, int w_count, const uint32_t* h_imms, int h_count) {
  if (w_imms != nullptr && w_count > 0) {
    s_hooks.w_n = std::min(w_count, kMaxImms);
    std::copy(w_imms, w_imms + s_hooks.w_n, s_hooks.w_imms);
  }
  if (h_imms != nullptr && h_count > 0) {
    s_hooks.h_n = std::min(h_count, kMaxImms);
    std::copy(h_imms, h_imms + s_hooks.h_n, s_hooks.h_imms);
  }
}

void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop) {
  s_hooks.auto_cull = auto_screen_x != 0;
  s_hooks.auto_backdrop = auto_backdrop != 0;
}

int psx_ws_set_backdrop_sites(const uint32_t* sites, int count) {
  s_hooks.backdrop_n = 0;
  if (sites != nullptr && count > 0) {
    // Sites beyond the sixteenth are ignored, while the return value is still the caller's count.
    s_hooks.backdrop_n = std::min(count, kMaxBackdropSites);
    for (int i = 0; i < s_hooks.backdrop_n; ++i) s_hooks.backdrop_sites[i] = sites[i] & kWsPhysMask;
  }
  return count;
}
