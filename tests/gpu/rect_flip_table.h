// Textured rectangles under the flip bits of GP0(E1): a table of rectangles
// over whole texture pages of distinct neighbouring texels in the three
// depths, drawn through the GP0 port, and the texel each pixel must show.
// The software model test and the OpenGL comparison draw the same table.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/gpu.h"

namespace rect_flip {

// Pages of 256 x 256 texels so that every wrap lands on defined texels: the
// 15-bit one at (512, 0), the 8-bit one at (768, 0), the 4-bit one at
// (896, 0); the CLUTs on rows 480 (256 entries) and 481 (16 entries).
constexpr uint32_t kPage15 = 8 | (2u << 7);
constexpr uint32_t kPage8 = 12 | (1u << 7);
constexpr uint32_t kPage4 = 14;
constexpr uint32_t kClut8 = 480u << 6;
constexpr uint32_t kClut4 = 481u << 6;

// Texels: neighbours along u and along v always differ, and none is 0
// (transparent) or carries bit 15.
inline uint16_t texel15(int u, int v) { return static_cast<uint16_t>(0x4000 | (u & 0x7F) | (v & 0x7F) << 7); }
inline int index8(int u, int v) { return (u + 16 * v) & 0xFF; }
inline int index4(int u, int v) { return (u + 5 * v) & 0xF; }
inline uint16_t clut8(int i) { return static_cast<uint16_t>(0x4000 | i); }
inline uint16_t clut4(int i) { return static_cast<uint16_t>(0x2000 | (i + 1) << 5); }

inline uint16_t texel(int depth, int u, int v) {
  if (depth == 15) return texel15(u, v);
  if (depth == 8) return clut8(index8(u, v));
  return clut4(index4(u, v));
}

inline uint32_t yx(int x, int y) {
  return (static_cast<uint32_t>(y) & 0x7FF) << 16 | (static_cast<uint32_t>(x) & 0x7FF);
}

inline void upload(int x, int y, int w, int h, const std::vector<uint16_t>& px) {
  gpu_write_gp0(0xA0000000u);
  gpu_write_gp0(yx(x, y));
  gpu_write_gp0(static_cast<uint32_t>(h) << 16 | static_cast<uint32_t>(w));
  for (size_t i = 0; i + 1 < px.size(); i += 2) gpu_write_gp0(px[i] | static_cast<uint32_t>(px[i + 1]) << 16);
}

inline void upload_pages() {
  std::vector<uint16_t> t15(256 * 256), t8(128 * 256), t4(64 * 256);
  for (int v = 0; v < 256; ++v) {
    for (int u = 0; u < 256; ++u) {
      t15[v * 256 + u] = texel15(u, v);
      uint16_t& w8 = t8[v * 128 + u / 2];
      w8 = static_cast<uint16_t>(w8 | index8(u, v) << (8 * (u & 1)));
      uint16_t& w4 = t4[v * 64 + u / 4];
      w4 = static_cast<uint16_t>(w4 | index4(u, v) << (4 * (u & 3)));
    }
  }
  upload(512, 0, 256, 256, t15);
  upload(768, 0, 128, 256, t8);
  upload(896, 0, 64, 256, t4);
  std::vector<uint16_t> c8(256), c4(16);
  for (int i = 0; i < 256; ++i) c8[i] = clut8(i);
  for (int i = 0; i < 16; ++i) c4[i] = clut4(i);
  upload(0, 480, 256, 1, c8);
  upload(0, 481, 16, 1, c4);
}

// One rectangle of the table. size: 0 variable (w x h), 1 one pixel, 2 8 x 8,
// 3 16 x 16. flips: bit 0 X, bit 1 Y. clip: the drawing area while it draws
// (inclusive), or all 0 for the whole of VRAM.
struct Case {
  int depth;
  int size;
  int x, y, w, h;
  int u, v;
  int flips;
  uint32_t window;
  int clip[4];
};

// Each rectangle has a 24 x 24 cell of its own, 20 cells to a row.
constexpr int kCell = 24;
inline int cell_x(int k) { return 4 + (k % 20) * kCell; }
inline int cell_y(int k) { return 4 + (k / 20) * kCell; }

inline std::vector<Case> cases() {
  std::vector<Case> out;
  const auto at = [&](Case c) {
    const int k = static_cast<int>(out.size());
    c.x += cell_x(k);
    c.y += cell_y(k);
    for (int i = 0; i < 4 && c.clip[2] != 0; ++i) c.clip[i] += i % 2 == 0 ? cell_x(k) : cell_y(k);
    out.push_back(c);
  };
  for (int depth : {15, 8, 4}) {
    for (int flips = 0; flips < 4; ++flips) {
      at({depth, 2, 2, 2, 8, 8, 0, 0, flips, 0, {}});         // u0 = v0 = 0: the flips wrap to 255
      at({depth, 0, 1, 3, 13, 7, 20, 9, flips, 0, {}});       // odd sizes
      at({depth, 0, 3, 1, 5, 11, 250, 252, flips, 0, {}});    // the unflipped wrap too
      at({depth, 3, 2, 2, 16, 16, 64, 130, flips, 0, {}});
      at({depth, 1, 5, 5, 1, 1, 40, 40, flips, 0, {}});
    }
  }
  // Cut on each side by the drawing area: the first drawn pixel keeps the
  // texel it has in the whole rectangle.
  for (int flips : {1, 2, 3}) {
    at({15, 3, 2, 2, 16, 16, 10, 20, flips, 0, {7, 0, 23, 23}});   // left
    at({15, 3, 2, 2, 16, 16, 10, 20, flips, 0, {0, 0, 12, 23}});   // right
    at({8, 3, 2, 2, 16, 16, 10, 20, flips, 0, {0, 9, 23, 23}});    // top
    at({4, 3, 2, 2, 16, 16, 10, 20, flips, 0, {0, 0, 23, 10}});    // bottom
  }
  // The texture window applies to the flipped coordinate: mask 8 texels,
  // offset 8, in both directions.
  const uint32_t window = 1u | 1u << 5 | 1u << 10 | 1u << 15;
  for (int depth : {15, 8, 4}) {
    for (int flips = 0; flips < 4; ++flips) at({depth, 3, 2, 2, 16, 16, 0, 4, flips, window, {}});
  }
  return out;
}

inline uint32_t page_of(int depth) { return depth == 15 ? kPage15 : (depth == 8 ? kPage8 : kPage4); }
inline uint32_t clut_of(int depth) { return depth == 8 ? kClut8 : (depth == 4 ? kClut4 : 0); }

inline int width_of(const Case& c) { return c.size == 0 ? c.w : (c.size == 1 ? 1 : (c.size == 2 ? 8 : 16)); }
inline int height_of(const Case& c) { return c.size == 0 ? c.h : width_of(c); }

// Draws one rectangle, raw (unmodulated) and opaque, and puts the window
// back; only a clipped case sets the drawing area (and then the whole of
// VRAM again), so the others keep a wide target.
inline void draw(const Case& c) {
  if (c.clip[2] != 0) {
    gpu_write_gp0(0xE3000000u | static_cast<uint32_t>(c.clip[1]) << 10 | static_cast<uint32_t>(c.clip[0]));
    gpu_write_gp0(0xE4000000u | static_cast<uint32_t>(c.clip[3]) << 10 | static_cast<uint32_t>(c.clip[2]));
  }
  gpu_write_gp0(0xE2000000u | c.window);
  gpu_write_gp0(0xE1000000u | page_of(c.depth) | static_cast<uint32_t>(c.flips) << 12);
  const uint32_t command = 0x65u | static_cast<uint32_t>(c.size) << 3;
  gpu_write_gp0(command << 24 | 0x808080u);
  gpu_write_gp0(yx(c.x, c.y));
  gpu_write_gp0(clut_of(c.depth) << 16 | static_cast<uint32_t>(c.v) << 8 | static_cast<uint32_t>(c.u));
  if (c.size == 0) gpu_write_gp0(static_cast<uint32_t>(c.h) << 16 | static_cast<uint32_t>(c.w));
  gpu_write_gp0(0xE2000000u);
  if (c.clip[2] != 0) {
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | 511u << 10 | 1023u);
  }
}

// The pixel that (x, y) of the case's cell must hold: the console's texel
// where the rectangle covers it inside the drawing area, else 0.
inline uint16_t expected(const Case& c, int x, int y) {
  const int i = x - c.x, j = y - c.y;
  if (i < 0 || j < 0 || i >= width_of(c) || j >= height_of(c)) return 0;
  if (c.clip[2] != 0 && (x < c.clip[0] || x > c.clip[2] || y < c.clip[1] || y > c.clip[3])) return 0;
  int u = ((c.flips & 1) != 0 ? c.u + 1 - i : c.u + i) & 0xFF;
  int v = ((c.flips & 2) != 0 ? c.v - j : c.v + j) & 0xFF;
  const int mask_x = static_cast<int>(c.window & 31) * 8, mask_y = static_cast<int>((c.window >> 5) & 31) * 8;
  const int off_x = static_cast<int>((c.window >> 10) & 31) * 8, off_y = static_cast<int>((c.window >> 15) & 31) * 8;
  u = (u & ~mask_x) | (off_x & mask_x);
  v = (v & ~mask_y) | (off_y & mask_y);
  return texel(c.depth, u, v);
}

// Polygons ignore the flips: a sprite-shaped textured quad, a mirrored one,
// a textured triangle and a shaded textured quad, drawn below the table with
// both bits set.
inline void draw_polygons(uint32_t flips) {
  gpu_write_gp0(0xE1000000u | kPage15 | flips << 12);
  const int y = 420;
  const uint32_t page = (kPage15 | flips << 12) << 16;
  for (uint32_t w : {0x2D808080u, yx(10, y), 0u, yx(26, y), page | 16u, yx(10, y + 16), 16u << 8, yx(26, y + 16),
                     16u << 8 | 16u})
    gpu_write_gp0(w);
  for (uint32_t w : {0x2D808080u, yx(40, y), 30u, yx(56, y), page | 14u, yx(40, y + 16), 16u << 8 | 30u,
                     yx(56, y + 16), 16u << 8 | 14u})
    gpu_write_gp0(w);
  for (uint32_t w : {0x25808080u, yx(70, y), 0u, yx(100, y), page | 30u, yx(70, y + 30), 30u << 8}) gpu_write_gp0(w);
  gpu_write_gp0(0xE1000000u | kPage8 | flips << 12);
  for (uint32_t w : {0x3C808080u, yx(110, y), kClut8 << 16 | 5u, 0x00808080u, yx(130, y),
                     (kPage8 | flips << 12) << 16 | 25u, 0x00808080u, yx(110, y + 20), 20u << 8 | 5u, 0x00808080u,
                     yx(130, y + 20), 20u << 8 | 25u})
    gpu_write_gp0(w);
}

inline void draw_table() {
  upload_pages();
  for (const Case& c : cases()) draw(c);
  draw_polygons(3);
}

}  // namespace rect_flip
