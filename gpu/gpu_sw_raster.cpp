// Software rasteriser: triangles, rectangles and lines into `vram` and, above
// scale 1, again at the higher resolution into the replica surface.
//
// Model: every primitive picks its inner loop once (a template instance per
// combination of source kind, texel depth, blend mode, mask check and
// modulation), then walks spans; clipping happens per span, never per pixel.
// Interpolation is single-precision float with truncation toward zero, and
// texels always come from the native `vram`, whatever the pass.
//
// In native wide a third pass draws into the current wide surface: x moves by
// the margin less the frame buffer's base, the drawing area's columns do not
// apply, and the game's backdrop may be stretched about the picture's centre
// to cover the margins.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "gpu/gpu_sw_internal.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"

namespace {

// ---- Targets

struct SwTarget {
  // Pixels are row-major with no padding: row y starts at pixels + y * width, so width is also the
  // stride.
  uint16_t* pixels;
  int width, height, scale;
  int clip_x1, clip_y1, clip_x2, clip_y2;  // inclusive
};

SwTarget vram_target() {
  return {g_sw.vram, kVramWidth, kVramHeight, 1, g_sw.clip_x1, g_sw.clip_y1, g_sw.clip_x2, g_sw.clip_y2};
}

SwTarget hr_target() {
  const int s = g_sw.scale;
  // The inclusive right and bottom edges scale through the exclusive edge. With clip_x2 = 319 at
  // scale 2 this gives 639, which takes in both columns of native column 319; 319 * 2 would drop
  // the last one.
  return {g_sw.hr,         g_sw.hr_w,
          g_sw.hr_h,       s,
          g_sw.clip_x1 * s, g_sw.clip_y1 * s,
          (g_sw.clip_x2 + 1) * s - 1, (g_sw.clip_y2 + 1) * s - 1};
}

SwTarget wide_target() {
  const int s = g_sw.scale;
  const int w = g_sw_wide.w * s;
  // Columns are limited only by the surface itself, so primitives can reach the margins, while the
  // rows still obey the drawing area.
  return {g_sw_wide.cur, w, kVramHeight * s, s, 0, g_sw.clip_y1 * s, w - 1, (g_sw.clip_y2 + 1) * s - 1};
}

// A native x in the wide surface's scaled columns.
int wide_x(int x) { return (x + g_sw_wide.off - g_sw_wide.cur_base) * g_sw.scale; }

// The backdrop stretch: the factor and centre when the primitive being drawn
// belongs to the backdrop, else none.
struct Stretch {
  // When false, callers skip stretch_x altogether and c and f are not used.
  bool on;
  // c is the centre in native VRAM x, f the horizontal factor; rows are never stretched.
  float c, f;
};

Stretch backdrop_stretch() {
  // The picture's width without its margins: a surface 426 wide with 53 per side leaves 320.
  const int inner = g_sw_wide.w - 2 * g_sw_wide.off;
  if (g_ws_bd_stretch_on == 0 || g_sw_wide.w <= 0 || inner <= 0 || psx_ws_prim_in_backdrop() == 0) {
    return {false, 0.0f, 1.0f};
  }
  // The centre is a VRAM x, so a picture at base 320 with inner width 320 is stretched about 480.
  const float c = static_cast<float>(g_sw_wide.cur_base) + 0.5f * static_cast<float>(inner);
  // A positive percentage wins. Otherwise the factor is surface width over picture width, for
  // example 426 / 320, which puts the picture's left edge exactly at the surface's column 0 and
  // its right edge at the surface's end.
  const float f = g_ws_bd_stretch_pct > 0 ? static_cast<float>(g_ws_bd_stretch_pct) / 100.0f
                                          : static_cast<float>(g_sw_wide.w) / static_cast<float>(inner);
  return {true, c, f};
}

// Half away from zero.
int stretch_x(const Stretch& st, int x) {
  // With centre 160 and factor 426 / 320, x = 0 lands on -53. Primitives that share an edge x get
  // the same rounded result, so they still meet after the stretch.
  const float v = (static_cast<float>(x) - st.c) * st.f + st.c;
  return v < 0.0f ? static_cast<int>(v - 0.5f) : static_cast<int>(v + 0.5f);
}

// Column range [x0, x1) of a row after the clip and the target bounds.
struct Cols {
  // The range is empty when x0 >= x1, and x0 may well be the larger; callers must test before
  // using it.
  int x0, x1;
};
// The inclusive clip_x2 becomes an exclusive end here. A span -5..20 against a clip of 0..9 yields
// [0, 10). The bounds 0 and width apply as well, because the drawing area need not lie within the
// target.
Cols clip_cols(const SwTarget& t, int left, int right) {
  return {std::max({left, t.clip_x1, 0}), std::min({right, t.clip_x2 + 1, t.width})};
}
// Used by the point drawers; the triangle and rectangle loops build the same limits into their
// first and last row.
bool row_visible(const SwTarget& t, int y) { return y >= t.clip_y1 && y <= t.clip_y2 && y >= 0 && y < t.height; }

// ---- Pixel rule

constexpr int kBlendNone = 4;  // modes 0..3 blend, 4 writes as is

int ch_r(uint16_t p) { return p & 31; }
int ch_g(uint16_t p) { return (p >> 5) & 31; }
int ch_b(uint16_t p) { return (p >> 10) & 31; }
// Nothing is masked, so each channel must already be 0..31 or it spills into the next one. Given
// that, bit 15 of the result is clear.
uint16_t pack(int r, int g, int b) { return static_cast<uint16_t>(r | g << 5 | b << 10); }

// Per-channel formulas on 5-bit values, b being the pixel already there and f the new one. For b =
// 20 and f = 31, modes 0 to 3 give 25, 31, 0 and 27. Mode 0 needs no clamp, since the average of
// two channels cannot exceed 31. Callers must keep kBlendNone out, as it would fall through to the
// mode 3 formula.
template <int Mode>
int blend_channel(int b, int f) {
  if constexpr (Mode == 0) return (b + f) >> 1;
  if constexpr (Mode == 1) return std::min(b + f, 31);
  if constexpr (Mode == 2) return std::max(b - f, 0);
  return std::min(b + (f >> 2), 31);
}

// The result has bit 15 clear whatever the inputs held; only the `set` value OR-ed in by the
// caller can put it back.
template <int Mode>
uint16_t blend(uint16_t back, uint16_t front) {
  return pack(blend_channel<Mode>(ch_r(back), ch_r(front)), blend_channel<Mode>(ch_g(back), ch_g(front)),
              blend_channel<Mode>(ch_b(back), ch_b(front)));
}

// Untextured source: the colour as given (a flat colour keeps its bit 15),
// blended whenever blending is on.
template <int B, bool Check>
inline void put_color(uint16_t* d, uint16_t c, uint16_t set) {
  // The test looks at the pixel already in the target, so it has to come before the write, and a
  // protected pixel is neither blended nor given the forced mask bit.
  if (Check && (*d & kMaskBit)) return;
  if constexpr (B != kBlendNone) c = blend<B>(*d, c);
  *d = c | set;
}

// Textured source: 0x0000 is transparent; the texel's bit 15 selects blending
// and is never stored.
template <int B, bool Check>
inline void put_texel(uint16_t* d, uint16_t texel, uint16_t c, uint16_t set) {
  // The raw texel decides transparency, not the colour c: modulation can turn a visible texel into
  // 0, and that black must still be drawn. Likewise texel 0x8000 is black but not transparent.
  if (texel == 0) return;
  if (Check && (*d & kMaskBit)) return;
  if constexpr (B != kBlendNone) {
    // With blending on, a texel whose bit 15 is clear still overwrites the pixel as it is, so one
    // primitive can mix opaque and blended pixels.
    if (texel & kMaskBit) c = blend<B>(*d, c);
  }
  *d = c | set;
}

// The factors have four fractional bits: channel 20 times 24 gives 480 >> 4 = 30, and 31 times 31
// gives 60, clamped to 31. Bit 15 is lost, which is why callers pass the original texel to
// put_texel beside this result.
inline uint16_t modulate(uint16_t texel, int mr, int mg, int mb) {
  return pack(std::min((ch_r(texel) * mr) >> 4, 31), std::min((ch_g(texel) * mg) >> 4, 31),
              std::min((ch_b(texel) * mb) >> 4, 31));
}

// ---- Texels

constexpr int kDepth4 = 0, kDepth8 = 1, kDepth15 = 2, kBilinear = 3;

// The texture page, palette and window decoded once per primitive, so that the inner loops only
// mask, add and look up.
struct Tex {
  const uint16_t* vram;
  int page_x, page_y;
  // Only the start of the palette's row; fetch adds clut_x and the index, wrapping within that
  // row.
  const uint16_t* clut_row;
  int clut_x;
  int and_u, or_u, and_v, or_v;  // texture window
  int depth;                     // kDepth4, kDepth8 or kDepth15
  bool window;                   // a window mask is set: no clamp box
};

Tex make_tex(int clut_x, int clut_y, int texpage) {
  Tex t;
  t.vram = g_sw.vram;
  // Texture page 0x115 gives page_x = 5 * 64 = 320, page_y = 256 and depth field 2, which is
  // 15-bit.
  t.page_x = (texpage & 0xF) * 64;
  t.page_y = (texpage & 0x10) ? 256 : 0;
  t.clut_row = g_sw.vram + static_cast<size_t>(clut_y & 0x1FF) * kVramWidth;
  t.clut_x = clut_x;
  // The window replaces the masked coordinate bits with the offset's bits. With mask 3 and offset
  // 1, and_u clears bits 3 and 4 and or_u sets bit 3, so u = 29 becomes 5 | 8 = 13.
  t.and_u = ~(g_sw.tw_mask_x * 8);
  // Offset bits outside the mask are dropped; otherwise they would force bits of u that the window
  // leaves alone.
  t.or_u = (g_sw.tw_off_x & g_sw.tw_mask_x) * 8;
  t.and_v = ~(g_sw.tw_mask_y * 8);
  t.or_v = (g_sw.tw_off_y & g_sw.tw_mask_y) * 8;
  const int depth = (texpage >> 7) & 3;
  // Depth field 3 is read as 15-bit too, which also keeps it from being taken for kBilinear, whose
  // value is 3.
  t.depth = depth >= 2 ? kDepth15 : depth;
  t.window = g_sw.tw_mask_x != 0 || g_sw.tw_mask_y != 0;
  return t;
}

// u and v are 0..255.
template <int D>
inline uint16_t fetch(const Tex& t, int u, int v) {
  // The window applies to the coordinate within the page, so it must come before the page base is
  // added.
  u = (u & t.and_u) | t.or_u;
  v = (v & t.and_v) | t.or_v;
  // Rows wrap at 512 and columns at 1024, so a page at the right edge of video memory continues at
  // column 0 of the same row.
  const uint16_t* row = t.vram + static_cast<size_t>((v + t.page_y) & 0x1FF) * kVramWidth;
  if constexpr (D == kDepth15) {
    return row[(t.page_x + u) & 0x3FF];
  } else if constexpr (D == kDepth8) {
    // Two indices share a halfword, the low byte first: u = 5 reads halfword 2 and shifts right by
    // 8.
    const int index = (row[(t.page_x + u / 2) & 0x3FF] >> ((u & 1) * 8)) & 0xFF;
    return t.clut_row[(t.clut_x + index) & 0x3FF];
  } else {
    // Four indices share a halfword, the lowest bits first: u = 6 reads halfword 1 and shifts
    // right by 8.
    const int index = (row[(t.page_x + u / 4) & 0x3FF] >> ((u & 3) * 4)) & 0xF;
    return t.clut_row[(t.clut_x + index) & 0x3FF];
  }
}

// The bilinear loop's template argument says only that it filters, so the texel's real depth has
// to be chosen here at run time.
uint16_t fetch_any(const Tex& t, int u, int v) {
  switch (t.depth) {
    case kDepth4: return fetch<kDepth4>(t, u, v);
    case kDepth8: return fetch<kDepth8>(t, u, v);
    default: return fetch<kDepth15>(t, u, v);
  }
}

// Texel centres at +0.5: each sample blends the nearest texel with its
// neighbour on the side of the sample point. Transparent texels weigh nothing.
uint16_t fetch_bilinear(const Tex& t, float u, float v) {
  const float fiu = std::floor(u), fiv = std::floor(v);
  const int iu = static_cast<int>(fiu), iv = static_cast<int>(fiv);
  // Positions within a texel are in 1/256 steps. For u = 10.75, fu is 192, the neighbour is texel
  // 11 and its weight 64 of 256; for u = 10.25 the neighbour is texel 9 with the same weight. At
  // 10.5 texel 10 counts alone.
  const int fu = static_cast<int>((u - fiu) * 256.0f), fv = static_cast<int>((v - fiv) * 256.0f);
  const int du = fu >= 128 ? 1 : -1, dv = fv >= 128 ? 1 : -1;
  const int wu = std::min(std::abs(fu - 128), 128), wv = std::min(std::abs(fv - 128), 128);
  int u0 = iu & 0xFF, u1 = (iu + du) & 0xFF, v0 = iv & 0xFF, v1 = (iv + dv) & 0xFF;
  // Without a window, samples stay inside the box the primitive put in uv_lim, so neighbouring art
  // in the page does not bleed in at the edges. With a window the texture repeats, and the box
  // would cut off the wrap.
  if (!t.window) {
    const int* lim = g_sw.uv_lim;
    u0 = std::clamp(u0, lim[0], lim[2]);
    u1 = std::clamp(u1, lim[0], lim[2]);
    v0 = std::clamp(v0, lim[1], lim[3]);
    v1 = std::clamp(v1, lim[1], lim[3]);
  }
  const uint16_t texel[4] = {fetch_any(t, u0, v0), fetch_any(t, u1, v0), fetch_any(t, u0, v1), fetch_any(t, u1, v1)};
  // The four weights always add up to 65536.
  const int weight[4] = {(256 - wu) * (256 - wv), wu * (256 - wv), (256 - wu) * wv, wu * wv};
  int sum = 0, r = 0, g = 0, b = 0, semi = 0;
  for (int i = 0; i < 4; ++i) {
    // Leaving a transparent texel out of `sum` as well as out of the channels makes the division
    // below average the visible texels only, so edges are not darkened towards black.
    if (texel[i] == 0) continue;
    sum += weight[i];
    r += ch_r(texel[i]) * weight[i];
    g += ch_g(texel[i]) * weight[i];
    b += ch_b(texel[i]) * weight[i];
    if (texel[i] & kMaskBit) semi += weight[i];
  }
  // Less than half of the full weight of 65536 is visible, so the sample counts as transparent.
  // This also guarantees a nonzero divisor below.
  if (sum <= 32767) return 0;
  // Bit 15 follows the majority of the visible weight, ties included, so put_texel can decide on
  // blending as it does for a single texel.
  return static_cast<uint16_t>(pack(r / sum, g / sum, b / sum) | (2 * semi >= sum ? kMaskBit : 0));
}

template <int D>
inline uint16_t sample(const Tex& t, float u, float v) {
  if constexpr (D == kBilinear) return fetch_bilinear(t, u, v);
  else return fetch<D>(t, static_cast<int>(u) & 0xFF, static_cast<int>(v) & 0xFF);
}

// ---- Per-primitive context and spans

struct Prim {
  Tex tex;
  uint16_t color;
  uint16_t set;  // 0x8000 when the mask bit is forced
  // Factors for the whole primitive, 16 being 1.0. Shaded textured spans ignore them and use the
  // interpolated vertex channels.
  int mod_r, mod_g, mod_b;
};

struct TriSpan {
  uint16_t* row;
  // Pixels are drawn over x0..x1, but interpolation is measured from left to right, so clipping a
  // span does not shift its colours or texels.
  int x0, x1;       // clipped
  int left, right;  // unclipped
  int cl[3], cr[3];  // Gouraud channels at the left and right ends
  float ul, ur, vl, vr;
  float fcl[3], fcr[3];  // shaded textured channels
};

using TriSpanFn = void (*)(const TriSpan&, const Prim&);

template <int B, bool Check>
void span_flat(const TriSpan& s, const Prim& p) {
  // With neither blending nor a mask check the old pixels do not matter, so the row can be filled
  // in one go.
  if constexpr (B == kBlendNone && !Check) {
    if (s.x1 > s.x0) std::fill(s.row + s.x0, s.row + s.x1, static_cast<uint16_t>(p.color | p.set));
  } else {
    for (int x = s.x0; x < s.x1; ++x) put_color<B, Check>(s.row + x, p.color, p.set);
  }
}

int clamp5(int c) { return std::clamp(c, 0, 31); }

// Four pixels at a time: every lane takes the same float steps as a lone
// pixel would (int to float, divide, multiply, truncate), so the colours are
// bit for bit those of the one-pixel loop that finishes the span.
using V4f = float __attribute__((vector_size(16)));
using V4i = int __attribute__((vector_size(16)));
using V4h = uint16_t __attribute__((vector_size(8)));

// Vector comparisons yield a mask per lane, so each conditional picks lane by lane; the result
// matches clamp5 on each lane.
inline V4i clamp5_v(V4i c) {
  c = c < 0 ? V4i{} : c;
  return c > 31 ? V4i{31, 31, 31, 31} : c;
}

template <int B, bool Check>
void span_gouraud(const TriSpan& s, const Prim& p) {
  // This cannot be zero: raster_triangle skips spans with no visible column, so right is at least
  // left + 1.
  const float den = static_cast<float>(s.right - s.left);
  const float dr = static_cast<float>(s.cr[0] - s.cl[0]), dg = static_cast<float>(s.cr[1] - s.cl[1]),
              db = static_cast<float>(s.cr[2] - s.cl[2]);
  int x = s.x0;
  const V4f vden = {den, den, den, den};
  const V4f vdr = {dr, dr, dr, dr}, vdg = {dg, dg, dg, dg}, vdb = {db, db, db, db};
  const V4i cl0 = {s.cl[0], s.cl[0], s.cl[0], s.cl[0]}, cl1 = {s.cl[1], s.cl[1], s.cl[1], s.cl[1]},
            cl2 = {s.cl[2], s.cl[2], s.cl[2], s.cl[2]};
  // Each lane holds its distance from the unclipped left end. With left = -3 and x0 = 0 the lanes
  // start at 3, 4, 5, 6.
  V4i n = V4i{0, 1, 2, 3} + (x - s.left);
  // Only whole groups of four run here: a span of 10 pixels takes two rounds and leaves two pixels
  // to the loop below.
  for (; x + 4 <= s.x1; x += 4, n += 4) {
    const V4f f = __builtin_convertvector(n, V4f) / vden;
    // The change is truncated before the start value is added, and the scalar loop must keep the
    // same order. From 10 to 5 at the halfway point, -2.5 becomes -2 and the channel 8; truncating
    // the sum 7.5 would give 7.
    const V4i r = clamp5_v(__builtin_convertvector(vdr * f, V4i) + cl0);
    const V4i g = clamp5_v(__builtin_convertvector(vdg * f, V4i) + cl1);
    const V4i b = clamp5_v(__builtin_convertvector(vdb * f, V4i) + cl2);
    const V4h c = __builtin_convertvector(r | g << 5 | b << 10, V4h);
    if constexpr (B == kBlendNone && !Check) {
      const V4h out = c | p.set;
      // A copy rather than a vector store, because s.row + x need not be aligned to eight bytes.
      __builtin_memcpy(s.row + x, &out, sizeof out);
    } else {
      // Blending and the mask check depend on each target pixel, so these go through put_color one
      // lane at a time.
      for (int i = 0; i < 4; ++i) put_color<B, Check>(s.row + x + i, c[i], p.set);
    }
  }
  for (; x < s.x1; ++x) {
    const float f = static_cast<float>(x - s.left) / den;
    const uint16_t c = pack(clamp5(static_cast<int>(dr * f) + s.cl[0]), clamp5(static_cast<int>(dg * f) + s.cl[1]),
                            clamp5(static_cast<int>(db * f) + s.cl[2]));
    put_color<B, Check>(s.row + x, c, p.set);
  }
}

template <int D, int B, bool Check, bool Mod, bool Shaded>
void span_tex(const TriSpan& s, const Prim& p) {
  const float den = static_cast<float>(std::max(s.right - s.left, 1));
  const float du = s.ur - s.ul, dv = s.vr - s.vl;
  float dc[3] = {};
  if constexpr (Shaded)
    for (int i = 0; i < 3; ++i) dc[i] = s.fcr[i] - s.fcl[i];
  for (int x = s.x0; x < s.x1; ++x) {
    const float f = static_cast<float>(x - s.left) / den;
    // The right end's coordinate is never sampled: over four pixels, u from 0 to 8 reads 0, 2, 4
    // and 6. triangle_uv_axis relies on this when it trims the far texel.
    const uint16_t texel = sample<D>(p.tex, f * du + s.ul, f * dv + s.vl);
    if (texel == 0) continue;
    uint16_t c;
    if constexpr (!Mod) {
      // Bit 15 goes from the colour only; the untouched texel is passed along for the blending
      // decision.
      c = texel & 0x7FFF;
    } else if constexpr (Shaded) {
      // Here the start value is added before truncation, unlike in span_gouraud, so the two are
      // not interchangeable bit for bit.
      c = modulate(texel, clamp5(static_cast<int>(f * dc[0] + s.fcl[0])), clamp5(static_cast<int>(f * dc[1] + s.fcl[1])),
                   clamp5(static_cast<int>(f * dc[2] + s.fcl[2])));
    } else {
      c = modulate(texel, p.mod_r, p.mod_g, p.mod_b);
    }
    put_texel<B, Check>(s.row + x, texel, c, p.set);
  }
}

// Rectangle rows. Nearest sampling steps u by one texel every `scale`
// pixels (1:1 sprites) or divides per pixel (stretched); filtering takes the
// float positions.
struct RectSpan {
  uint16_t* row;
  int x0, x1;
  // Not clipped, and possibly left of column 0; texel positions count from here.
  int xs;  // target column of the rectangle's first pixel
  int scale;
  // u is the starting coordinate for both kinds of loop; du and dw matter only to the stretched
  // one, where dw is a divisor and must be positive.
  int u, du, dw;  // stretched: u0, u1 - u0, destination width
  int v;          // nearest v of the row
  float vf;       // filtered v of the row
};

using RectSpanFn = void (*)(const RectSpan&, const Prim&);

template <int D, int B, bool Check, bool Mod, bool Stretched>
void span_rect(const RectSpan& s, const Prim& p) {
  int ui = 0, sub = 0;
  if constexpr (!Stretched) {
    // Skips the texels and part-texels hidden by the left clip. With xs = -5, scale 2 and x0 = 0,
    // five pixels are gone, so ui = 2 and sub = 1.
    ui = (s.x0 - s.xs) / s.scale;
    sub = (s.x0 - s.xs) % s.scale;
  }
  for (int x = s.x0; x < s.x1; ++x) {
    const int i = x - s.xs;
    uint16_t texel;
    if constexpr (Stretched) {
      if constexpr (D == kBilinear) {
        const float u = static_cast<float>(s.u) +
                        static_cast<float>(s.du) * static_cast<float>(i) / static_cast<float>(s.dw);
        texel = fetch_bilinear(p.tex, u, s.vf);
      } else {
        // The product is 64-bit so that a large offset times a large range cannot overflow. With
        // du = 16 and dw = 21, the last pixel, i = 20, reads texel 320 / 21 = 15, inside the
        // range.
        const int u = static_cast<int>(s.u + (static_cast<int64_t>(i) * s.du) / s.dw);
        texel = fetch<D>(p.tex, u & 0xFF, s.v);
      }
    } else {
      if constexpr (D == kBilinear)
        texel = fetch_bilinear(p.tex, static_cast<float>(s.u) + static_cast<float>(i) / static_cast<float>(s.scale),
                               s.vf);
      else
        texel = fetch<D>(p.tex, (s.u + ui) & 0xFF, s.v);
      // The step must come before the transparency test below; if a transparent texel skipped it,
      // the rest of the row would be read from the wrong column.
      if (++sub == s.scale) {
        sub = 0;
        ++ui;
      }
    }
    if (texel == 0) continue;
    const uint16_t c = Mod ? modulate(texel, p.mod_r, p.mod_g, p.mod_b) : static_cast<uint16_t>(texel & 0x7FFF);
    put_texel<B, Check>(s.row + x, texel, c, p.set);
  }
}

// ---- Choice of the inner loop

int blend_of_state() { return g_sw.semi_trans_enabled ? g_sw.semi_trans_mode : kBlendNone; }

// Looks up F's function for a run-time blend mode and mask check. The index is not range-checked:
// blend must be 0..4, so semi_trans_mode has to stay within 0..3.
template <template <int, bool> class F>
auto pick_color(int blend, bool check) {
  using Fn = decltype(F<0, false>::fn);
  static constexpr Fn table[5][2] = {{F<0, false>::fn, F<0, true>::fn}, {F<1, false>::fn, F<1, true>::fn},
                                     {F<2, false>::fn, F<2, true>::fn}, {F<3, false>::fn, F<3, true>::fn},
                                     {F<4, false>::fn, F<4, true>::fn}};
  return table[blend][check];
}

template <int B, bool K>
struct FlatSpan {
  static constexpr TriSpanFn fn = span_flat<B, K>;
};
template <int B, bool K>
struct GouraudSpan {
  static constexpr TriSpanFn fn = span_gouraud<B, K>;
};
// Wraps put_color in the shape pick_color expects, so lines follow the same pixel rule as flat
// spans.
template <int B, bool K>
struct ColorPut {
  static void put(uint16_t* d, uint16_t c, uint16_t set) { put_color<B, K>(d, c, set); }
  static constexpr void (*fn)(uint16_t*, uint16_t, uint16_t) = put;
};

// Textured loops: [depth][blend][check][modulated].
template <typename Fn, template <int, int, bool, bool> class F, int D, int B>
constexpr void fill_tex_row(Fn (&row)[2][2]) {
  // The mask check is the first index and modulation the second; every lookup must use the same
  // order, since both are plain bools and a swap would still compile.
  row[0][0] = F<D, B, false, false>::fn;
  row[0][1] = F<D, B, false, true>::fn;
  row[1][0] = F<D, B, true, false>::fn;
  row[1][1] = F<D, B, true, true>::fn;
}

template <typename Fn, template <int, int, bool, bool> class F, int D>
constexpr void fill_tex_depth(Fn (&t)[5][2][2]) {
  fill_tex_row<Fn, F, D, 0>(t[0]);
  fill_tex_row<Fn, F, D, 1>(t[1]);
  fill_tex_row<Fn, F, D, 2>(t[2]);
  fill_tex_row<Fn, F, D, 3>(t[3]);
  fill_tex_row<Fn, F, D, 4>(t[4]);
}

template <typename Fn, template <int, int, bool, bool> class F>
struct TexTable {
  // The first index is what sampling_of returns: the three texel depths, then kBilinear. Each
  // table therefore holds 4 * 5 * 2 * 2 = 80 loops.
  Fn fn[4][5][2][2];
  constexpr TexTable() : fn{} {
    fill_tex_depth<Fn, F, 0>(fn[0]);
    fill_tex_depth<Fn, F, 1>(fn[1]);
    fill_tex_depth<Fn, F, 2>(fn[2]);
    fill_tex_depth<Fn, F, 3>(fn[3]);
  }
};

template <int D, int B, bool K, bool M>
struct TexSpan {
  static constexpr TriSpanFn fn = span_tex<D, B, K, M, false>;
};
template <int D, int B, bool K, bool M>
struct ShadedTexSpan {
  static constexpr TriSpanFn fn = span_tex<D, B, K, M, true>;
};
template <int D, int B, bool K, bool M>
struct SpriteSpan {
  static constexpr RectSpanFn fn = span_rect<D, B, K, M, false>;
};
template <int D, int B, bool K, bool M>
struct StretchSpan {
  static constexpr RectSpanFn fn = span_rect<D, B, K, M, true>;
};

// Built at compile time, so a draw call costs only one lookup and then one indirect call per row.
constexpr TexTable<TriSpanFn, TexSpan> kTexSpans;
constexpr TexTable<TriSpanFn, ShadedTexSpan> kShadedTexSpans;
constexpr TexTable<RectSpanFn, SpriteSpan> kSpriteSpans;
constexpr TexTable<RectSpanFn, StretchSpan> kStretchSpans;

// Filtering replaces the depth as table index; the real depth stays in Tex for fetch_any.
int sampling_of(const Tex& t) { return g_sw.texture_filter ? kBilinear : t.depth; }

// Copies the mask and modulation state at the time of the call. Textured callers must fill in
// `tex` themselves afterwards.
Prim make_prim(uint16_t color) {
  Prim p{};
  p.color = color;
  p.set = g_sw.mask_set_bit ? kMaskBit : 0;
  p.mod_r = g_sw.mod_r;
  p.mod_g = g_sw.mod_g;
  p.mod_b = g_sw.mod_b;
  return p;
}

// ---- Triangles

struct Vtx {
  int x, y;
  int u, v;
  // For Gouraud triangles these are colours; for shaded textured ones they are modulation factors,
  // 16 being 1.0.
  int c[3];  // 5-bit channels
};

enum class TriKind { kFlat, kGouraud, kTextured, kShadedTextured };

// Only the difference is truncated, so rounding goes towards a and swapping a and b can change the
// result by one.
int lerp_i(int a, int b, float t) { return static_cast<int>(static_cast<float>(b - a) * t) + a; }
float lerp_f(int a, int b, float t) { return static_cast<float>(b - a) * t + static_cast<float>(a); }

// Rows yt..yb-1 (the bottom row is never drawn); each span runs from the
// smaller edge x inclusive to the larger exclusive.
template <TriKind Kind>
void raster_triangle(const SwTarget& t, Vtx a, Vtx b, Vtx c, TriSpanFn fn, const Prim& p) {
  // Three conditional swaps sort the vertices by y. They are copies, so the caller's order, on
  // which the sign of the area depends, is not disturbed.
  if (b.y < a.y) std::swap(a, b);
  if (c.y < b.y) std::swap(b, c);
  if (b.y < a.y) std::swap(a, b);
  const Vtx& top = a;
  const Vtx& mid = b;
  const Vtx& bot = c;
  // A triangle without height has no rows, and long_den would be zero.
  if (bot.y - top.y == 0) return;
  const int y_first = std::max({top.y, t.clip_y1, 0});
  const int y_end = std::min({bot.y, t.clip_y2 + 1, t.height});
  const float long_den = static_cast<float>(bot.y - top.y);
  for (int y = y_first; y < y_end; ++y) {
    const int n = y - top.y;
    const float tl = static_cast<float>(n) / long_den;
    float ts;
    const Vtx* s0;
    const Vtx* s1;
    int xs;
    // Neither divisor can be zero: y < mid.y implies that mid lies below top, and otherwise y >=
    // mid.y with y < bot.y implies that bot lies below mid. Flat tops and flat bottoms need no
    // case of their own.
    if (y < mid.y) {
      ts = static_cast<float>(n) / static_cast<float>(mid.y - top.y);
      s0 = &top;
      s1 = &mid;
      xs = lerp_i(top.x, mid.x, ts);
    } else {
      ts = static_cast<float>(y - mid.y) / static_cast<float>(bot.y - mid.y);
      s0 = &mid;
      s1 = &bot;
      xs = static_cast<int>(ts * static_cast<float>(bot.x - mid.x)) + mid.x;
    }
    // The long edge from top to bottom bounds every row, the short edges the other side. For
    // (0,0), (8,4), (0,8), row 2 has xl = 0 and xs = 4 and draws columns 0..3.
    const int xl = lerp_i(top.x, bot.x, tl);
    TriSpan s;
    // Decides which edge supplies the left end; the colour and texture ends below must be swapped
    // by the same flag.
    const bool long_left = xl < xs;
    s.left = long_left ? xl : xs;
    s.right = long_left ? xs : xl;
    const Cols cols = clip_cols(t, s.left, s.right);
    // Also drops rows where both edges meet at one x, which is what lets span_gouraud divide by
    // the width.
    if (cols.x0 >= cols.x1) continue;
    s.x0 = cols.x0;
    s.x1 = cols.x1;
    s.row = t.pixels + static_cast<size_t>(y) * t.width;
    if constexpr (Kind == TriKind::kGouraud) {
      for (int i = 0; i < 3; ++i) {
        const int cl = lerp_i(top.c[i], bot.c[i], tl);
        const int cs = lerp_i(s0->c[i], s1->c[i], ts);
        s.cl[i] = long_left ? cl : cs;
        s.cr[i] = long_left ? cs : cl;
      }
    }
    if constexpr (Kind == TriKind::kTextured || Kind == TriKind::kShadedTextured) {
      const float ul = lerp_f(top.u, bot.u, tl), us = lerp_f(s0->u, s1->u, ts);
      const float vl = lerp_f(top.v, bot.v, tl), vs = lerp_f(s0->v, s1->v, ts);
      s.ul = long_left ? ul : us;
      s.ur = long_left ? us : ul;
      s.vl = long_left ? vl : vs;
      s.vr = long_left ? vs : vl;
    }
    if constexpr (Kind == TriKind::kShadedTextured) {
      for (int i = 0; i < 3; ++i) {
        const float cl = lerp_f(top.c[i], bot.c[i], tl), cs = lerp_f(s0->c[i], s1->c[i], ts);
        s.fcl[i] = long_left ? cl : cs;
        s.fcr[i] = long_left ? cs : cl;
      }
    }
    fn(s, p);
  }
}

// Only the position scales. The replica pass then walks its edges anew at the higher resolution
// instead of enlarging the native spans, and texture coordinates stay native.
Vtx scaled(Vtx v, int s) {
  v.x *= s;
  v.y *= s;
  return v;
}

// Runs the VRAM pass and, with a replica surface, the scaled pass.
Vtx wide_vtx(Vtx v, const Stretch& st) {
  // The stretch comes first because its centre is a native VRAM x; wide_x then turns the result
  // into a surface column.
  if (st.on) v.x = stretch_x(st, v.x);
  v.x = wide_x(v.x);
  v.y *= g_sw.scale;
  return v;
}

// Runs the VRAM pass, with a replica surface the scaled pass, and with a
// wide target the wide pass.
template <TriKind Kind>
void triangle_passes(const Vtx& a, const Vtx& b, const Vtx& c, TriSpanFn fn, const Prim& p) {
  raster_triangle<Kind>(vram_target(), a, b, c, fn, p);
  if (g_sw.hr) {
    const int s = g_sw.scale;
    raster_triangle<Kind>(hr_target(), scaled(a, s), scaled(b, s), scaled(c, s), fn, p);
  }
  if (g_sw_wide.cur != nullptr) {
    // Asked once per primitive, so that all three vertices move by the same rule.
    const Stretch st = backdrop_stretch();
    raster_triangle<Kind>(wide_target(), wide_vtx(a, st), wide_vtx(b, st), wide_vtx(c, st), fn, p);
  }
}

void channels5(uint16_t c, int out[3]) {
  out[0] = ch_r(c);
  out[1] = ch_g(c);
  out[2] = ch_b(c);
}

// Keeps the bilinear filter inside the texels an axis really covers: an axis
// whose range lies within one 256 block keeps it, otherwise the whole block.
void set_uv_axis(int axis, int lo, int hi) {
  // lo and hi are inclusive, and axis 0 is u, 1 is v. A range 256..271 lies in one block and gives
  // 0..15; 250..265 crosses a boundary and wraps, so no narrower box would hold it.
  if ((lo >> 8) == (hi >> 8)) {
    g_sw.uv_lim[axis] = lo & 0xFF;
    g_sw.uv_lim[axis + 2] = hi & 0xFF;
  } else {
    g_sw.uv_lim[axis] = 0;
    g_sw.uv_lim[axis + 2] = 255;
  }
}

// A triangle's texels run up to, not including, its far edge along a
// gradient: trim that end when exactly one screen direction carries it.
void triangle_uv_axis(int axis, const Vtx* v, int64_t area, int t0, int t1, int t2) {
  int lo = std::min({t0, t1, t2}), hi = std::max({t0, t1, t2});
  // The gradients along x and y, each multiplied by twice the signed area; only their signs and
  // whether they are zero matter, so nothing is divided. 64-bit products keep them exact.
  const int64_t gx = int64_t{t0} * (v[1].y - v[2].y) + int64_t{t1} * (v[2].y - v[0].y) + int64_t{t2} * (v[0].y - v[1].y);
  const int64_t gy = int64_t{t0} * (v[2].x - v[1].x) + int64_t{t1} * (v[0].x - v[2].x) + int64_t{t2} * (v[1].x - v[0].x);
  if ((gx != 0) != (gy != 0)) {
    // Multiplying by the area's sign undoes the winding, so g > 0 means the coordinate grows to
    // the right or downwards.
    const int64_t g = (gx != 0 ? gx : gy) * (area > 0 ? 1 : -1);
    // With u rising from 0 to 16 the samples stop at 15, so hi drops to 15. Falling from 16 to 0
    // they never reach 0, so lo rises to 1. A coordinate constant over the triangle keeps its
    // single texel.
    if (g > 0 && lo < hi) --hi;
    if (g < 0 && lo < hi) ++lo;
  }
  set_uv_axis(axis, lo, hi);
}

void textured_triangle(Vtx* v, const Prim& p, int raw, bool shaded) {
  // Twice the signed area. Triangles of zero area stop here and draw nothing in any pass.
  const int64_t area = int64_t{v[1].x - v[0].x} * (v[2].y - v[0].y) - int64_t{v[2].x - v[0].x} * (v[1].y - v[0].y);
  if (area == 0) return;
  // The box is shared state in g_sw, so it must be set before the passes run; nearest sampling
  // does not read it.
  if (g_sw.texture_filter) {
    triangle_uv_axis(0, v, area, v[0].u, v[1].u, v[2].u);
    triangle_uv_axis(1, v, area, v[0].v, v[1].v, v[2].v);
  }
  const bool check = g_sw.mask_check_bit != 0;
  const bool mod = !raw;
  const int d = sampling_of(p.tex), b = blend_of_state();
  const TriSpanFn fn = shaded ? kShadedTexSpans.fn[d][b][check][mod] : kTexSpans.fn[d][b][check][mod];
  if (shaded)
    triangle_passes<TriKind::kShadedTextured>(v[0], v[1], v[2], fn, p);
  else
    triangle_passes<TriKind::kTextured>(v[0], v[1], v[2], fn, p);
}

// ---- Rectangles

void raster_flat_rect(const SwTarget& t, int x, int y, int w, int h, TriSpanFn fn, const Prim& p) {
  if (h <= 0) return;
  const Cols cols = clip_cols(t, x, x + w);
  if (cols.x0 >= cols.x1) return;
  // Only the row and the clipped range are filled in, so fn must be a flat span; a Gouraud span
  // would divide by a zero width.
  TriSpan s{};
  s.x0 = cols.x0;
  s.x1 = cols.x1;
  const int y_end = std::min({y + h, t.clip_y2 + 1, t.height});
  for (int row = std::max({y, t.clip_y1, 0}); row < y_end; ++row) {
    s.row = t.pixels + static_cast<size_t>(row) * t.width;
    fn(s, p);
  }
}

// Sprite pass: target pixel (x + i, y + j) takes texel (u + i / scale,
// v + j / scale).
void raster_sprite(const SwTarget& t, int x, int y, int w, int h, int u, int v, RectSpanFn fn, const Prim& p) {
  const Cols cols = clip_cols(t, x, x + w);
  if (cols.x0 >= cols.x1) return;
  RectSpan s{};
  s.x0 = cols.x0;
  s.x1 = cols.x1;
  s.xs = x;
  s.scale = t.scale;
  s.u = u;
  const int y_end = std::min({y + h, t.clip_y2 + 1, t.height});
  for (int row = std::max({y, t.clip_y1, 0}); row < y_end; ++row) {
    const int j = row - y;
    s.row = t.pixels + static_cast<size_t>(row) * t.width;
    // The nearest row advances once every t.scale target rows: at scale 2, j = 5 reads v + 2,
    // while the filtered position below is v + 2.5.
    s.v = (v + j / t.scale) & 0xFF;
    s.vf = static_cast<float>(v) + static_cast<float>(j) / static_cast<float>(t.scale);
    fn(s, p);
  }
}

// dw and dh are divisors, so callers must pass positive sizes. u1 or v1 may be less than its
// start, which mirrors the texture.
void raster_textured_rect_scaled(const SwTarget& t, int dx, int dy, int dw, int dh, int u0, int v0, int u1, int v1,
                                 RectSpanFn fn, const Prim& p) {
  const Cols cols = clip_cols(t, dx, dx + dw);
  if (cols.x0 >= cols.x1) return;
  RectSpan s{};
  s.x0 = cols.x0;
  s.x1 = cols.x1;
  s.xs = dx;
  // The stretched loop finds its texels from dw alone, so the target's scale plays no part here.
  s.scale = 1;
  s.u = u0;
  s.du = u1 - u0;
  s.dw = dw;
  const int y_end = std::min({dy + dh, t.clip_y2 + 1, t.height});
  for (int row = std::max({dy, t.clip_y1, 0}); row < y_end; ++row) {
    const int j = row - dy;
    s.row = t.pixels + static_cast<size_t>(row) * t.width;
    s.v = static_cast<int>(v0 + (static_cast<int64_t>(j) * (v1 - v0)) / dh) & 0xFF;
    s.vf = static_cast<float>(v0) + static_cast<float>(v1 - v0) * static_cast<float>(j) / static_cast<float>(dh);
    fn(s, p);
  }
}

// Reads blending, mask and raw-texture state from g_sw, so that state must be final before the
// call.
RectSpanFn pick_rect(const TexTable<RectSpanFn, SpriteSpan>& table, const Tex& tex) {
  return table.fn[sampling_of(tex)][blend_of_state()][g_sw.mask_check_bit != 0][!g_sw.raw_texture];
}

RectSpanFn pick_stretch(const Tex& tex) {
  return kStretchSpans.fn[sampling_of(tex)][blend_of_state()][g_sw.mask_check_bit != 0][!g_sw.raw_texture];
}

// ---- Lines

using PutFn = void (*)(uint16_t*, uint16_t, uint16_t);

PutFn pick_put() { return pick_color<ColorPut>(blend_of_state(), g_sw.mask_check_bit != 0); }

// The s x s block of a native point at target column x, row y.
void plot_block(const SwTarget& t, int x, int y, uint16_t c, PutFn put, uint16_t set) {
  const int s = t.scale;
  // The columns are clipped once for the block, but each row is tested on its own, so a block
  // straddling the clip is drawn in part.
  const Cols cols = clip_cols(t, x, x + s);
  for (int r = y; r < y + s; ++r) {
    if (!row_visible(t, r)) continue;
    uint16_t* row = t.pixels + static_cast<size_t>(r) * t.width;
    for (int col = cols.x0; col < cols.x1; ++col) put(row + col, c, set);
  }
}

// A native point: one pixel in `vram`, an s x s block in the replica and the
// wide surface.
void plot(int x, int y, uint16_t c, PutFn put, uint16_t set) {
  const SwTarget t = vram_target();
  if (x >= t.clip_x1 && x <= t.clip_x2 && row_visible(t, y) && x >= 0 && x < t.width)
    put(t.pixels + static_cast<size_t>(y) * t.width + x, c, set);
  // The high-resolution passes clip for themselves, since a point outside the drawing area's
  // columns can still be visible in the wide margins.
  if (g_sw.hr) plot_block(hr_target(), x * g_sw.scale, y * g_sw.scale, c, put, set);
  // Points take the margin shift but no backdrop stretch.
  if (g_sw_wide.cur != nullptr) plot_block(wide_target(), wide_x(x), y * g_sw.scale, c, put, set);
}

template <typename ColorAt>
void raster_line(int x0, int y0, int x1, int y1, ColorAt color_at) {
  const PutFn put = pick_put();
  const uint16_t set = g_sw.mask_set_bit ? kMaskBit : 0;
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // dy is kept negative, so the error term is the sum of both. For (0,0) to (4,2) the loop plots
  // (0,0), (1,1), (2,1), (3,2), (4,2).
  int err = dx + dy;
  int x = x0, y = y0;
  for (int k = 0;; ++k) {
    plot(x, y, color_at(k), put, set);
    // Tested after plotting, so both end points are drawn and a line of zero length still gives
    // one pixel.
    if (x == x1 && y == y1) break;
    // Both step tests use this value, taken before err changes; recomputing it after the x step
    // would bend the line.
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
      // Skips the y step when only x moves. If the x test failed, the y step always follows, so
      // every round moves at least one axis.
      if (e2 > dx) continue;
    }
    y += sy;
    err += dx;
  }
}

}  // namespace

// ---- Slot operations

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  const Prim p = make_prim(color);
  const TriSpanFn fn = pick_color<FlatSpan>(blend_of_state(), g_sw.mask_check_bit != 0);
  triangle_passes<TriKind::kFlat>(Vtx{x0, y0, 0, 0, {}}, Vtx{x1, y1, 0, 0, {}}, Vtx{x2, y2, 0, 0, {}}, fn, p);
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  // The fixed colour is unused; each pixel's colour comes from the vertex channels.
  const Prim p = make_prim(0);
  Vtx v[3] = {{x0, y0, 0, 0, {}}, {x1, y1, 0, 0, {}}, {x2, y2, 0, 0, {}}};
  channels5(c0, v[0].c);
  channels5(c1, v[1].c);
  channels5(c2, v[2].c);
  const TriSpanFn fn = pick_color<GouraudSpan>(blend_of_state(), g_sw.mask_check_bit != 0);
  triangle_passes<TriKind::kGouraud>(v[0], v[1], v[2], fn, p);
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int texpage) {
  Prim p = make_prim(0);
  p.tex = make_tex(clut_x, clut_y, texpage);
  Vtx v[3] = {{x0, y0, u0, v0, {}}, {x1, y1, u1, v1, {}}, {x2, y2, u2, v2, {}}};
  // Raw mode and the modulation factors come from g_sw here, whereas the shaded variant takes both
  // from its arguments.
  textured_triangle(v, p, g_sw.raw_texture, false);
}

// Vertex colours arrive as command bytes: 0x80 is 1.0, so the 5-bit channel
// is the byte's top five bits.
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                      int clut_y, int texpage, int raw) {
  Prim p = make_prim(0);
  p.tex = make_tex(clut_x, clut_y, texpage);
  Vtx v[3] = {{x0, y0, u0, v0, {}}, {x1, y1, u1, v1, {}}, {x2, y2, u2, v2, {}}};
  const uint32_t colors[3] = {c0, c1, c2};
  for (int i = 0; i < 3; ++i) {
    // Red is in the lowest byte. 0xFF8040 gives red 8, green 16 and blue 31, that is half, full
    // and nearly double brightness.
    v[i].c[0] = static_cast<int>((colors[i] >> 3) & 31);
    v[i].c[1] = static_cast<int>((colors[i] >> 11) & 31);
    v[i].c[2] = static_cast<int>((colors[i] >> 19) & 31);
  }
  textured_triangle(v, p, raw, true);
}

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t color) {
  const Prim p = make_prim(color);
  const TriSpanFn fn = pick_color<FlatSpan>(blend_of_state(), g_sw.mask_check_bit != 0);
  raster_flat_rect(vram_target(), x, y, w, h, fn, p);
  const int s = g_sw.scale;
  if (g_sw.hr) raster_flat_rect(hr_target(), x * s, y * s, w * s, h * s, fn, p);
  if (g_sw_wide.cur == nullptr) return;
  const SwTarget t = wide_target();
  const int base = g_sw_wide.cur_base;
  // With base 0 and an inner width of 320, x = 0 and w = 320 counts as a clear, while x = 8 and w
  // = 312 does not.
  const int inner = g_sw_wide.w - 2 * g_sw_wide.off;
  // A rectangle over the whole 4:3 width is a screen clear: it clears the
  // margins too.
  if (x <= base && inner > 0 && x + w - base >= inner) {
    // The whole surface width is filled, but the rows still follow the rectangle and the drawing
    // area.
    raster_flat_rect(t, 0, y * s, t.width, h * s, fn, p);
    return;
  }
  const Stretch st = backdrop_stretch();
  if (st.on) {
    // Both edges are stretched and the width taken from their difference, so adjacent rectangles
    // stay joined; stretching w alone would round apart from the neighbour's edge.
    const int l = stretch_x(st, x), r = stretch_x(st, x + w);
    raster_flat_rect(t, wide_x(l), y * s, (r - l) * s, h * s, fn, p);
  } else {
    raster_flat_rect(t, wide_x(x), y * s, w * s, h * s, fn, p);
  }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage) {
  if (w <= 0 || h <= 0) return;
  Prim p = make_prim(0);
  p.tex = make_tex(clut_x, clut_y, texpage);
  if (g_sw.texture_filter) {
    // The last texel used is u + w - 1, so a 16-wide sprite at u = 240 keeps the box 240..255,
    // while one at 248 crosses 256 and gets the whole block.
    set_uv_axis(0, u, u + w - 1);
    set_uv_axis(1, v, v + h - 1);
  }
  const RectSpanFn fn = pick_rect(kSpriteSpans, p.tex);
  raster_sprite(vram_target(), x, y, w, h, u, v, fn, p);
  const int s = g_sw.scale;
  if (g_sw.hr) raster_sprite(hr_target(), x * s, y * s, w * s, h * s, u, v, fn, p);
  if (g_sw_wide.cur == nullptr) return;
  const Stretch st = backdrop_stretch();
  if (!st.on) {
    raster_sprite(wide_target(), wide_x(x), y * s, w * s, h * s, u, v, fn, p);
    return;
  }
  const int l = stretch_x(st, x), r = stretch_x(st, x + w);
  // A small stretch factor can round a narrow sprite to no width at all, and the scaled rasteriser
  // divides by it.
  if ((r - l) * s > 0 && h * s > 0) {
    // The same texels are spread over the new width, so the filter box set above still fits.
    raster_textured_rect_scaled(wide_target(), wide_x(l), y * s, (r - l) * s, h * s, u, v, u + w, v + h,
                                pick_stretch(p.tex), p);
  }
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                  int texpage) {
  if (w <= 0 || h <= 0) return;
  Prim p = make_prim(0);
  p.tex = make_tex(clut_x, clut_y, texpage);
  if (g_sw.texture_filter) {
    const int src[2][2] = {{u0, u1}, {v0, v1}};
    for (int axis = 0; axis < 2; ++axis) {
      const int a = src[axis][0], b = src[axis][1];
      int lo = std::min(a, b), hi = std::max(a, b);
      // The second coordinate is exclusive. 0 to 16 reads 0..15, the mirrored 16 to 0 reads 16
      // down to 1, and equal ends keep their one texel.
      if (b - a >= 1)
        --hi;
      else if (b < a)
        ++lo;
      set_uv_axis(axis, lo, hi);
    }
  }
  const RectSpanFn fn = pick_stretch(p.tex);
  raster_textured_rect_scaled(vram_target(), x, y, w, h, u0, v0, u1, v1, fn, p);
  const int s = g_sw.scale;
  if (g_sw.hr) raster_textured_rect_scaled(hr_target(), x * s, y * s, w * s, h * s, u0, v0, u1, v1, fn, p);
  if (g_sw_wide.cur == nullptr) return;
  const Stretch st = backdrop_stretch();
  // Without a stretch the edges stay as given, and the same scaled path serves both cases.
  int l = x, r = x + w;
  if (st.on) {
    l = stretch_x(st, x);
    r = stretch_x(st, x + w);
  }
  if ((r - l) * s > 0 && h * s > 0) {
    raster_textured_rect_scaled(wide_target(), wide_x(l), y * s, (r - l) * s, h * s, u0, v0, u1, v1, fn, p);
  }
}

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  raster_line(x0, y0, x1, y1, [color](int) { return color; });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  // Equals the index k of the last point, so the final pixel gets exactly c1. The floor of 1
  // avoids dividing by zero for a single point.
  const int steps = std::max(std::abs(x1 - x0), std::max(std::abs(y1 - y0), 1));
  int a[3], b[3];
  channels5(c0, a);
  channels5(c1, b);
  raster_line(x0, y0, x1, y1, [&](int k) {
    // k runs from 0 to steps, so every channel stays between its two end values and fits pack.
    // From 0 to 31 in four steps, k = 2 gives 62 / 4 = 15.
    return pack(a[0] + (k * (b[0] - a[0])) / steps, a[1] + (k * (b[1] - a[1])) / steps,
                a[2] + (k * (b[2] - a[2])) / steps);
  });
}

void sw_wide_emit_tile(int top_y, int x, int y, int u, int v, int clut_x, int clut_y, int texpage, uint32_t color,
                       int semi_enabled, int semi_mode, int raw) {
  // Draws only into the wide surface; `vram` and the replica are left untouched.
  if (g_sw_wide.cur == nullptr) return;
  // The modulation, raw and blending settings are written to the shared g_sw and remain after the
  // call, so a later primitive that needs other values must set them again.
  g_sw.mod_r = static_cast<uint8_t>((color >> 3) & 31);
  g_sw.mod_g = static_cast<uint8_t>((color >> 11) & 31);
  g_sw.mod_b = static_cast<uint8_t>((color >> 19) & 31);
  g_sw.raw_texture = raw != 0;
  g_sw.semi_trans_enabled = semi_enabled != 0;
  // The mask keeps the mode within 0..3, the range the loop tables accept.
  g_sw.semi_trans_mode = semi_mode & 3;
  constexpr int kTile = 16;
  constexpr int kDisplayRows = 240;
  if (g_sw.texture_filter) {
    set_uv_axis(0, u, u + kTile - 1);
    set_uv_axis(1, v, v + kTile - 1);
  }
  Prim p = make_prim(0);
  p.tex = make_tex(clut_x, clut_y, texpage);
  // The tile is cut at the display window, not at the drawing area.
  const int s = g_sw.scale;
  // A local copy, so changing its rows below does not alter the drawing area in g_sw.
  SwTarget t = wide_target();
  t.clip_y1 = std::max(top_y * s, 0);
  // The exclusive end is limited to the surface first and then made inclusive: top_y = 0 at scale
  // 2 gives rows 0..479.
  t.clip_y2 = std::min((top_y + kDisplayRows) * s, t.height) - 1;
  // pick_rect has to run after the g_sw writes above, as it reads them. The tile is shifted by
  // wide_x but never stretched.
  raster_sprite(t, wide_x(x), y * s, kTile * s, kTile * s, u, v, pick_rect(kSpriteSpans, p.tex), p);
}
