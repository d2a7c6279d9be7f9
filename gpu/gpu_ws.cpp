// Widescreen modes and the 4:3 fall-back. Stretch squashes the game's 2D by
// xnum/xden (the GTE squashes its 3D); native wide keeps the geometry and
// adds a margin of extra columns on each side. Either way each frame is
// judged on its own: a frame without wide-worthy activity (a title, a menu),
// a 24-bit picture or a movie is shown as plain 4:3.
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "core/memory.h"
#include "debug/debug_server.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"

int32_t ws_mode = 0;
int32_t ws_xnum = 1;
int32_t ws_xden = 1;
int32_t ws_anchor_addr = 0;
int32_t ws_hud_sprt = 0;
int32_t ws_nw_backdrop = 0;
int32_t ws_clear_reveal = 0;
uint32_t ws_last_3d_stamp = kWsStampNever;
uint32_t ws_last_ovh_stamp = kWsStampNever;
uint32_t ws_sust_ovh_stamp = kWsStampNever;
uint32_t ws_ovh_frame = 0xFFFFFFFF;
uint32_t ws_ovh_count = 0;
uint32_t ws_ovh_prev = 0;
uint32_t s_bg_phase_frame = 0xFFFFFFFF;
int32_t s_bg_phase_over = 0;

namespace {

// Largest age in frames at which a stamp still counts, inclusive: with kTagWorthyFrames at 2, a
// tag from frame 98 still serves frame 100, one from frame 97 does not.
constexpr uint32_t kGteWorthyFrames = 45;
constexpr uint32_t kTagWorthyFrames = 2;
constexpr uint32_t kOverhangWorthyFrames = 6;
constexpr uint32_t kMovieRecentFrames = 30;
// Vertex totals that a single frame must reach, summed over all its projection calls.
constexpr uint32_t kGteStampVerts = 3;
constexpr uint32_t kWorld3dVerts = 48;
constexpr int kMaxGuardPixels = 256;
constexpr int kHres2Width = 368;
constexpr int kHresWidths[4] = {256, 320, 512, 640};

// The 2 MiB of RAM repeats through this 8 MiB window; kRamMask folds each repeat onto the first.
constexpr uint32_t kRamMirrorEnd = 0x800000;
constexpr uint32_t kRamMask = 0x1FFFFF;
constexpr uint32_t kScratchBase = 0x1F800000;
constexpr uint32_t kScratchSize = 0x400;

// The values are positional and must follow the member order of WsConfig; the first two are the
// 4:3 aspect.
constexpr WsConfig kWsInitial = {
    4, 3, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0,
    kWsStampNever, kWsStampNever, 0xFFFFFFFF, 0, 0, kWsStampNever, kWsStampNever, 0xFFFFFFFF, 0,
};

bool force_2d_switch() {
  // The environment is read once, at the first call, so later changes to the variable have no
  // effect.
  static const bool on = [] {
    const char* v = std::getenv("PSX_WS_FORCE_2D");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

bool forced_2d() { return force_2d_switch() || g_ws.full_2d != 0; }

// With gte_game_mode set, recent 3D or a recent tag is enough. Otherwise a recent tag must
// coincide with sustained overhang, so tags alone do not turn a frame wide. The ages are unsigned
// differences, which stay right when the frame counter wraps.
bool wide_worthy(uint32_t f) {
  if (forced_2d()) return true;
  if (g_ws.gte_game_mode != 0) {
    return f - g_ws.last_gte_stamp <= kGteWorthyFrames || f - g_ws.last_tag_stamp <= kTagWorthyFrames;
  }
  return f - g_ws.last_tag_stamp <= kTagWorthyFrames && f - ws_sust_ovh_stamp <= kOverhangWorthyFrames;
}

// Maps a guest address to host memory, or null when the whole access does not fit in RAM or
// scratchpad. Physical 0x200010 folds to RAM offset 0x10; four bytes at offset 0x1FFFFE would end
// at 0x200002, past the 0x200000 limit, and give null.
uint8_t* guest_bytes(uint32_t address, int bytes) {
  const uint32_t p = address & kWsPhysMask;
  if (p < kRamMirrorEnd) {
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t off = p & kRamMask;
    return ram != nullptr && off + static_cast<uint32_t>(bytes) <= kRamMask + 1 ? ram + off : nullptr;
  }
  if (p >= kScratchBase && p - kScratchBase + static_cast<uint32_t>(bytes) <= kScratchSize) {
    uint8_t* pad = memory_get_scratchpad_ptr();
    return pad != nullptr ? pad + (p - kScratchBase) : nullptr;
  }
  return nullptr;
}

}  // namespace

WsConfig g_ws = kWsInitial;

// ---- Shared helpers

uint32_t ws_frame_now() { return static_cast<uint32_t>(s_frame_count); }

// hres2 overrides hres1, whose low two bits otherwise index the table.
int ws_display_width() { return s_gpu.hres2 != 0 ? kHres2Width : kHresWidths[s_gpu.hres1 & 3]; }

bool ws_frame_43() { return gpu_ws_present_native_43() != 0; }

// The wide picture is width * 3num / 4den columns, and half of the excess goes to each side.
// Adding 4den before dividing by 8den rounds to nearest: 320 at 16:9 gives e = 12 and (36 + 3840)
// / 72 = 53. The 64-bit products keep large ratios from overflowing.
int ws_margin_for(int width, int num, int den) {
  const int64_t e = 3 * static_cast<int64_t>(num) - 4 * static_cast<int64_t>(den);
  if (e <= 0 || den <= 0 || width <= 0) return 0;
  return static_cast<int>((4 * static_cast<int64_t>(den) + width * e) / (8 * static_cast<int64_t>(den)));
}

int ws_margin_now(int w) { return ws_margin_for(w, g_ws.cfg_num, g_ws.cfg_den); }

// Half of what a 320-pixel screen gains when widened by xden/xnum, rounded to nearest. For 3/4
// this is (160 + 1) / 3 = 53, the same margin native wide gets at 16:9.
int ws_stretch_margin(int xnum, int xden) {
  if (xnum <= 0) return 0;
  return ((xden - xnum) * 160 + xnum / 2) / xnum;
}

bool ws_guest_read(uint32_t address, int bytes, uint32_t* out) {
  const uint8_t* p = guest_bytes(address, bytes);
  if (p == nullptr) return false;
  // Starting from zero makes reads of one or two bytes zero-extended; bytes must not exceed 4. On
  // failure *out keeps its old value.
  uint32_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(bytes));  // little-endian host, as the guest
  *out = v;
  return true;
}

bool ws_guest_write(uint32_t address, int bytes, uint32_t value) {
  uint8_t* p = guest_bytes(address, bytes);
  if (p == nullptr) return false;
  // A narrow write stores the low bytes of value.
  std::memcpy(p, &value, static_cast<size_t>(bytes));
  return true;
}

// ---- Engagement and the per-frame answers

void gpu_ws_configure(int num, int den, uint32_t anchor_addr, bool hud_sprt, int mode) {
  ws_mode = mode;
  // A ratio with a zero or negative part falls back to 4:3, which also keeps the divisions by den
  // valid.
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
  g_ws.cfg_num = num;
  g_ws.cfg_den = den;
  ws_xnum = ws_xden = 1;
  if (mode == 1) {
    // The squash is 4:3 divided by the target aspect, in lowest terms: 16:9 gives 36/48, divided
    // by 12 to 3/4. In the other modes the ratio stays 1:1, so code that applies it changes
    // nothing.
    const int g = std::gcd(4 * den, 3 * num);
    ws_xnum = 4 * den / g;
    ws_xden = 3 * num / g;
  }
  ws_anchor_addr = static_cast<int32_t>(anchor_addr);
  ws_hud_sprt = hud_sprt ? 1 : 0;
}

// Returns 1 when the frame must be shown as plain 4:3, and 0 with widescreen off, where there is
// nothing to fall back from. Worthiness is tested again at each call, so a stamp set mid-frame
// counts at once; only the movie and 24-bit test is cached.
int gpu_ws_present_native_43() {
  if (ws_mode == 0) return 0;
  const uint32_t f = ws_frame_now();
  if (!wide_worthy(f)) return 1;
  // Decided once per frame, so a movie that starts mid-frame cannot turn a
  // frame's first half wide and its second half 4:3.
  if (f != g_ws.fmv_frame_cache) {
    g_ws.fmv_frame_cache = f;
    g_ws.fmv_cached = (s_gpu.display_depth & 1) != 0 || mdec_recently_active(kMovieRecentFrames) != 0 ? 1 : 0;
  }
  return g_ws.fmv_cached;
}

int ws_native_wide_active() { return ws_mode == 2 && gpu_ws_present_native_43() == 0 ? 1 : 0; }

// Zero on every 4:3 fall-back frame, so callers can add the margin without testing the mode
// themselves.
int ws_nw_offset() { return ws_native_wide_active() != 0 ? ws_margin_now(ws_display_width()) : 0; }

int ws_nw_extra() { return 2 * ws_nw_offset(); }

// Adds up the vertices of the current frame. The first call in a new frame moves the old total to
// gte_prev_verts, or stores 0 there when frames without projection lay between.
void psx_ws_note_gte_project(uint32_t count) {
  const uint32_t f = ws_frame_now();
  if (f != g_ws.gte_frame) {
    g_ws.gte_prev_verts = g_ws.gte_frame + 1 == f ? g_ws.gte_count : 0;
    g_ws.gte_frame = f;
    g_ws.gte_count = count;
  } else {
    g_ws.gte_count += count;
  }
  if (g_ws.gte_game_mode != 0) {
    // A call that leaves the total below 3 sets no stamp, but its vertices stay counted, so many
    // small calls can still reach the threshold together.
    if (g_ws.gte_count < kGteStampVerts) return;
    g_ws.last_gte_stamp = f;
  }
  if (g_ws.gte_count >= kWorld3dVerts && g_ws.last_world3d_stamp != f) {
    // Sustained means two frames in a row: 48 vertices in frame 10 and again in frame 11 set the
    // sustained stamp to 11. It must be tested before last_world3d_stamp is overwritten.
    if (g_ws.last_world3d_stamp + 1 == f) g_ws.sust_world3d_stamp = f;
    g_ws.last_world3d_stamp = f;
  }
}

void gpu_ws_note_tag_frame(uint32_t frame) { g_ws.last_tag_stamp = frame; }

void gpu_ws_get_debug(GpuWsDebugInfo* out) {
  if (out == nullptr) return;
  const uint32_t f = ws_frame_now();
  GpuWsDebugInfo d{};
  // The ratio differs from 1:1 only through stretch mode in gpu_ws_configure, so native wide shows
  // up in mode and nw_extra instead.
  d.configured = ws_xnum != ws_xden ? 1 : 0;
  d.present_43 = gpu_ws_present_native_43();
  d.active = d.configured != 0 && d.present_43 == 0 ? 1 : 0;
  // Broader than wide_worthy: a recent tag counts here without the overhang condition.
  d.game_mode = forced_2d() || (g_ws.gte_game_mode != 0 && f - g_ws.last_gte_stamp <= kGteWorthyFrames) ||
                        f - g_ws.last_tag_stamp <= kTagWorthyFrames
                    ? 1
                    : 0;
  d.x_margin = psx_ws_x_margin();
  d.squash_num = ws_xnum;
  d.squash_den = ws_xden;
  d.mode = ws_mode;
  d.nw_extra = ws_nw_extra();
  d.frame = s_frame_count;
  d.last_tag_frame = g_ws.last_tag_stamp;
  d.last_3d_frame = ws_last_3d_stamp;
  d.gte_vertices_prev = g_ws.gte_prev_verts;
  d.last_sustained_3d_frame = g_ws.sust_world3d_stamp;
  d.overhang_prev = ws_ovh_prev;
  d.last_sustained_overhang_frame = ws_sust_ovh_stamp;
  *out = d;
}

void gpu_ws_begin_linked_list() {}

// ---- Setters (start-up hands over the game configuration's values)

void gpu_ws_set_full_2d(int on) { g_ws.full_2d = on != 0; }
void gpu_ws_set_gte_game_mode(int on) { g_ws.gte_game_mode = on != 0; }
void gpu_ws_set_clear_reveal(int on) { ws_clear_reveal = on != 0; }
void gpu_ws_set_nw_hud_corners(int on) { g_ws.nw_hud_corners = on != 0; }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
  // Both bounds are kept as physical addresses, under the same mask guest_bytes applies.
  g_ws.nw_left_hud_packet_lo = lo & kWsPhysMask;
  g_ws.nw_left_hud_packet_hi = hi & kWsPhysMask;
}
void gpu_ws_set_nw_backdrop(int on) { ws_nw_backdrop = on != 0; }
void gpu_ws_set_nw_flat_backdrop(int on) { g_ws.nw_flat_backdrop = on != 0; }
void gpu_ws_set_nw_phase_backdrop(int on) { g_ws.nw_phase_backdrop = on != 0; }
void gpu_ws_set_cull_guard_pixels(int pixels) {
  // Clamped to 0..256, so a negative request means no guard.
  g_ws.cull_guard_pixels = pixels < 0 ? 0 : (pixels > kMaxGuardPixels ? kMaxGuardPixels : pixels);
}
int gpu_ws_set_nw_hud_tag_rects(int on) {
  g_ws.nw_hud_tag_rects = on != 0;
  return g_ws.nw_hud_tag_rects;
}
void gpu_ws_set_margin_override(int pixels) { g_ws.margin_override = pixels; }
int gpu_ws_nw_flat_backdrop_enabled() { return g_ws.nw_flat_backdrop; }

void gpu_ws_reset() {
  // These values must match the initialisers at the top of the file, or a reset would not equal a
  // fresh start. The calls at the end let the other widescreen units drop their own state too.
  g_ws = kWsInitial;
  ws_mode = 0;
  ws_xnum = ws_xden = 1;
  ws_anchor_addr = 0;
  ws_hud_sprt = 0;
  ws_nw_backdrop = 0;
  ws_clear_reveal = 0;
  ws_last_3d_stamp = ws_last_ovh_stamp = ws_sust_ovh_stamp = kWsStampNever;
  ws_ovh_frame = 0xFFFFFFFF;
  ws_ovh_count = ws_ovh_prev = 0;
  s_bg_phase_frame = 0xFFFFFFFF;
  s_bg_phase_over = 0;
  ws_hooks_reset();
  ws_place_reset();
  ws_bg_reset();
}
