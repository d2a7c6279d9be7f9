/*
 * Draws small shapes with the software renderer into a 1024 x 512 array of 16-bit pixels and
 * checks single pixels against values worked out by hand. SetUp hands a zeroed array to the
 * renderer, so a test can plant texels and palettes in it directly and read the drawn pixels back
 * from the same memory. Drawing state such as the draw area, blend mode and mask bits lives in the
 * renderer and lasts from call to call, so a setter must come before the draw it is meant for. The
 * later tests raise the internal scale and compare the scaled readout with the native one
 * enlarged.
 */
#include "gpu/gpu_sw_renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu_sw_internal.h"

namespace {

// The low bits count in steps of 64 columns, so 8 gives x 512. That keeps planted texels clear of
// the shapes, which are drawn at small x.
constexpr int kTexPage15 = 8 | (2 << 7);  // x 512, y 0, 15-bit texels
constexpr int kTexPage8 = 8 | (1 << 7);
constexpr int kTexPage4 = 8;
constexpr int kClutY = 480;

// Tests leave changed state behind and TearDown puts back the scale alone, so they lean on
// sw_renderer_init for the rest. With the mask bits still set from the mask test, for instance,
// the Gouraud test would read 0x9234 where it expects 0x1234.
class SwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_.assign(1024 * 512, 0);
    // The scale survives sw_renderer_init, so it has to be set explicitly here.
    sw_renderer_set_scale(1);
    sw_renderer_init(vram_.data());
  }
  void TearDown() override { sw_renderer_set_scale(1); }

  // Gives a reference into the array without a range check. Writing through it bypasses the
  // renderer, so at a scale above 1 the separate scaled picture does not see the change; use
  // sw_vram_write or a drawing call where that matters.
  uint16_t& px(int x, int y) { return vram_[static_cast<size_t>(y) * 1024 + x]; }
  void texel15(int u, int v, uint16_t value) { px(512 + u, v) = value; }
  // Readout of the native picture and of the scaled one, for comparison.
  std::vector<uint32_t> native(int x, int y, int w, int h) {
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    sw_render_display(out.data(), w * 4, x, y, w, h);
    return out;
  }
  // The area is given in native pixels, while the buffer and its pitch grow by the scale: 8 x 8 at
  // scale 2 yields 16 x 16 values.
  std::vector<uint32_t> hires(int x, int y, int w, int h) {
    const int s = sw_renderer_scale();
    std::vector<uint32_t> out(static_cast<size_t>(w) * s * h * s);
    sw_render_display_hires(out.data(), w * s * 4, x, y, w, h);
    return out;
  }
  // Each native pixel repeated as an s x s block.
  static std::vector<uint32_t> upscale(const std::vector<uint32_t>& in, int w, int h, int s) {
    std::vector<uint32_t> out(static_cast<size_t>(w) * s * h * s);
    // Integer division picks the source pixel. With w 4 and s 2, output (5, 3) reads in[1 * 4 +
    // 2], which is native pixel (2, 1).
    for (int y = 0; y < h * s; ++y)
      for (int x = 0; x < w * s; ++x) out[static_cast<size_t>(y) * w * s + x] = in[(y / s) * w + x / s];
    return out;
  }

  std::vector<uint16_t> vram_;
};

// A case with drawn false says that the pixel does not hold the colour under test, not that it is
// zero.
struct PixelCase {
  int x, y;
  bool drawn;
};

TEST_F(SwTest, TriangleDrawsTopRowAndLeftEndsButNotBottomRowOrRightEnds) {
  // The slanted edge moves left by one pixel per row: row 10 covers x 10 to 13, row 11 covers 10
  // to 12, and row 13 is left with x 10 alone.
  sw_draw_flat_triangle(10, 10, 14, 10, 10, 14, 0x001F);
  const PixelCase cases[] = {
      {10, 10, true},  {13, 10, true},  {14, 10, false},  // top row, right end excluded
      {10, 11, true},  {12, 11, true},  {13, 11, false},  //
      {10, 13, true},  {11, 13, false},                   // last drawn row
      {10, 14, false},                                    // bottom vertex row
      {9, 10, false},  {10, 9, false},
  };
  for (const PixelCase& c : cases) EXPECT_EQ(px(c.x, c.y) == 0x001F, c.drawn) << c.x << "," << c.y;
}

TEST_F(SwTest, DegenerateTrianglesDrawNothing) {
  sw_draw_flat_triangle(0, 5, 10, 5, 20, 5, 0x7FFF);  // one row
  // Zero texels are transparent, so without these two a wrongly drawn triangle could pass
  // unnoticed.
  texel15(0, 0, 0x7FFF);
  texel15(1, 1, 0x7FFF);
  sw_draw_textured_triangle(0, 0, 0, 0, 10, 10, 1, 1, 20, 20, 2, 2, 0, 0, kTexPage15);  // collinear
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(px(x, y), 0) << x << "," << y;
}

TEST_F(SwTest, RectangleCoversItsSizeAndClipsWithoutWrapping) {
  sw_draw_flat_rect(10, 10, 3, 2, 0x03E0);
  sw_draw_flat_rect(100, 100, 1, 1, 0x03E0);
  // Two rows and two columns fall off the top left, leaving x and y 0 to 1. If coordinates
  // wrapped, the lost part would show up at (1022, 510).
  sw_draw_flat_rect(-2, -2, 4, 4, 0x03E0);
  const PixelCase cases[] = {
      {10, 10, true},   {12, 11, true},    {13, 10, false}, {10, 12, false}, {9, 10, false},
      {100, 100, true}, {101, 100, false}, {100, 101, false},
      {0, 0, true},     {1, 1, true},      {2, 0, false},   {1022, 510, false}, {1023, 511, false},
  };
  for (const PixelCase& c : cases) EXPECT_EQ(px(c.x, c.y) == 0x03E0, c.drawn) << c.x << "," << c.y;
}

TEST_F(SwTest, DrawingStaysInsideTheDrawArea) {
  // Both corners are inclusive, so 20 to 29 is ten columns by ten rows, the 100 pixels counted
  // below. The rectangle already fills them; the triangle and the line must not add any outside.
  sw_set_draw_area(20, 20, 29, 29);
  sw_draw_flat_rect(0, 0, 100, 100, 0x7FFF);
  sw_draw_flat_triangle(0, 0, 100, 0, 0, 100, 0x7FFF);
  sw_draw_line(0, 25, 100, 25, 0x7FFF);
  int drawn = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x)
      if (px(x, y)) {
        ++drawn;
        ASSERT_TRUE(x >= 20 && x <= 29 && y >= 20 && y <= 29) << x << "," << y;
      }
  EXPECT_EQ(drawn, 100);
  int area[4];
  // Each coordinate is clamped by itself to 0 to 1023 or 0 to 511. The result has its top at 511
  // and its bottom at 0, and the corners are not swapped to mend that.
  sw_set_draw_area(-5, 600, 2000, -1);
  sw_get_draw_area(&area[0], &area[1], &area[2], &area[3]);
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(area[1], 511);
  EXPECT_EQ(area[2], 1023);
  EXPECT_EQ(area[3], 0);
}

// Modulation is not set here, so the test also needs it to be neutral after init: texel 0x0421 has
// to arrive unchanged.
TEST_F(SwTest, TexelZeroIsTransparentAndTexelMaskBitAloneIsBlack) {
  struct Case {
    uint16_t texel;
    int semi;
    uint16_t expect;
  };
  const uint16_t back = 0x2108;  // 8, 8, 8
  const Case cases[] = {
      {0x0000, 0, back}, {0x0000, 1, back},                       // transparent either way
      {0x8000, 0, 0x0000},                                        // opaque black
      {0x8000, 1, 0x1084},                                        // black blended (mode 0 halves)
      {0x0421, 1, 0x0421},                                        // no bit 15: no blending
      {0x8421, 0, 0x0421},                                        // bit 15 never stored
  };
  for (const Case& c : cases) {
    // The background is restored for each case because blending reads it. In the blended black
    // case every channel becomes (8 + 0) / 2 = 4, which packs to 0x1084.
    px(100, 100) = back;
    texel15(0, 0, c.texel);
    sw_set_semi_transparency(c.semi, 0);
    sw_draw_textured_rect(100, 100, 1, 1, 0, 0, 0, 0, kTexPage15);
    EXPECT_EQ(px(100, 100), c.expect) << std::hex << c.texel << " semi " << c.semi;
  }
}

TEST_F(SwTest, EachBlendModePerChannel) {
  struct Case {
    int mode;
    uint16_t expect;
  };
  // Back (20, 10, 4), front (8, 16, 2).
  const uint16_t back = 20 | 10 << 5 | 4 << 10, front = 8 | 16 << 5 | 2 << 10;
  // Mode 0 averages, mode 1 adds, mode 2 subtracts the front from the back, and mode 3 adds a
  // quarter of the front. Green in mode 2 would be 10 - 16 and stops at 0; in mode 3 it is 10 + 16
  // / 4 = 14.
  const Case cases[] = {
      {0, 14 | 13 << 5 | 3 << 10},
      {1, 28 | 26 << 5 | 6 << 10},
      {2, 12 | 0 << 5 | 2 << 10},
      {3, 22 | 14 << 5 | 4 << 10},  // 2 >> 2 adds nothing
  };
  for (const Case& c : cases) {
    px(50, 50) = back;
    sw_set_semi_transparency(1, c.mode);
    // The flat colour's bit 15 does not survive blending.
    sw_draw_flat_rect(50, 50, 1, 1, front | 0x8000);
    EXPECT_EQ(px(50, 50), c.expect) << "mode " << c.mode;
  }
  // 1 | 4 has to act as mode 1. On a white background the sums, such as 31 + 8 for red, must stop
  // at 31 and not carry into the next channel.
  sw_set_semi_transparency(1, 1 | 4);  // only the low two bits count
  px(50, 50) = 31 | 31 << 5 | 31 << 10;
  sw_draw_flat_rect(50, 50, 1, 1, front);
  EXPECT_EQ(px(50, 50), 0x7FFF);
  sw_set_semi_transparency(0, 0);
  // Without blending the flat colour is stored as given, bit 15 included.
  sw_draw_flat_rect(50, 50, 1, 1, front | 0x8000);
  EXPECT_EQ(px(50, 50), front | 0x8000);
}

TEST_F(SwTest, ModulationScalesTexelsAndSaturates) {
  struct Case {
    int mod;
    int raw;
    uint16_t expect;
  };
  const uint16_t texel = 10 | 20 << 5 | 1 << 10;
  // The factor loses its low three bits before use: 128 becomes 16, and (c * 16) >> 4 is c again.
  // 255 becomes 31, so 10 gives 310 >> 4 = 19, while 20 gives 38 and is held at 31. 7 becomes 0.
  const Case cases[] = {
      {128, 0, texel},                     // 1.0
      {255, 0, 19 | 31 << 5 | 1 << 10},    // (c * 31) >> 4, saturated at 31
      {64, 0, 5 | 10 << 5 | 0 << 10},      // half
      {7, 0, 0x0000},                      // below one step: black
      {7, 1, texel},                       // raw ignores modulation
  };
  texel15(0, 0, texel);
  for (const Case& c : cases) {
    sw_set_color_modulation(c.mod, c.mod, c.mod, c.raw);
    // The target pixel is not cleared between cases. The black result therefore shows that a zero
    // was really written over the 5, 10, 0 of the case before it: a texel that is non-zero before
    // modulation still counts as opaque.
    sw_draw_textured_rect(60, 60, 1, 1, 0, 0, 0, 0, kTexPage15);
    EXPECT_EQ(px(60, 60), c.expect) << "mod " << c.mod << " raw " << c.raw;
  }
}

TEST_F(SwTest, TextureWindowRepeatsAndOffsetsTexels) {
  // Storing u + 1 keeps texel 0 from being transparent and lets the drawn value name the column it
  // came from.
  for (int u = 0; u < 32; ++u) texel15(u, 0, static_cast<uint16_t>(u + 1));
  struct Case {
    uint32_t window;
    int u;
    int texel_u;
  };
  // Mask 2 clears u bit 4; offset 2 sets it again; mask 1 with offset 0 clears bit 3.
  const Case cases[] = {
      {0, 5, 5},          {0, 17, 17},
      {2 | 2 << 10, 5, 21}, {2 | 2 << 10, 17, 17},
      {1, 9, 1},          {1, 20, 20 & ~8},
  };
  for (const Case& c : cases) {
    sw_set_texture_window(c.window);
    sw_draw_textured_rect(0, 200, 32, 1, 0, 0, 0, 0, kTexPage15);
    EXPECT_EQ(px(c.u, 200), c.texel_u + 1) << "window " << c.window << " u " << c.u;
  }
}

TEST_F(SwTest, ClutTexelsSelectTheirEntryInThePalettePage) {
  // Palettes at x 0 and x 256 of row 480; entry i of the palette at x is x + i + 1.
  for (int i = 0; i < 256; ++i) {
    px(i, kClutY) = static_cast<uint16_t>(i + 1);
    // These entries start at 0x4000, far from the small values of the first palette, so a result
    // shows which palette was read.
    px(256 + i, kClutY) = static_cast<uint16_t>(0x4000 + i);
  }
  px(512, 0) = 0x3210;  // 4-bit: u 0..3 are indices 0..3
  px(512, 1) = 0x0A05;  // 8-bit: u 0 is index 5, u 1 index 10
  struct Case {
    int texpage, clut_x, u, v;
    uint16_t expect;
  };
  // The index is added to clut_x: a start of 16 with index 2 reads column 18, which holds 19. The
  // same 8-bit index 10 gives 11 from the first palette and 0x400A from the second.
  const Case cases[] = {
      {kTexPage4, 0, 0, 0, 1},       {kTexPage4, 0, 3, 0, 4},       {kTexPage4, 16, 2, 0, 19},
      {kTexPage4, 256, 1, 0, 0x4001}, {kTexPage8, 0, 0, 1, 6},       {kTexPage8, 0, 1, 1, 11},
      {kTexPage8, 256, 1, 1, 0x400A},
  };
  for (const Case& c : cases) {
    sw_draw_textured_rect(300, 300, 1, 1, c.u, c.v, c.clut_x, kClutY, c.texpage);
    EXPECT_EQ(px(300, 300), c.expect) << "page " << c.texpage << " clut " << c.clut_x << " u " << c.u;
  }
}

TEST_F(SwTest, MaskCheckProtectsAndMaskSetMarksEveryWrite) {
  struct Draw {
    const char* name;
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*draw)();
  };
  const Draw draws[] = {
      {"rect", [] { sw_draw_flat_rect(0, 0, 4, 1, 0x001F); }},
      {"triangle", [] { sw_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x001F); }},
      {"gouraud", [] { sw_draw_gouraud_triangle(0, 0, 0x001F, 8, 0, 0x001F, 0, 8, 0x001F); }},
      {"sprite", [] { sw_draw_textured_rect(0, 0, 4, 1, 0, 0, 0, 0, kTexPage15); }},
      {"line", [] { sw_draw_line(0, 0, 3, 0, 0x001F); }},
      {"copy", [] { sw_copy_rect(0, 10, 0, 0, 4, 1); }},
  };
  for (int u = 0; u < 4; ++u) texel15(u, 0, 0x001F);
  for (int blend = 0; blend < 2; ++blend) {
    for (const Draw& d : draws) {
      for (int x = 0; x < 4; ++x) {
        // Column 1 alone starts with bit 15 set and so is the protected pixel. The setup is
        // repeated before each draw because the previous one has marked the row.
        px(x, 0) = x == 1 ? 0x8000 | 0x03E0 : 0x0000;
        px(x, 10) = 0x001F;
      }
      // Mode 1 adds, and adding to a zero background gives 0x001F again, so one expectation serves
      // both the blended and the unblended pass.
      sw_set_semi_transparency(blend, 1);
      sw_set_mask_bits(1, 1);
      d.draw();
      EXPECT_EQ(px(1, 0), 0x8000 | 0x03E0) << d.name;  // protected
      EXPECT_EQ(px(0, 0), 0x8000 | 0x001F) << d.name << " blend " << blend;
      EXPECT_EQ(px(3, 0), 0x8000 | 0x001F) << d.name << " blend " << blend;
      sw_set_mask_bits(0, 0);
    }
  }
  // Fill honours neither.
  sw_set_mask_bits(1, 1);
  // Pixel 1 still carries bit 15 from the last draw. Ending up as 0x0001 shows both that it was
  // overwritten and that no mask bit was added.
  sw_fill_rect(0, 0, 4, 1, 0x0001);
  EXPECT_EQ(px(1, 0), 0x0001);
}

TEST_F(SwTest, GouraudAndShadedTexturedInterpolate) {
  // One colour at every vertex fills with that colour.
  sw_draw_gouraud_triangle(0, 0, 0x1234, 16, 0, 0x1234, 0, 16, 0x1234);
  EXPECT_EQ(px(3, 3), 0x1234);
  // Red runs 0 at the left to 31 at the right along a row.
  sw_draw_gouraud_triangle(0, 20, 0, 32, 20, 31, 0, 52, 0);
  EXPECT_EQ(px(0, 20), 0);
  EXPECT_EQ(px(16, 20), 15);  // trunc(31 * 16 / 32)
  EXPECT_EQ(px(31, 20), 30);
  // Shaded texels: 0x80 in a command byte is 1.0, 0x40 halves.
  texel15(0, 0, 10 | 10 << 5 | 10 << 10);
  texel15(1, 0, 10 | 10 << 5 | 10 << 10);
  texel15(0, 1, 10 | 10 << 5 | 10 << 10);
  sw_draw_shaded_textured_triangle(100, 100, 0, 0, 0x808080, 104, 100, 1, 0, 0x808080, 100, 104, 0, 1, 0x808080, 0,
                                   0, kTexPage15, 0);
  EXPECT_EQ(px(100, 100), 10 | 10 << 5 | 10 << 10);
  sw_draw_shaded_textured_triangle(110, 100, 0, 0, 0x404040, 114, 100, 1, 0, 0x404040, 110, 104, 0, 1, 0x404040, 0,
                                   0, kTexPage15, 0);
  EXPECT_EQ(px(110, 100), 5 | 5 << 5 | 5 << 10);
  // The last argument selects raw texels: the 0x404040 vertex colours are ignored and 10 stays 10.
  sw_draw_shaded_textured_triangle(120, 100, 0, 0, 0x404040, 124, 100, 1, 0, 0x404040, 120, 104, 0, 1, 0x404040, 0,
                                   0, kTexPage15, 1);
  EXPECT_EQ(px(120, 100), 10 | 10 << 5 | 10 << 10);
}

TEST_F(SwTest, LinesDrawBothEnds) {
  sw_draw_line(5, 5, 5, 5, 0x7FFF);
  EXPECT_EQ(px(5, 5), 0x7FFF);
  sw_draw_line(10, 10, 14, 12, 0x001F);
  const PixelCase cases[] = {{10, 10, true}, {14, 12, true}, {12, 11, true}, {15, 12, false}, {9, 10, false}};
  for (const PixelCase& c : cases) EXPECT_EQ(px(c.x, c.y) == 0x001F, c.drawn) << c.x << "," << c.y;
  // Both ends coincide, so there is no length to interpolate over, and the first colour is the one
  // used.
  sw_draw_shaded_line(20, 20, 0x0004, 20, 20, 0x001F);
  EXPECT_EQ(px(20, 20), 0x0004);
  // Red climbs from 0 to 8 in four steps, 2 per pixel, and the last pixel gets the full end
  // colour.
  sw_draw_shaded_line(30, 30, 0, 34, 30, 8);
  for (int k = 0; k <= 4; ++k) EXPECT_EQ(px(30 + k, 30), 2 * k);
}

TEST_F(SwTest, StretchedRectMirrorsAndFilterClampsToTheSource) {
  for (int u = 0; u <= 64; ++u) texel15(u, 0, static_cast<uint16_t>(u + 1));
  // The source runs from u 64 down towards 0 across 64 pixels, one texel back per pixel. It starts
  // at texel 64, which holds 65, and ends at texel 1, which holds 2; the far end, texel 0, is not
  // reached.
  sw_draw_textured_rect_scaled(0, 50, 64, 1, 64, 0, 0, 1, 0, 0, kTexPage15);
  EXPECT_EQ(px(0, 50), 65);
  EXPECT_EQ(px(1, 50), 64);
  EXPECT_EQ(px(63, 50), 2);
  sw_set_texture_filter(1);
  sw_draw_textured_rect_scaled(0, 60, 64, 1, 64, 0, 0, 1, 0, 0, kTexPage15);
  // uv_lim[0] and uv_lim[2] are the lowest and highest u the filter may touch. They follow the
  // texels actually covered, so the mirrored draw gets 1 to 64 and the forward one 0 to 63.
  EXPECT_EQ(g_sw.uv_lim[0], 1);
  EXPECT_EQ(g_sw.uv_lim[2], 64);
  sw_draw_textured_rect_scaled(0, 60, 64, 1, 0, 0, 64, 1, 0, 0, kTexPage15);
  EXPECT_EQ(g_sw.uv_lim[0], 0);
  EXPECT_EQ(g_sw.uv_lim[2], 63);
}

TEST_F(SwTest, FilteredSpriteBlendsWithLeftAndUpperNeighbours) {
  // Two texels, red 0 and red 30, in one row; the row above them repeats.
  texel15(10, 10, 0x8000);
  texel15(11, 10, 30 | 0x8000);
  sw_set_texture_filter(1);
  sw_draw_textured_rect(0, 0, 2, 1, 10, 10, 0, 0, kTexPage15);
  EXPECT_EQ(px(0, 0) & 31, 0);   // first column clamped to itself
  EXPECT_EQ(px(1, 0) & 31, 15);  // half of its left neighbour
  EXPECT_EQ(g_sw.uv_lim[0], 10);
  EXPECT_EQ(g_sw.uv_lim[2], 11);
}

TEST_F(SwTest, FillWrapsAndIgnoresTheDrawArea) {
  sw_set_draw_area(100, 100, 200, 200);
  // Columns 1016 to 1031 wrap to 1016 to 1023 and 0 to 7, and rows 510 to 513 wrap to 510, 511, 0
  // and 1. None of them lies in the draw area set above.
  sw_fill_rect(1016, 510, 16, 4, 0x1111);
  const PixelCase cases[] = {{1016, 510, true}, {1023, 511, true}, {0, 0, true},     {7, 1, true},
                             {8, 0, false},     {1015, 510, false}, {0, 2, false},   {0, 509, false}};
  for (const PixelCase& c : cases) EXPECT_EQ(px(c.x, c.y) == 0x1111, c.drawn) << c.x << "," << c.y;
  // A width of zero fills nothing; it is not taken as a full row.
  sw_fill_rect(0, 0, 0, 10, 0x2222);
  EXPECT_EQ(px(0, 0), 0x1111);
}

TEST_F(SwTest, CopyMovesRowsIntactAndRepeatsOnDownwardOverlap) {
  for (int x = 0; x < 4; ++x) px(x, 0) = static_cast<uint16_t>(x + 1);
  // Source and target overlap by three pixels. Copying pixel by pixel from the left would spread
  // the 1 along the row, so a row must behave as if read completely before it is written.
  sw_copy_rect(0, 0, 1, 0, 4, 1);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(px(x + 1, 0), x + 1);
  px(0, 5) = 7;
  px(0, 6) = 8;
  // Rows go from top to bottom, each seeing the ones already written. Row 5 puts 7 into row 6, and
  // row 6 then passes that 7 on to row 7, so the 8 is lost.
  sw_copy_rect(0, 5, 0, 6, 1, 2);
  EXPECT_EQ(px(0, 6), 7);
  EXPECT_EQ(px(0, 7), 7);
}

TEST_F(SwTest, TransfersWrapAndReadBack) {
  const uint16_t in[6] = {1, 2, 3, 4, 5, 6};
  // The columns are 1022, 1023 and 0, the rows 511 and 0. The third value therefore lands at (0,
  // 511) and the sixth at (0, 0).
  sw_vram_transfer_in(1022, 511, 3, 2, in);
  EXPECT_EQ(px(1022, 511), 1);
  EXPECT_EQ(px(0, 511), 3);
  EXPECT_EQ(px(0, 0), 6);
  uint16_t out[6] = {};
  sw_vram_transfer_out(1022, 511, 3, 2, out);
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
  sw_vram_write(1024 + 3, 512 + 4, 0x4444);
  EXPECT_EQ(sw_vram_read(3, 4), 0x4444);
}

TEST_F(SwTest, ReadoutWidensChannelsAndIgnoresBit15) {
  struct Case {
    uint16_t pixel;
    uint32_t argb;
  };
  // Five bits become eight by repeating the high bits at the bottom, so 31 gives 255 and 1 gives
  // 8. Red sits in the low bits of a pixel but in the upper colour byte of the output.
  const Case cases[] = {{0x7FFF, 0xFFFFFFFF}, {0x8000, 0xFF000000}, {0x001F, 0xFFFF0000},
                        {0x03E0, 0xFF00FF00}, {0x7C00, 0xFF0000FF}, {0x0001, 0xFF080000}};
  for (const Case& c : cases) {
    px(7, 7) = c.pixel;
    EXPECT_EQ(native(7, 7, 1, 1)[0], c.argb) << std::hex << c.pixel;
  }
  uint32_t none = 0x12345678;
  // An empty area reports 0 pixels and leaves the output buffer alone.
  EXPECT_EQ(sw_render_display(&none, 4, 0, 0, 0, 1), 0);
  EXPECT_EQ(none, 0x12345678u);
  // At scale 1 the scaled readout is the native one.
  EXPECT_EQ(hires(0, 0, 16, 16), native(0, 0, 16, 16));
}

TEST_F(SwTest, ScaleIsClampedAndReinitKeepsIt) {
  struct Case {
    int request, scale, width;
  };
  // Requests are held between 1 and 4. The scaled picture is 1024 times the scale wide and half as
  // high, and it is allocated only above scale 1.
  for (const Case c : {Case{0, 1, 1024}, Case{-3, 1, 1024}, Case{2, 2, 2048}, Case{7, 4, 4096}}) {
    sw_renderer_set_scale(c.request);
    EXPECT_EQ(sw_renderer_scale(), c.scale);
    EXPECT_EQ(g_sw.hr_w, c.width);
    EXPECT_EQ(g_sw.hr_h, c.width / 2);
    EXPECT_EQ(g_sw.hr != nullptr, c.scale > 1);
  }
  sw_renderer_init(vram_.data());
  EXPECT_EQ(sw_renderer_scale(), 4);
}

// Fills, transfers, copies and lines at scale 2 are the native picture with
// every pixel doubled.
TEST_F(SwTest, ScaleTwoMatchesScaleOneForFillsTransfersCopiesAndLines) {
  sw_renderer_set_scale(2);
  // This fill crosses the right and the bottom edge, so it also reaches the top left corner. That
  // is why a second window at (1016, 508) is compared below.
  sw_fill_rect(1020, 510, 8, 8, 0x1F);
  std::vector<uint16_t> block(6 * 5);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint16_t>(0x100 + i * 37);
  sw_vram_transfer_in(30, 3, 6, 5, block.data());
  sw_copy_rect(30, 3, 40, 4, 6, 5);
  sw_draw_line(2, 20, 29, 31, 0x7C00);
  sw_draw_shaded_line(3, 40, 0x001F, 40, 33, 0x7C00);
  // Writing through the renderer updates the native and the scaled picture; px would change the
  // native one alone.
  sw_vram_write(60, 60, 0x3333);
  const int w = 64, h = 64;
  EXPECT_EQ(hires(0, 0, w, h), upscale(native(0, 0, w, h), w, h, 2));
  EXPECT_EQ(hires(1016, 508, 8, 8), upscale(native(1016, 508, 8, 8), 8, 8, 2));
  // Guards against two blank pictures comparing equal.
  EXPECT_EQ(native(0, 0, 1, 1)[0], 0xFFFF0000u);
}

TEST_F(SwTest, ScaleTwoDrawsPrimitivesAtTheHigherResolution) {
  sw_renderer_set_scale(2);
  sw_draw_flat_rect(4, 4, 3, 2, 0x7FFF);
  // A sprite's texels become s x s blocks, whether drawn 1:1 or stretched 1:1.
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) texel15(u, v, static_cast<uint16_t>(u * 3 + v * 100 + 1));
  // Adding 1 to the texel values keeps all of them opaque. The planted texels lie at x 512 and
  // beyond, outside the compared window, so writing them directly does not upset the comparison.
  sw_draw_textured_rect(0, 8, 5, 3, 2, 1, 0, 0, kTexPage15);
  sw_draw_textured_rect_scaled(6, 8, 4, 4, 0, 0, 4, 4, 0, 0, kTexPage15);
  EXPECT_EQ(hires(0, 0, 12, 12), upscale(native(0, 0, 12, 12), 12, 12, 2));
  // A triangle's edge is finer at scale 2: its second hi-res row ends one
  // pixel short, which no doubled native pixel can show.
  sw_draw_flat_triangle(20, 20, 30, 20, 20, 30, 0x001F);
  // Each row here has 20 values. Native row 0 is full, so both of its doubled rows are too,
  // whereas at scale 2 the edge has already moved in by one on row 1, which ends at column 18.
  const auto hi = hires(20, 20, 10, 10), lo = upscale(native(20, 20, 10, 10), 10, 10, 2);
  EXPECT_EQ(lo[1 * 20 + 19], 0xFFFF0000u);
  EXPECT_EQ(hi[1 * 20 + 18], 0xFFFF0000u);
  EXPECT_EQ(hi[1 * 20 + 19], 0xFF000000u);
}

}  // namespace
