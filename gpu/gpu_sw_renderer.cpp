// Software renderer: state, VRAM fill, copy and transfers, display readout,
// and the backend table. Drawing lives in gpu_sw_raster.cpp.
//
// Above scale 1 every native pixel has an s x s block in the high-resolution
// surface. Whatever writes a native pixel here writes its block with the same
// value, so the surface stays a faithful replica except where primitives were
// drawn at the higher resolution.
#include "gpu/gpu_sw_renderer.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_sw_internal.h"

SwState g_sw = {nullptr, 1, nullptr, kVramWidth, kVramHeight, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                {0, 0, 255, 255}};

namespace {

constexpr int kMaxScale = 4;

// Row buffers of one copied row: native and its s high-resolution rows. Sized
// for the largest scale so a copy never allocates.
uint16_t s_copy_row[kVramWidth];
uint16_t s_copy_hr_rows[kMaxScale * kMaxScale * kVramWidth];

size_t vram_index(int x, int y) { return static_cast<size_t>(y & 0x1FF) * kVramWidth + (x & 0x3FF); }

// Fills the s x s block of native pixel (x, y), x and y already wrapped.
void hr_block_fill(int x, int y, uint16_t value) {
  const int s = g_sw.scale;
  for (int k = 0; k < s; ++k) {
    uint16_t* row = g_sw.hr + static_cast<size_t>(y * s + k) * g_sw.hr_w + x * s;
    for (int m = 0; m < s; ++m) row[m] = value;
  }
}

// Stores `value` in n pixels, eight per step.
void fill_run(uint16_t* p, int n, uint16_t value) {
  using V8h = uint16_t __attribute__((vector_size(16)));
  const V8h v = {value, value, value, value, value, value, value, value};
  int i = 0;
  for (; i + 8 <= n; i += 8) __builtin_memcpy(p + i, &v, sizeof v);
  for (; i < n; ++i) p[i] = value;
}

int positive_mod(int v, int m) {
  const int r = v % m;
  return r < 0 ? r + m : r;
}

}  // namespace

void sw_renderer_init(uint16_t* vram) {
  g_sw.vram = vram;
  g_sw.texture_filter = 0;
  g_sw.raw_texture = 0;
  g_sw.mod_r = g_sw.mod_g = g_sw.mod_b = 16;
  g_sw.tw_mask_x = g_sw.tw_mask_y = g_sw.tw_off_x = g_sw.tw_off_y = 0;
  g_sw.semi_trans_enabled = 0;
  g_sw.semi_trans_mode = 0;
  g_sw.mask_set_bit = 0;
  g_sw.mask_check_bit = 0;
  g_sw.clip_x1 = 0;
  g_sw.clip_y1 = 0;
  g_sw.clip_x2 = kVramWidth - 1;
  g_sw.clip_y2 = kVramHeight - 1;
}

void sw_renderer_set_scale(int scale) {
  sw_wide_free_all();
  std::free(g_sw.hr);
  g_sw.hr = nullptr;
  const int s = std::clamp(scale, 1, kMaxScale);
  g_sw.scale = s;
  g_sw.hr_w = kVramWidth;
  g_sw.hr_h = kVramHeight;
  if (s > 1) {
    void* surface = std::calloc(static_cast<size_t>(kVramWidth * s) * (kVramHeight * s), sizeof(uint16_t));
    if (surface) {
      g_sw.hr = static_cast<uint16_t*>(surface);
      g_sw.hr_w = kVramWidth * s;
      g_sw.hr_h = kVramHeight * s;
    } else {
      g_sw.scale = 1;
    }
  }
}

int sw_renderer_scale() { return g_sw.scale; }
void sw_set_texture_filter(int on) { g_sw.texture_filter = on != 0; }
int sw_texture_filter() { return g_sw.texture_filter; }

void sw_set_semi_transparency(int enabled, int mode) {
  g_sw.semi_trans_enabled = enabled != 0;
  g_sw.semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int set, int check) {
  g_sw.mask_set_bit = set;
  g_sw.mask_check_bit = check;
}

void sw_set_texture_window(uint32_t value) {
  g_sw.tw_mask_x = value & 31;
  g_sw.tw_mask_y = (value >> 5) & 31;
  g_sw.tw_off_x = (value >> 10) & 31;
  g_sw.tw_off_y = (value >> 15) & 31;
}

void sw_set_color_modulation(int r, int g, int b, int raw) {
  g_sw.mod_r = static_cast<uint8_t>((r >> 3) & 31);
  g_sw.mod_g = static_cast<uint8_t>((g >> 3) & 31);
  g_sw.mod_b = static_cast<uint8_t>((b >> 3) & 31);
  g_sw.raw_texture = raw;
}

void sw_set_draw_area(int x1, int y1, int x2, int y2) {
  g_sw.clip_x1 = std::clamp(x1, 0, kVramWidth - 1);
  g_sw.clip_y1 = std::clamp(y1, 0, kVramHeight - 1);
  g_sw.clip_x2 = std::clamp(x2, 0, kVramWidth - 1);
  g_sw.clip_y2 = std::clamp(y2, 0, kVramHeight - 1);
}

void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2) {
  *x1 = g_sw.clip_x1;
  *y1 = g_sw.clip_y1;
  *x2 = g_sw.clip_x2;
  *y2 = g_sw.clip_y2;
}

void sw_set_draw_offset(int, int) {}

// The fill command ignores the drawing area, the mask bits and blending, and
// wraps around both VRAM edges.
void sw_fill_rect(int x, int y, int w, int h, uint16_t color) {
  if (w <= 0 || h <= 0) return;
  // Up to the right edge, then the wrapped part from column 0.
  const int vx0 = x & 0x3FF;
  const int vrun = std::min(w, kVramWidth - vx0), vwrap = std::min(w - vrun, vx0);
  for (int j = 0; j < h; ++j) {
    uint16_t* row = g_sw.vram + static_cast<size_t>((y + j) & 0x1FF) * kVramWidth;
    fill_run(row + vx0, vrun, color);
    fill_run(row, vwrap, color);
  }
  if (!g_sw.hr) return;
  const int s = g_sw.scale;
  const int x0 = (x & 0x3FF) * s;
  int r = (y & 0x1FF) * s;
  for (int n = 0; n < h * s; ++n, r = r + 1 == g_sw.hr_h ? 0 : r + 1) {
    uint16_t* row = g_sw.hr + static_cast<size_t>(r) * g_sw.hr_w;
    // Up to the right edge, then the wrapped part from column 0.
    const int run = std::min(w * s, g_sw.hr_w - x0);
    fill_run(row + x0, run, color);
    fill_run(row, std::min(w * s - run, x0), color);
  }
}

// Each source row is read whole before its destination row is written, rows
// top to bottom: a copy that overlaps within a row moves it intact, while a
// downward overlap reads rows it has already written.
void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  w = std::clamp(w, 0, kVramWidth);
  h = std::clamp(h, 0, kVramHeight);
  const int s = g_sw.scale;
  const uint16_t set = g_sw.mask_set_bit ? kMaskBit : 0;
  const bool check = g_sw.mask_check_bit != 0;
  // Rows that wrap around neither VRAM edge move as whole runs; memmove keeps
  // the row read whole before it is written.
  const int sx0 = sx & 0x3FF, dx0 = dx & 0x3FF;
  const bool unwrapped = sx0 + w <= kVramWidth && dx0 + w <= kVramWidth;
  for (int j = 0; j < h; ++j) {
    const int src_y = (sy + j) & 0x1FF, dst_y = (dy + j) & 0x1FF;
    if (!g_sw.hr && unwrapped) {
      const uint16_t* src = g_sw.vram + static_cast<size_t>(src_y) * kVramWidth + sx0;
      uint16_t* dst = g_sw.vram + static_cast<size_t>(dst_y) * kVramWidth + dx0;
      if (!check && set == 0) {
        std::memmove(dst, src, static_cast<size_t>(w) * sizeof(uint16_t));
        continue;
      }
      std::memcpy(s_copy_row, src, static_cast<size_t>(w) * sizeof(uint16_t));
      for (int i = 0; i < w; ++i) {
        if (check && (dst[i] & kMaskBit)) continue;
        dst[i] = s_copy_row[i] | set;
      }
      continue;
    }
    for (int i = 0; i < w; ++i) s_copy_row[i] = g_sw.vram[vram_index(sx + i, src_y)];
    if (g_sw.hr) {
      // Buffer layout: s rows of w * s pixels.
      for (int k = 0; k < s; ++k) {
        const uint16_t* src = g_sw.hr + static_cast<size_t>(src_y * s + k) * g_sw.hr_w;
        uint16_t* buf = s_copy_hr_rows + static_cast<size_t>(k) * w * s;
        for (int i = 0; i < w; ++i) {
          const int col = ((sx + i) & 0x3FF) * s;
          for (int m = 0; m < s; ++m) buf[i * s + m] = src[col + m];
        }
      }
    }
    for (int i = 0; i < w; ++i) {
      const int x = (dx + i) & 0x3FF;
      uint16_t& dst = g_sw.vram[static_cast<size_t>(dst_y) * kVramWidth + x];
      if (check && (dst & kMaskBit)) continue;
      dst = s_copy_row[i] | set;
      if (!g_sw.hr) continue;
      for (int k = 0; k < s; ++k) {
        uint16_t* out = g_sw.hr + static_cast<size_t>(dst_y * s + k) * g_sw.hr_w + x * s;
        const uint16_t* buf = s_copy_hr_rows + static_cast<size_t>(k) * w * s + i * s;
        for (int m = 0; m < s; ++m) out[m] = buf[m] | set;
      }
    }
  }
}

void sw_vram_write(int x, int y, uint16_t pixel) {
  g_sw.vram[vram_index(x, y)] = pixel;
  if (g_sw.hr) hr_block_fill(x & 0x3FF, y & 0x1FF, pixel);
}

uint16_t sw_vram_read(int x, int y) { return g_sw.vram[vram_index(x, y)]; }

// No mask test here: an upload has already applied it to `vram`, and a
// save-state load restores the whole picture as it was.
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels) {
  if (w < 1 || h < 1) return;
  for (int j = 0; j < h; ++j) {
    const int row = (y + j) & 0x1FF;
    for (int i = 0; i < w; ++i) {
      const int col = (x + i) & 0x3FF;
      const uint16_t p = pixels[static_cast<size_t>(j) * w + i];
      g_sw.vram[static_cast<size_t>(row) * kVramWidth + col] = p;
      if (g_sw.hr) hr_block_fill(col, row, p);
    }
  }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  if (w <= 0 || h <= 0) return;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) out[static_cast<size_t>(j) * w + i] = g_sw.vram[vram_index(x + i, y + j)];
}

int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  for (int r = 0; r < h; ++r) {
    uint32_t* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<std::ptrdiff_t>(r) * pitch);
    const uint16_t* row = g_sw.vram + static_cast<size_t>((y + r) & 0x1FF) * kVramWidth;
    for (int c = 0; c < w; ++c) dst[c] = sw_argb(row[(x + c) & 0x3FF]);
  }
  return w * h;
}

int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  const int s = g_sw.scale;
  if (!g_sw.hr || s <= 1) return sw_render_display(out, pitch, x, y, w, h);
  if (w <= 0 || h <= 0) return 0;
  const int ow = w * s, oh = h * s;
  const int col0 = positive_mod(x * s, g_sw.hr_w);
  int src_row = positive_mod(y * s, g_sw.hr_h);
  for (int r = 0; r < oh; ++r, src_row = src_row + 1 == g_sw.hr_h ? 0 : src_row + 1) {
    uint32_t* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<std::ptrdiff_t>(r) * pitch);
    const uint16_t* row = g_sw.hr + static_cast<size_t>(src_row) * g_sw.hr_w;
    for (int c = 0, col = col0; c < ow; ++c, col = col + 1 == g_sw.hr_w ? 0 : col + 1) dst[c] = sw_argb(row[col]);
  }
  return ow * oh;
}

const RenderBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
    sw_wide_emit_tile,
};
