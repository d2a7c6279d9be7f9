// State shared by the software renderer's files: the drawing state that the
// setters keep and the rasteriser reads.
#pragma once

#include <cstdint>

struct SwState {
  uint16_t* vram;  // the GPU's 1024 x 512 video memory
  int scale;
  uint16_t* hr;  // high-resolution replica, null at scale 1
  int hr_w, hr_h;
  int texture_filter;
  int raw_texture;
  uint8_t mod_r, mod_g, mod_b;  // 5-bit, 16 = 1.0
  uint8_t tw_mask_x, tw_mask_y, tw_off_x, tw_off_y;  // units of 8 texels
  int semi_trans_enabled;
  int semi_trans_mode;
  int mask_set_bit;
  int mask_check_bit;
  int clip_x1, clip_y1, clip_x2, clip_y2;  // drawing area, inclusive
  int uv_lim[4];  // bilinear clamp box: umin, vmin, umax, vmax
};

extern SwState g_sw;

inline constexpr int kVramWidth = 1024;
inline constexpr int kVramHeight = 512;
inline constexpr uint16_t kMaskBit = 0x8000;

// 5-bit channel widened to 8 bits as the display readout shows it.
inline uint32_t sw_argb(uint16_t p) {
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

// Native-wide surfaces: up to four, one per display frame-buffer base x, each
// (w x scale) x (512 x scale). Surface column X is VRAM x = base - off + X / scale.
inline constexpr int kSwWideSurfaces = 4;
struct SwWide {
  int w;    // surface width in native pixels (display + both margins); 0 = off
  int off;  // margin per side
  uint16_t* surf[kSwWideSurfaces];
  int base[kSwWideSurfaces];
  uint16_t* cur;  // the wide drawing target, null = no wide pass
  int cur_base;
};
extern SwWide g_sw_wide;

// Frees every wide surface (a new width or scale).
void sw_wide_free_all();
