// Software wide surfaces: the pool per display base, the wide pass of the
// drawing operations with the backdrop stretch, clears, readout and the
// background tile.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_sw_internal.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"

namespace {

constexpr int kBase = 0;        // the frame buffer's VRAM x
constexpr int kWidth = 426;     // 320 + 2 x 53
// Picture column 0 lands on surface column 53 and column 319 on 372, which leaves 373 to 425 as
// the right margin.
constexpr int kMargin = 53;
constexpr uint16_t kRed = 0x001F;
constexpr uint16_t kBlue = 0x7C00;

// The surfaces, the target and the stretch settings are global and outlive a test, so both ends of
// the fixture reset them.
class SwWide : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_ws_reset();
    vram_.assign(1024 * 512, 0);
    // The scale is set before the surfaces are configured because changing it frees them, and the
    // target comes last since it needs a configured width.
    sw_renderer_set_scale(1);
    sw_renderer_init(vram_.data());
    sw_wide_configure(kWidth, kMargin);
    sw_wide_set_target(kBase);
  }
  void TearDown() override {
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(1);
    g_ws_bd_stretch_pct = 0;
    gpu_ws_reset();
  }
  // Surface pixel (X, Y) of base_x at the current scale.
  static uint16_t wpx(int X, int Y, int base_x = kBase) {
    const uint16_t* s = wide_surf_for(base_x);
    return s[static_cast<size_t>(Y) * sw_wide_width() * sw_renderer_scale() + X];
  }
  std::vector<uint16_t> vram_;
};

TEST_F(SwWide, NoWidthNoSurfaceAndNoWidePass) {
  sw_wide_configure(0, 0);
  EXPECT_EQ(wide_surf_for(kBase), nullptr);
  sw_wide_set_target(kBase);
  EXPECT_EQ(g_sw_wide.cur, nullptr);
  sw_draw_flat_rect(10, 10, 4, 4, kRed);  // the VRAM pass alone
  EXPECT_EQ(vram_[10 * 1024 + 10], kRed);
  std::vector<uint32_t> out(16);
  EXPECT_EQ(sw_render_wide_display(out.data(), 16, kBase, 0, 1), 0);
}

TEST_F(SwWide, TheSameWidthKeepsThePicturesANewWidthDropsThem) {
  sw_draw_flat_rect(10, 10, 4, 4, kRed);
  sw_wide_configure(kWidth, 40);  // same width, other margin
  ASSERT_NE(wide_surf_for(kBase), nullptr);
  // The pixel was drawn with a margin of 53 and stays at column 63. A new margin affects later
  // drawing and does not move what is there.
  EXPECT_EQ(wpx(10 + kMargin, 10), kRed);
  sw_wide_configure(kWidth + 2, kMargin + 1);
  EXPECT_EQ(g_sw_wide.cur, nullptr);
  EXPECT_EQ(wpx(10 + kMargin, 10), 0);  // a fresh zeroed surface
}

TEST_F(SwWide, AFifthBaseGetsNoSurface) {
  // These four bases fill the pool. A fifth is refused rather than pushing out an older one, so
  // 640 is still found afterwards.
  for (int b : {0, 320, 640, 0 + 256}) EXPECT_NE(wide_surf_for(b), nullptr) << b;
  EXPECT_EQ(wide_surf_for(512), nullptr);
  EXPECT_NE(wide_surf_for(640), nullptr);
  sw_wide_set_target(512);
  EXPECT_EQ(g_sw_wide.cur, nullptr);
}

TEST_F(SwWide, VerticesLandAtTheMarginAndTheAreaColumnsDoNotClip) {
  sw_set_draw_area(0, 0, 319, 239);
  // On row 5 the slanted edge is at x -10, so the span is -40 to -11. It lies wholly in the left
  // margin, where the surface shows it and VRAM does not.
  sw_draw_flat_triangle(-40, 0, 0, 0, -40, 20, kRed);
  EXPECT_EQ(vram_[5 * 1024 + 0], 0);  // outside the drawing area in VRAM
  EXPECT_EQ(wpx(kMargin - 30, 5), kRed);
  sw_draw_line(0, 30, 0, 30, kBlue);
  EXPECT_EQ(wpx(kMargin, 30), kBlue);
  EXPECT_EQ(wpx(kMargin - 1, 30), 0);
  // Rows still follow the drawing area.
  sw_draw_flat_rect(-10, 238, 4, 4, kRed);
  EXPECT_EQ(wpx(kMargin - 10, 239), kRed);
  EXPECT_EQ(wpx(kMargin - 10, 240), 0);
}

TEST_F(SwWide, AFullWidthRectangleClearsTheMarginsANarrowerOneDoesNot) {
  sw_draw_flat_rect(0, 0, 320, 8, kBlue);
  EXPECT_EQ(wpx(0, 4), kBlue);
  EXPECT_EQ(wpx(kWidth - 1, 4), kBlue);
  // 300 columns do not span the picture, so only surface columns 53 to 352 are painted and both
  // neighbours stay zero.
  sw_draw_flat_rect(0, 10, 300, 8, kRed);
  EXPECT_EQ(wpx(kMargin - 1, 12), 0);
  EXPECT_EQ(wpx(kMargin, 12), kRed);
  EXPECT_EQ(wpx(kMargin + 299, 12), kRed);
  EXPECT_EQ(wpx(kMargin + 300, 12), 0);
}

TEST_F(SwWide, BackdropPrimitivesStretchAboutThePictureCentre) {
  // Phase mode: everything before the first shaded polygon is backdrop.
  gpu_ws_set_nw_phase_backdrop(1);
  // A stretched x is c + (x - c) * f. For x 0 that is 160 - 160 * 1.33125 = -53, which the margin
  // of 53 brings to surface column 0. The rectangle reaches the edge by stretching, as it is too
  // narrow to count as full width.
  sw_draw_flat_rect(0, 0, 160, 4, kRed);  // left half of the picture
  // c = 160, f = 426 / 320: 0 -> -53, 160 stays.
  EXPECT_EQ(wpx(0, 1), kRed);
  EXPECT_EQ(wpx(kMargin + 159, 1), kRed);
  EXPECT_EQ(wpx(kMargin + 160, 1), 0);
  // The percentage replaces the width ratio. At 200 the next rectangle's left edge goes from 80 to
  // 160 - 80 * 2 = 0, so it begins exactly at the margin.
  g_ws_bd_stretch_pct = 200;  // 0 -> -160
  sw_draw_flat_rect(80, 10, 80, 4, kBlue);
  EXPECT_EQ(wpx(kMargin, 11), kBlue);
  EXPECT_EQ(wpx(kMargin - 1, 11), 0);
  // With stretching off, x 80 is merely shifted by the margin and starts at surface column 133.
  g_ws_bd_stretch_on = 0;
  sw_draw_flat_rect(80, 20, 80, 4, kBlue);
  EXPECT_EQ(wpx(kMargin + 79, 21), 0);
  EXPECT_EQ(wpx(kMargin + 80, 21), kBlue);
  // TearDown does not set this flag itself, so the test puts it back.
  g_ws_bd_stretch_on = 1;
}

TEST_F(SwWide, ClearsCoverRowsOrMargins) {
  sw_wide_clear(kBase, 2, 3, kRed);
  EXPECT_EQ(wpx(0, 2), kRed);
  EXPECT_EQ(wpx(kWidth - 1, 4), kRed);
  EXPECT_EQ(wpx(0, 5), 0);
  // The last argument picks the sides: 1 is the left margin and 2 the right, so the two bits
  // together mean both.
  sw_wide_clear_margins(kBase, 0, 512, kBlue, 1);
  EXPECT_EQ(wpx(kMargin - 1, 100), kBlue);
  EXPECT_EQ(wpx(kMargin, 100), 0);
  EXPECT_EQ(wpx(kWidth - 1, 100), 0);
  sw_wide_clear_margins(kBase, 0, 512, kBlue, 2);
  EXPECT_EQ(wpx(kWidth - kMargin, 100), kBlue);
  // With no margin, nothing changes.
  sw_wide_configure(kWidth, 0);
  sw_wide_clear_margins(kBase, 0, 512, 0x1234, 3);
  EXPECT_EQ(wpx(0, 100), kBlue);
  // A clear of a base without a surface creates it.
  sw_wide_clear(320, 0, 1, kRed);
  EXPECT_EQ(wpx(0, 0, 320), kRed);
}

TEST_F(SwWide, ReadoutRepeatsTheLastRowAndTheDumpNeedsRoom) {
  sw_wide_clear(kBase, 511, 1, kRed);
  std::vector<uint32_t> out(static_cast<size_t>(kWidth) * 4, 0);
  // Rows 510 and 511 exist; the last two requested rows repeat 511. The return value is the number
  // of pixels written.
  EXPECT_EQ(sw_render_wide_display(out.data(), kWidth * 4, kBase, 510, 4), kWidth * 4);
  EXPECT_EQ(out[0], 0xFF000000u);
  for (int r = 1; r < 4; ++r) EXPECT_EQ(out[static_cast<size_t>(r) * kWidth + 5], 0xFFFF0000u) << r;
  // Reading does not create a surface, unlike drawing or clearing, so an untouched base gives 0.
  EXPECT_EQ(sw_render_wide_display(out.data(), kWidth * 4, 320, 0, 1), 0);  // no surface

  std::vector<uint32_t> dump(static_cast<size_t>(kWidth) * 512);
  int w = 0, h = 0;
  // The capacity is counted in pixels, and one too few makes the dump refuse rather than write
  // part of the picture.
  EXPECT_EQ(sw_wide_dump_full(dump.data(), static_cast<int>(dump.size()) - 1, &w, &h, kBase), 0);
  EXPECT_EQ(sw_wide_dump_full(dump.data(), static_cast<int>(dump.size()), &w, &h, kBase), kWidth * 512);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(dump[static_cast<size_t>(511) * kWidth], 0xFFFF0000u);
}

TEST_F(SwWide, AtScaleTwoAVertexAtTheBaseLandsAtTwiceTheMargin) {
  sw_renderer_set_scale(2);  // frees the surfaces
  EXPECT_EQ(g_sw_wide.cur, nullptr);
  sw_wide_set_target(kBase);
  ASSERT_NE(g_sw_wide.cur, nullptr);
  // Two native pixels become four, so the square covers columns 106 to 109 and rows 8 to 11.
  sw_draw_flat_rect(0, 4, 2, 2, kRed);
  EXPECT_EQ(wpx(2 * kMargin, 8), kRed);
  EXPECT_EQ(wpx(2 * kMargin + 3, 11), kRed);
  EXPECT_EQ(wpx(2 * kMargin - 1, 8), 0);
  std::vector<uint32_t> out(static_cast<size_t>(kWidth) * 2 * 2);
  EXPECT_EQ(sw_render_wide_display(out.data(), kWidth * 2 * 4, kBase, 4, 1), kWidth * 2 * 2);
}

TEST_F(SwWide, TexturedRectanglesTakeTheirTexelsFromVram) {
  for (int i = 0; i < 4; ++i) vram_[512 + i] = static_cast<uint16_t>(0x0100 + i);
  constexpr int kPage15 = 8 | (2 << 7);
  // Raw mode lets the planted values through unshaded, so they can be compared directly.
  sw_set_color_modulation(128, 128, 128, 1);
  sw_draw_textured_rect(-20, 0, 4, 1, 0, 0, 0, 0, kPage15);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wpx(kMargin - 20 + i, 0), 0x0100 + i);
  // Eight pixels share four texels, two each: columns -20 and -19 take the first, and -13 takes
  // the last.
  sw_draw_textured_rect_scaled(-20, 2, 8, 1, 0, 0, 4, 1, 0, 0, kPage15);
  EXPECT_EQ(wpx(kMargin - 20, 2), 0x0100);
  EXPECT_EQ(wpx(kMargin - 19, 2), 0x0100);
  EXPECT_EQ(wpx(kMargin - 13, 2), 0x0103);
}

TEST_F(SwWide, ABackgroundTileIsCutAtTheDisplayWindow) {
  constexpr int kPage15 = 8 | (2 << 7);
  for (int v = 0; v < 16; ++v)
    for (int u = 0; u < 16; ++u) vram_[static_cast<size_t>(v) * 1024 + 512 + u] = kBlue;
  sw_set_draw_area(0, 100, 319, 110);  // the drawing area does not apply
  // The first argument is the top row of the 240-line window. The 16 x 16 tile spans columns -40
  // to -25 and rows 232 to 247, of which rows up to 239 remain. The drawing area set above would
  // have removed it entirely.
  sw_wide_emit_tile(0, -40, 232, 0, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
  EXPECT_EQ(wpx(kMargin - 40, 232), kBlue);
  EXPECT_EQ(wpx(kMargin - 25, 239), kBlue);
  EXPECT_EQ(wpx(kMargin - 40, 240), 0);  // below the 240-line window
  // The tile's raw setting remains in the shared renderer state after the call.
  EXPECT_EQ(g_sw.raw_texture, 1);
  // The window now starts at row 8, so the upper half of the tile, rows 0 to 7, is cut away.
  sw_wide_emit_tile(8, -40, 0, 0, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
  EXPECT_EQ(wpx(kMargin - 40, 7), 0);  // above the window from row 8
  EXPECT_EQ(wpx(kMargin - 40, 8), kBlue);
  sw_wide_disable_target();
  sw_wide_emit_tile(0, 0, 300, 0, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
  EXPECT_EQ(wpx(kMargin, 300), 0);
}

}  // namespace
