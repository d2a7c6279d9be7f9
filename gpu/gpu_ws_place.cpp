// Widescreen placement of 2D elements. Native overlay code tags the game's
// sprite objects with the camera anchor each frame; a packet drawn from a
// tagged object (at its address or four bytes after) is squashed about that
// anchor in stretch mode. In native wide, HUD elements move out to the wide
// edges, and full-screen rectangles and backdrop quads widen to cover the
// margins. Coordinates here are screen coordinates before the draw offset.
#include <algorithm>

#include "core/cpu_state.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"

// Finds where 2D primitives belong in a widened picture. psx_ws_sprite_tag stores an object's
// anchor in a small hash table, and packet_tag looks it up by the source address of the GPU packet
// now being handled, so a tag must be written before its packet is drawn and no more than two
// frames earlier. The stretch functions squash x about that anchor or a screen edge, while the
// native-wide ones shift or widen by ws_nw_offset. psx_ws_prim_in_backdrop classifies the current
// primitive, and a nonzero g_dbg_mode replaces its answer.
int32_t g_dbg_mode = 0;
uint32_t g_dbg_lo = 0;
uint32_t g_dbg_hi = 0;
int16_t g_dbg_clut = 0;
uint32_t g_dbg_match_n = 0;
uint32_t g_bdg_src_lo = 0;
uint32_t g_bdg_src_hi = 0;
uint32_t g_dbg_match_tagged = 0;

namespace {

constexpr int kTagSlots = 4096;
constexpr int kTagProbe = 8;
// Keeps the word-aligned offset within 2 MB, so an object gets the same key through any address
// segment.
constexpr uint32_t kTagKeyMask = 0x1FFFFC;
constexpr uint32_t kTagFreshFrames = 2;
constexpr int kBackdropSlack = 24;
constexpr int kBackdropMinHeight = 64;

struct WsTagEntry {
  uint32_t key;  // 0 = empty
  uint32_t frame;
  int32_t anchor;
};

struct PlaceState {
  WsTagEntry tags[kTagSlots];
  uint32_t bdg_src_frame;
  uint32_t dbg_match_n, dbg_match_tagged;
};

constexpr PlaceState place_initial() {
  PlaceState p{};
  // A value unlike an ordinary frame number makes the first primitive start a new source range
  // instead of extending the zeroed one.
  p.bdg_src_frame = 0xFFFFFFFF;
  return p;
}

PlaceState s_place = place_initial();

// Linear probing that wraps at the table's end: key 0x3FFC starts at slot 4095 and its next probe
// is slot 0.
int slot_of(uint32_t key, int i) { return static_cast<int>(((key >> 2) + static_cast<uint32_t>(i)) % kTagSlots); }

// The unsigned difference stays right when the frame counter wraps: frame 1 minus 0xFFFFFFFF is 2,
// still fresh.
bool fresh(const WsTagEntry& e, uint32_t f) { return f - e.frame <= kTagFreshFrames; }

const WsTagEntry* find_key(uint32_t key, uint32_t f) {
  // Zero marks an empty slot, so it cannot be looked up as a key.
  if (key == 0) return nullptr;
  for (int i = 0; i < kTagProbe; ++i) {
    const WsTagEntry& e = s_place.tags[slot_of(key, i)];
    if (e.key == key && fresh(e, f)) return &e;
  }
  return nullptr;
}

bool source_known() { return s_gpu.gp0_cmd_source_addr != kUnknownSource; }

// The game's sprite packet lies at its object's address or four bytes after.
const WsTagEntry* packet_tag() {
  if (!source_known()) return nullptr;
  const uint32_t s = s_gpu.gp0_cmd_source_addr;
  const uint32_t f = ws_frame_now();
  // When both addresses are tagged, the object four bytes before the packet wins.
  const WsTagEntry* e = find_key((s - 4) & kTagKeyMask, f);
  return e != nullptr ? e : find_key(s & kTagKeyMask, f);
}

bool native_wide_now() { return ws_mode == 2 && !ws_frame_43(); }

const uint32_t* packet() { return s_gpu.gp0_cmd_buf; }

bool textured_packet() {
  const uint32_t c = packet()[0] >> 24;
  // Bit 2 marks a textured polygon. Of the rectangles only the variable-size textured ones count;
  // the fixed-size sprite commands do not.
  return (c >= 0x20 && c <= 0x3F && (c & 0x04) != 0) || (c >= 0x64 && c <= 0x67);
}

bool debug_selects() {
  const bool can_tag = ws_mode != 0 && source_known();
  const bool tagged = can_tag && packet_tag() != nullptr;
  bool hit = false;
  switch (g_dbg_mode) {
    case 1: {
      const uint32_t src = s_gpu.gp0_cmd_source_addr & kWsPhysMask;
      hit = g_dbg_lo < g_dbg_hi && src >= g_dbg_lo && src <= g_dbg_hi;
      break;
    }
    case 2: hit = textured_packet() && static_cast<int16_t>(packet()[2] >> 16) == g_dbg_clut; break;
    // Mode 3 borrows g_dbg_clut as the value to match and compares only nine bits.
    case 3:
      hit = textured_packet() && ((packet()[4] >> 16) & 0x1FF) == (static_cast<uint32_t>(g_dbg_clut) & 0x1FF);
      break;
    case 4: hit = tagged; break;
    case 5: hit = textured_packet() && !tagged; break;
    case 6: hit = textured_packet(); break;
    case 7: hit = true; break;
    case 8: hit = !textured_packet(); break;
    default: break;
  }
  if (hit) {
    ++s_place.dbg_match_n;
    if (tagged) ++s_place.dbg_match_tagged;
  }
  return hit;
}

}  // namespace

void ws_place_reset() {
  s_place = place_initial();
  g_dbg_mode = 0;
  g_dbg_lo = g_dbg_hi = 0;
  g_dbg_clut = 0;
  g_dbg_match_n = g_dbg_match_tagged = 0;
  g_bdg_src_lo = g_bdg_src_hi = 0;
}

// ---- Tags

void psx_ws_sprite_tag(CPUState* cpu) {
  if (cpu == nullptr || ws_mode == 0 || ws_anchor_addr == 0) return;
  const uint32_t key = cpu->gpr[4] & kTagKeyMask;
  if (key == 0) return;
  uint32_t word = 0;
  if (!ws_guest_read(static_cast<uint32_t>(ws_anchor_addr), 4, &word)) return;
  const uint32_t f = ws_frame_now();
  int slot = -1;
  // Takes the key's own slot or the first empty one. Slots are emptied only by a full reset, so a
  // key cannot lie beyond an empty slot and no duplicate arises.
  for (int i = 0; i < kTagProbe && slot < 0; ++i) {
    const WsTagEntry& e = s_place.tags[slot_of(key, i)];
    if (e.key == key || e.key == 0) slot = slot_of(key, i);
  }
  // With all eight probes taken by other keys, a stale entry is replaced, searching from the far
  // end. The home slot is left out because it is the fallback anyway.
  for (int i = kTagProbe - 1; i >= 1 && slot < 0; --i) {
    if (!fresh(s_place.tags[slot_of(key, i)], f)) slot = slot_of(key, i);
  }
  if (slot < 0) slot = slot_of(key, 0);
  // The anchor is the low half of the word, sign-extended: 0xFFC0 becomes -64.
  s_place.tags[slot] = {key, f, static_cast<int16_t>(word & 0xFFFF)};
  gpu_ws_note_tag_frame(f);
}

int psx_ws_prim_is_tagged() { return ws_mode != 0 && packet_tag() != nullptr ? 1 : 0; }

int ws_tagged_anchor(int32_t* anchor) {
  if (ws_xnum == ws_xden || ws_frame_43()) return 0;
  const WsTagEntry* e = packet_tag();
  if (e == nullptr) return 0;
  if (anchor != nullptr) *anchor = e->anchor;
  return 1;
}

// ---- Stretch placement

int32_t ws_squash_about(int32_t x, int32_t a) {
  const int64_t d = static_cast<int64_t>(x) - a;
  // Division truncates towards zero, so the rounding term takes the sign of d to keep both sides
  // symmetrical. At 3/4 about 160, x = 10 gives 47 and x = 310 gives 273.
  const int64_t half = d < 0 ? -(ws_xden / 2) : ws_xden / 2;
  return static_cast<int32_t>(a + (d * ws_xnum + half) / ws_xden);
}

int ws_sprt_fixed_transform(int32_t* x, int32_t size) {
  int32_t a = 0;
  if (ws_tagged_anchor(&a) == 0) {
    if (ws_hud_sprt == 0) return 0;
    const int w = ws_display_width();
    // Six times the sprite's centre, which allows comparing with thirds of the screen without
    // dividing. At width 320, x = 16 and size = 16 give 144, below 640, so the left edge is the
    // anchor.
    const int64_t e = 6 * static_cast<int64_t>(*x) + 3 * static_cast<int64_t>(size);
    a = e < 2 * w ? 0 : (e <= 4 * w ? w / 2 : w);
  }
  *x = ws_squash_about(*x, a);
  const int32_t ws = static_cast<int32_t>((static_cast<int64_t>(size) * ws_xnum + ws_xden / 2) / ws_xden);
  // At least 1, so a narrow sprite does not vanish and 0 remains the answer for "not transformed".
  return std::max(ws, 1);
}

// ---- Native-wide placement

int ws_nw_hud_shift(int x, int w) {
  if (!native_wide_now()) return 0;
  const int m = ws_nw_offset();
  if (m < 1) return 0;
  const uint32_t src = s_gpu.gp0_cmd_source_addr & kWsPhysMask;
  const uint32_t lo = g_ws.nw_left_hud_packet_lo, hi = g_ws.nw_left_hud_packet_hi;
  // A packet inside this half-open range may move even when the corner setting is off.
  const bool in_range = lo < hi && src >= lo && src < hi;
  if (!in_range && g_ws.nw_hud_corners == 0) return 0;
  // Tagged rectangles follow the camera rather than the screen edge, so they stay put unless
  // configured otherwise.
  if (ws_anchor_addr != 0 && g_ws.nw_hud_tag_rects == 0 && packet_tag() != nullptr) return 0;
  const int64_t centre6 = 6 * static_cast<int64_t>(x) + 3 * static_cast<int64_t>(w);
  const int width = ws_display_width();
  if (centre6 < 2 * width) return -m;
  if (centre6 > 4 * width) return m;
  return 0;
}

void ws_nw_backdrop_stretch_quad(int32_t x[4], int32_t y[4]) {
  if (!native_wide_now()) return;
  const int m = ws_nw_offset();
  if (m < 1) return;
  const int w = ws_display_width();
  const int32_t x0 = *std::min_element(x, x + 4), x1 = *std::max_element(x, x + 4);
  const int32_t y0 = *std::min_element(y, y + 4), y1 = *std::max_element(y, y + 4);
  // The quad must come within the slack of both screen sides and be tall enough to pass for a
  // backdrop.
  if (x0 > kBackdropSlack || x1 < w - kBackdropSlack || y1 - y0 < kBackdropMinHeight) return;
  for (int k = 0; k < 4; ++k) {
    const bool near_x = x[k] - x0 <= kBackdropSlack || x1 - x[k] <= kBackdropSlack;
    const bool near_y = y[k] - y0 <= kBackdropSlack || y1 - y[k] <= kBackdropSlack;
    // Every vertex has to lie near a corner of the bounding box. All are checked before one is
    // changed, so a rejected quad stays intact.
    if (!near_x || !near_y) return;
  }
  const int64_t a = w / 2;
  for (int k = 0; k < 4; ++k) {
    const int64_t d = x[k] - a;
    // Scales about the centre from w to w + 2m; a is also half the divisor, so it serves as the
    // rounding term. With w = 320 and m = 53, x = 0 becomes -53 and x = 320 becomes 373.
    x[k] = static_cast<int32_t>(a + (d * (w + 2 * m) + (d < 0 ? -a : a)) / w);
  }
}

void ws_expand_fullscreen_rect(int32_t* x, int32_t y, int32_t* width, int32_t height) {
  if (!native_wide_now()) return;
  const int w = ws_display_width();
  const int h = gpu_display_height_or(240);
  // A rectangle that leaves even one side of the screen uncovered is not widened.
  if (*x <= 0 && *x + *width >= w && y <= 0 && y + height >= h) {
    const int m = ws_nw_offset();
    *x -= m;
    *width += 2 * m;
  }
}

// ---- Backdrop membership

int psx_ws_prim_in_backdrop() {
  const uint32_t f = ws_frame_now();
  if (source_known()) {
    const uint32_t src = s_gpu.gp0_cmd_source_addr;
    // The source range is updated ahead of the returns below, so it grows whatever the answer is.
    if (f != s_place.bdg_src_frame) {
      s_place.bdg_src_frame = f;
      g_bdg_src_lo = g_bdg_src_hi = src;
    } else {
      g_bdg_src_lo = std::min(g_bdg_src_lo, src);
      g_bdg_src_hi = std::max(g_bdg_src_hi, src);
    }
  }
  if (g_dbg_mode != 0) return debug_selects() ? 1 : 0;
  // The first query of a new frame reopens the background phase.
  if (f != s_bg_phase_frame) {
    s_bg_phase_frame = f;
    s_bg_phase_over = 0;
    if (g_ws.nw_phase_backdrop != 0) return 1;
  }
  // Everything drawn before the frame's first shaded polygon is background.
  if (g_ws.nw_phase_backdrop != 0) return s_bg_phase_over == 0 ? 1 : 0;
  // Without the phase setting, only tagged primitives count as backdrop, and only until the phase
  // ends.
  if (s_bg_phase_over != 0 || ws_mode == 0 || !source_known()) return 0;
  return packet_tag() != nullptr ? 1 : 0;
}

// Publishes the match counts gathered since the previous call and restarts them from zero.
uint32_t psx_ws_dbg_gate_frame_snapshot() {
  g_dbg_match_n = s_place.dbg_match_n;
  g_dbg_match_tagged = s_place.dbg_match_tagged;
  s_place.dbg_match_n = s_place.dbg_match_tagged = 0;
  return g_dbg_match_tagged;
}

void ws_bg_phase_note(uint32_t command) { gpu_draw_frame_phase(command); }
