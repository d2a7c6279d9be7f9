// Software wide surfaces: in native wide the game draws past the edges of its
// 4:3 frame, which `vram` cannot hold. Each display frame buffer gets a
// surface as tall as VRAM and wider than the picture by a margin on each
// side; while one is the target, the rasteriser draws every primitive a
// second time into it (gpu_sw_raster.cpp), and the frame loop presents it.
// The surfaces keep their content across frames until the game clears them.
#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "gpu/gpu_sw_internal.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"

SwWide g_sw_wide = {0, 0, {nullptr, nullptr, nullptr, nullptr}, {0, 0, 0, 0}, nullptr, 0};
int32_t g_ws_bd_stretch_on = 1;
int32_t g_ws_bd_stretch_pct = 0;

namespace {

int sw_scale() { return g_sw.scale; }

uint16_t* lookup(int base_x) {
  for (int i = 0; i < kSwWideSurfaces; ++i) {
    if (g_sw_wide.surf[i] != nullptr && g_sw_wide.base[i] == base_x) return g_sw_wide.surf[i];
  }
  return nullptr;
}

// Surface rows [y·s, (y + h)·s) within the surface.
void row_range(int y, int h, int* r0, int* r1) {
  const int s = sw_scale();
  *r0 = std::max(y * s, 0);
  *r1 = std::min((y + h) * s, kVramHeight * s);
}

uint16_t* row_of(uint16_t* surf, int r) {
  return surf + static_cast<size_t>(r) * static_cast<size_t>(g_sw_wide.w * sw_scale());
}

}  // namespace

void sw_wide_free_all() {
  for (int i = 0; i < kSwWideSurfaces; ++i) {
    std::free(g_sw_wide.surf[i]);
    g_sw_wide.surf[i] = nullptr;
    g_sw_wide.base[i] = -1;
  }
  g_sw_wide.cur = nullptr;
}

void sw_wide_configure(int width, int margin) {
  if (width <= 0) {
    sw_wide_free_all();
    g_sw_wide.w = 0;
    g_sw_wide.off = 0;
    return;
  }
  // The same width keeps the pictures, even when the margin moves.
  if (width != g_sw_wide.w) sw_wide_free_all();
  g_sw_wide.w = width;
  g_sw_wide.off = margin;
}

uint16_t* wide_surf_for(int base_x) {
  if (g_sw_wide.w <= 0) return nullptr;
  if (uint16_t* s = lookup(base_x)) return s;
  for (int i = 0; i < kSwWideSurfaces; ++i) {
    if (g_sw_wide.surf[i] != nullptr) continue;
    const int s = sw_scale();
    void* p = std::calloc(static_cast<size_t>(g_sw_wide.w * s) * static_cast<size_t>(kVramHeight * s),
                          sizeof(uint16_t));
    if (p == nullptr) return nullptr;
    g_sw_wide.surf[i] = static_cast<uint16_t*>(p);
    g_sw_wide.base[i] = base_x;
    return g_sw_wide.surf[i];
  }
  return nullptr;
}

void sw_wide_set_target(int base_x) {
  g_sw_wide.cur = wide_surf_for(base_x);
  g_sw_wide.cur_base = base_x;
}

void sw_wide_disable_target() { g_sw_wide.cur = nullptr; }

int sw_wide_width() { return g_sw_wide.w; }

void sw_wide_clear(int base_x, int y, int h, uint16_t color) {
  uint16_t* surf = wide_surf_for(base_x);
  if (surf == nullptr) return;
  int r0 = 0, r1 = 0;
  row_range(y, h, &r0, &r1);
  const int ws = g_sw_wide.w * sw_scale();
  for (int r = r0; r < r1; ++r) std::fill(row_of(surf, r), row_of(surf, r) + ws, color);
}

void sw_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides) {
  uint16_t* surf = wide_surf_for(base_x);
  if (surf == nullptr) return;
  const int s = sw_scale();
  const int e = g_sw_wide.off * s;
  const int ws = g_sw_wide.w * s;
  if (e <= 0 || 2 * e >= ws) return;
  int r0 = 0, r1 = 0;
  row_range(y, h, &r0, &r1);
  for (int r = r0; r < r1; ++r) {
    uint16_t* row = row_of(surf, r);
    if ((sides & 1) != 0) std::fill(row, row + e, color);
    if ((sides & 2) != 0) std::fill(row + ws - e, row + ws, color);
  }
}

int sw_render_wide_display(uint32_t* out, int pitch, int base_x, int y, int h) {
  uint16_t* surf = g_sw_wide.w > 0 ? lookup(base_x) : nullptr;
  const int s = sw_scale();
  if (surf == nullptr || h * s <= 0) return 0;
  const int ws = g_sw_wide.w * s;
  const int last = kVramHeight * s - 1;
  for (int r = 0; r < h * s; ++r) {
    // Rows past the bottom repeat the last one.
    const uint16_t* row = row_of(surf, std::clamp(y * s + r, 0, last));
    auto* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<std::ptrdiff_t>(r) * pitch);
    for (int c = 0; c < ws; ++c) dst[c] = sw_argb(row[c]);
  }
  return ws * h * s;
}

int sw_wide_dump_full(uint32_t* out, int capacity, int* out_width, int* out_height, int base_x) {
  uint16_t* surf = g_sw_wide.w > 0 ? lookup(base_x) : nullptr;
  if (surf == nullptr || out == nullptr) return 0;
  const int w = g_sw_wide.w * sw_scale();
  const int h = kVramHeight * sw_scale();
  if (capacity < w * h) return 0;
  for (int i = 0; i < w * h; ++i) out[i] = sw_argb(surf[i]);
  if (out_width != nullptr) *out_width = w;
  if (out_height != nullptr) *out_height = h;
  return w * h;
}
