// State shared by the widescreen files (gpu_ws.cpp: modes, fall-back and
// setters; gpu_ws_hooks.cpp: guest-code hooks; gpu_ws_place.cpp: tags and
// placement; gpu_ws_bg.cpp: the wide background).
#pragma once

#include <cstdint>

struct WsConfig {
  int32_t cfg_num, cfg_den;  // display aspect
  int32_t full_2d;
  int32_t gte_game_mode;
  int32_t margin_override;  // -1: none
  int32_t cull_guard_pixels;
  int32_t nw_hud_corners, nw_hud_tag_rects;
  uint32_t nw_left_hud_packet_lo, nw_left_hud_packet_hi;
  int32_t nw_flat_backdrop, nw_phase_backdrop;

  // internal: activity record (frames are the low word of s_frame_count)
  uint32_t last_gte_stamp, last_tag_stamp;
  uint32_t gte_frame, gte_count, gte_prev_verts;
  uint32_t last_world3d_stamp, sust_world3d_stamp;
  uint32_t fmv_frame_cache;
  int32_t fmv_cached;
};
extern WsConfig g_ws;

inline constexpr uint32_t kWsPhysMask = 0x1FFFFFFF;
inline constexpr uint32_t kWsStampNever = static_cast<uint32_t>(-1000);

uint32_t ws_frame_now();
// The display width: 368 with hres2, else 256, 320, 512 or 640.
int ws_display_width();
// 1 when the frame is shown as plain 4:3 (gpu_ws_present_native_43).
bool ws_frame_43();
// The native-wide margin for a display w wide at the configured aspect.
int ws_margin_now(int w);

// Configured guest addresses are read and written in RAM or the scratchpad
// only, never through the bus: an address that lands in I/O space must not
// reach a device. False (nothing read or written) outside those two.
bool ws_guest_read(uint32_t address, int bytes, uint32_t* out);
bool ws_guest_write(uint32_t address, int bytes, uint32_t value);

// Per-file resets, called by gpu_ws_reset.
void ws_hooks_reset();
void ws_place_reset();
void ws_bg_reset();
