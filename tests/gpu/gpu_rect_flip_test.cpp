// The flip bits of GP0(E1) on the software renderer: textured rectangles walk
// their texels downward as the console does, in VRAM, at a higher internal
// scale and in the wide surface; polygons and untextured rectangles ignore
// the bits; GP1(00) clears them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "tests/gpu/rect_flip_table.h"

namespace {

class RectFlip : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_install_backend(nullptr, kRendererSoftware);
    sw_renderer_set_scale(1);
    gpu_reset_for_tests();
  }
  void TearDown() override {
    gr_wide_configure(0, 0);
    sw_renderer_set_scale(1);
    gpu_reset_for_tests();
  }
  static uint16_t vram(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
  static std::vector<uint16_t> vram_copy() { return {gpu_get_vram(), gpu_get_vram() + 1024 * 512}; }
};

std::string describe(const rect_flip::Case& c) {
  char t[128];
  std::snprintf(t, sizeof t, "%d-bit size %d %dx%d uv %d,%d flips %d window %05X clip %d", c.depth, c.size,
                rect_flip::width_of(c), rect_flip::height_of(c), c.u, c.v, c.flips, c.window, c.clip[2] != 0);
  return t;
}

TEST_F(RectFlip, EveryRectangleOfTheTableShowsTheConsolesTexels) {
  rect_flip::upload_pages();
  const std::vector<rect_flip::Case> table = rect_flip::cases();
  for (const rect_flip::Case& c : table) rect_flip::draw(c);
  for (size_t k = 0; k < table.size(); ++k) {
    const rect_flip::Case& c = table[k];
    const int x0 = rect_flip::cell_x(static_cast<int>(k)), y0 = rect_flip::cell_y(static_cast<int>(k));
    int wrong = 0;
    std::string first;
    for (int y = y0; y < y0 + rect_flip::kCell; ++y) {
      for (int x = x0; x < x0 + rect_flip::kCell; ++x) {
        const uint16_t want = rect_flip::expected(c, x, y), got = vram(x, y);
        if (want == got) continue;
        if (wrong++ == 0) {
          char t[80];
          std::snprintf(t, sizeof t, "pixel (%d,%d) of the rectangle: %04X, want %04X", x - c.x, y - c.y, got, want);
          first = t;
        }
      }
    }
    EXPECT_EQ(wrong, 0) << describe(c) << ": " << first;
  }
}

// The measured start of a flipped row and column, spelt out.
TEST_F(RectFlip, AFlippedRowStartsOneTexelInAndAFlippedColumnAtItsTexel) {
  rect_flip::upload_pages();
  rect_flip::Case c{15, 2, 100, 200, 0, 0, 0, 0, 3, 0, {}};
  rect_flip::draw(c);
  EXPECT_EQ(vram(100, 200), rect_flip::texel15(1, 0));
  EXPECT_EQ(vram(101, 200), rect_flip::texel15(0, 0));
  EXPECT_EQ(vram(102, 200), rect_flip::texel15(255, 0));
  EXPECT_EQ(vram(100, 201), rect_flip::texel15(1, 255));
  EXPECT_EQ(vram(100, 202), rect_flip::texel15(1, 254));
}

// At scale 2 a 1:1 rectangle is its VRAM picture with every pixel doubled;
// the flipped ones too.
TEST_F(RectFlip, TheHigherResolutionPassMirrorsAsVramDoes) {
  sw_renderer_set_scale(2);
  gpu_reset_for_tests();
  ASSERT_EQ(gr_scale(), 2);
  rect_flip::draw_table();
  constexpr int kW = 480, kH = 128;
  std::vector<uint32_t> hi(4 * kW * kH), lo(kW * kH);
  ASSERT_GT(gr_render_display_hires(hi.data(), 2 * kW * 4, 0, 0, kW, kH), 0);
  ASSERT_GT(gr_render_display(lo.data(), kW * 4, 0, 0, kW, kH), 0);
  int wrong = 0;
  for (int y = 0; y < 2 * kH; ++y)
    for (int x = 0; x < 2 * kW; ++x) wrong += hi[y * 2 * kW + x] != lo[(y / 2) * kW + x / 2];
  EXPECT_EQ(wrong, 0);
}

// The wide pass of a flipped rectangle holds what its VRAM pass holds, at
// the margin's offset.
TEST_F(RectFlip, TheWidePassFollows) {
  constexpr int kWidth = 426, kMargin = 53;
  gr_wide_configure(kWidth, kMargin);
  gr_wide_set_target(0);
  rect_flip::upload_pages();
  const std::vector<rect_flip::Case> table = rect_flip::cases();
  for (size_t k = 0; k < 60; ++k) rect_flip::draw(table[k]);  // the unclipped rectangles of the three depths
  constexpr int kRows = 128;
  std::vector<uint32_t> wide(kWidth * kRows), narrow(320 * kRows);
  ASSERT_GT(gr_render_wide_display(wide.data(), kWidth * 4, 0, 0, kRows), 0);
  ASSERT_GT(gr_render_display(narrow.data(), 320 * 4, 0, 0, 320, kRows), 0);
  int wrong = 0;
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < 320; ++x) wrong += wide[y * kWidth + x + kMargin] != narrow[y * 320 + x];
  EXPECT_EQ(wrong, 0);
  EXPECT_NE(narrow[(table[1].y + 1) * 320 + table[1].x + 1], 0xFF000000u) << "something drawn";
}

// Polygons, textured or not, and untextured rectangles draw the same with
// both bits set.
TEST_F(RectFlip, PolygonsAndUntexturedRectanglesIgnoreTheBits) {
  const auto picture = [](uint32_t flips) {
    gpu_reset_for_tests();
    rect_flip::upload_pages();
    rect_flip::draw_polygons(flips);
    gpu_write_gp0(0xE1000000u | flips << 12);
    for (uint32_t w : {0x6000FF00u, rect_flip::yx(200, 420), 0x00070005u, 0x7400FFFFu, rect_flip::yx(220, 420)})
      gpu_write_gp0(w);
    return std::vector<uint16_t>(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
  };
  const std::vector<uint16_t> plain = picture(0);
  EXPECT_EQ(picture(3), plain);
  EXPECT_NE(plain[425 * 1024 + 15], 0) << "the polygons drew";
}

// The bits are drawing state outside GPUSTAT; the save-state section carries
// them after the registers, and GP1(00) clears them.
TEST_F(RectFlip, TheBitsStayOutOfGpustatGoIntoTheSectionAndGp1ResetClearsThem) {
  const uint32_t stat = gpu_read_gpustat();
  gpu_write_gp0(0xE1000000u | 3u << 12);
  EXPECT_EQ(gpu_read_gpustat(), stat);
  const auto section_flips = [] {
    uint8_t image[kGpuSnapshotBytes];
    gpu_snapshot_write(image);
    uint32_t flips;
    std::memcpy(&flips, image + kGpuSnapshotBytesNoFlips, 4);
    return flips;
  };
  EXPECT_EQ(section_flips(), 3u);
  gpu_write_gp0(0xE1000000u | 2u << 12);
  EXPECT_EQ(section_flips(), 2u);
  gpu_write_gp1(0x00000000);
  EXPECT_EQ(section_flips(), 0u);
  // And the rectangle after the reset is drawn unflipped.
  rect_flip::upload_pages();
  gpu_write_gp0(0xE1000000u | rect_flip::kPage15);
  for (uint32_t w : {0x75808080u, rect_flip::yx(300, 300), 30u << 8 | 20u}) gpu_write_gp0(w);
  EXPECT_EQ(vram(300, 300), rect_flip::texel15(20, 30));
  EXPECT_EQ(vram(301, 301), rect_flip::texel15(21, 31));
}

}  // namespace
