// GP0 drawing packets: decoding, the draw offset, quads split or turned into
// rectangles, sprite detection and the size rules of rectangles.
#include <gtest/gtest.h>

#include "tests/gpu/recording_backend.h"

namespace {

using Calls = std::vector<std::string>;

constexpr uint32_t xy(int x, int y) {
  return (static_cast<uint32_t>(x) & 0x7FF) | (static_cast<uint32_t>(y) & 0x7FF) << 16;
}
// The upper half carries the CLUT on a packet's first vertex and the texture page on its second;
// the later vertices leave it zero.
constexpr uint32_t uv(int u, int v, uint32_t high = 0) {
  return static_cast<uint32_t>(u) | static_cast<uint32_t>(v) << 8 | high << 16;
}
// The CLUT's x is stored in steps of 16, so 2 means 32.
constexpr uint32_t kClut = 2 | 480u << 6;      // clut (32, 480)
// Page x 5, page y 1, blend mode 2 and depth 1. The blend mode is why textured draws below are
// preceded by "semi 0 2" or "semi 1 2".
constexpr uint32_t kPage = 5 | 1u << 4 | 2u << 5 | 1u << 7;  // page 0x0D5

class GpuDraw : public gtest_gpu::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gp1(0x08000001);  // 320 x 240
    // Draw offset (5, 7). Every expected position below is the packet's vertex plus this, so (1,
    // 2) is drawn at (6, 9).
    gp0({0xE5000000 | 5 | 7 << 11});
    take();
  }
};

TEST_F(GpuDraw, ScreenFillingFlatQuadBecomesOneRectangle) {
  // With the offset, the corners become (-3, -1) and (335, 257), which gives the 338 by 258
  // rectangle. It covers the 320 x 240 screen, as the shortcut requires.
  gp0({0x28000000 | 0xFF, xy(-8, -8), xy(330, -8), xy(-8, 250), xy(330, 250)});
  EXPECT_EQ(take(), (Calls{"semi 0 0", "frect -3 -1 338 258 001F"}));
  // The same corners in another order are two triangles.
  gp0({0x2A000000 | 0xFF, xy(-8, -8), xy(-8, 250), xy(330, -8), xy(330, 250)});
  EXPECT_EQ(take(), (Calls{"semi 1 0", "ftri -3 -1 -3 257 335 -1 001F", "ftri 335 -1 -3 257 335 257 001F"}));
  // Not covering the screen: two triangles as well.
  gp0({0x28000000, xy(0, 0), xy(100, 0), xy(0, 240), xy(100, 240)});
  EXPECT_EQ(take().size(), 3u);
}

struct SpriteCase {
  const char* name;
  // A textured quad is the command word followed by a position and a texture word for each of four
  // vertices, nine in all.
  uint32_t words[9];
  Calls expected;
};

// A quad becomes a plain rectangle when it is axis-aligned and its texture span equals its size,
// and a stretched one when the span runs backwards. Swapping vertices and coordinates together, as
// in the right-to-left case, is no mirroring. Moving one corner by a pixel leaves two triangles
// that share the edge between the second and third vertices.
TEST_F(GpuDraw, TexturedQuadSpriteDetection) {
  const SpriteCase cases[] = {
      {"uv span equals size",
       {0x2C808080, xy(10, 10), uv(0, 0, kClut), xy(26, 10), uv(16, 0, kPage), xy(10, 26), uv(0, 16), xy(26, 26),
        uv(16, 16)},
       {"mod 128 128 128 0", "semi 0 2", "trect 15 17 16 16 uv 0 0 clut 32 480 page 0D5"}},
      {"mirrored",
       {0x2D000000, xy(0, 0), uv(64, 0, kClut), xy(64, 0), uv(0, 0, kPage), xy(0, 32), uv(64, 32), xy(64, 32),
        uv(0, 32)},
       {"mod 0 0 0 1", "semi 0 2", "srect 5 7 64 32 uv 64 0 0 32 clut 32 480 page 0D5"}},
      {"right to left vertices",
       {0x2C000000, xy(64, 0), uv(64, 0, kClut), xy(0, 0), uv(0, 0, kPage), xy(64, 32), uv(64, 32), xy(0, 32),
        uv(0, 32)},
       {"mod 0 0 0 0", "semi 0 2", "trect 5 7 64 32 uv 0 0 clut 32 480 page 0D5"}},
      {"one pixel off",
       {0x2C000000, xy(0, 0), uv(0, 0, kClut), xy(16, 1), uv(16, 0, kPage), xy(0, 16), uv(0, 16), xy(16, 16),
        uv(16, 16)},
       {"mod 0 0 0 0", "semi 0 2", "ttri 5 7 0 0 21 8 16 0 5 23 0 16 clut 32 480 page 0D5",
        "ttri 5 23 0 16 21 8 16 0 21 23 16 16 clut 32 480 page 0D5"}},
  };
  for (const auto& c : cases) {
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_EQ(take(), c.expected) << c.name;
  }
}

TEST_F(GpuDraw, RectangleSizes) {
  // The flat rectangle limits 1280 by 512 to 1023 by 511. The textured one below keeps just the
  // low bits: 1280 & 1023 = 256 and 512 & 511 = 0.
  gp0({0x60000010, xy(1, 2), 1280 | 512u << 16});
  EXPECT_EQ(take(), (Calls{"semi 0 0", "frect 6 9 1023 511 0002"})) << "variable size is clamped";
  gp0({0xE1000000 | kPage, 0x64000000, xy(1, 2), uv(3, 4, kClut), 1280 | 512u << 16});
  EXPECT_EQ(take(), (Calls{"mod 0 0 0 0", "semi 0 2", "trect 6 9 256 0 uv 3 4 clut 32 480 page 0D5"}))
      << "textured variable size is masked";
  const struct {
    uint32_t command;
    const char* draw;
  } fixed[] = {
      {0x68000000, "frect 6 9 1 1 0000"},
      {0x70000000, "frect 6 9 8 8 0000"},
      {0x78000000, "frect 6 9 16 16 0000"},
      {0x6C000000, "trect 6 9 1 1 uv 3 4 clut 32 480 page 0D5"},
      {0x74000000, "trect 6 9 8 8 uv 3 4 clut 32 480 page 0D5"},
      {0x7C000000, "trect 6 9 16 16 uv 3 4 clut 32 480 page 0D5"},
  };
  for (const auto& f : fixed) {
    gpu_write_gp0(f.command);
    gpu_write_gp0(xy(1, 2));
    // Bit 2 of the opcode marks a textured rectangle, which takes one more word. Leaving it out
    // would make the port swallow the next command as texture coordinates.
    if ((f.command >> 24) & 4) gpu_write_gp0(uv(3, 4, kClut));
    const Calls got = take();
    // Calling back() on an empty list is undefined, so a missing draw has to end the test here.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), f.draw) << std::hex << f.command;
  }
}

TEST_F(GpuDraw, TexturedPolygonsSetThePageRegisters) {
  // The page travels in the upper half of the second texture word, and its low nine bits replace
  // those of the status register. Bit 11 is set too, to show that it does not reach status bit 15.
  gp0({0x24000000, xy(0, 0), uv(0, 0, kClut), xy(8, 0), uv(8, 0, kPage | 1u << 11), xy(0, 8), uv(0, 8)});
  EXPECT_EQ(gpu_read_gpustat() & 0x1FF, kPage);
  EXPECT_EQ(gpu_read_gpustat() & 1u << 15, 0u) << "bit 11 of the page field is ignored";
  take();
  // A textured rectangle draws with the page the registers hold.
  gp0({0x6C000000, xy(0, 0), uv(0, 0, kClut)});
  EXPECT_EQ(take().back(), "trect 5 7 1 1 uv 0 0 clut 32 480 page 0D5");
}

// A flipped textured rectangle is the stretched span that runs downward from
// its first texel (u + 1 with X flipped); a sprite-shaped quad and an
// untextured rectangle ignore the flips.
TEST_F(GpuDraw, FlippedRectanglesDrawTheirMirroredSpan) {
  const struct {
    uint32_t flips;
    const char* draw;
  } cases[] = {
      {0, "trect 6 9 8 8 uv 3 4 clut 32 480 page 0D5"},
      {1, "srect 6 9 8 8 uv 4 4 -4 12 clut 32 480 page 0D5"},
      {2, "srect 6 9 8 8 uv 3 4 11 -4 clut 32 480 page 0D5"},
      {3, "srect 6 9 8 8 uv 4 4 -4 -4 clut 32 480 page 0D5"},
  };
  for (const auto& c : cases) {
    // With X flipped, u starts at 3 + 1 = 4 and ends at 4 - 8 = -4. With Y flipped, v starts at 4
    // and ends at 4 - 8 = -4.
    gp0({0xE1000000 | kPage | c.flips << 12, 0x74000000, xy(1, 2), uv(3, 4, kClut)});
    EXPECT_EQ(take().back(), c.draw) << c.flips;
  }
  // Both flips are still on from the last case, here and for the draws after it. The span is 250 +
  // 1 = 251 down to 251 - 5 = 246 in u, and 0 to -3 in v.
  gp0({0x64000000, xy(1, 2), uv(250, 0, kClut), 5 | 3u << 16});
  EXPECT_EQ(take().back(), "srect 6 9 5 3 uv 251 0 246 -3 clut 32 480 page 0D5") << "odd variable size";
  gp0({0x2C000000, xy(10, 10), uv(0, 0, kClut), xy(26, 10), uv(16, 0, kPage), xy(10, 26), uv(0, 16), xy(26, 26),
       uv(16, 16)});
  EXPECT_EQ(take().back(), "trect 15 17 16 16 uv 0 0 clut 32 480 page 0D5");
  gp0({0x70000000, xy(1, 2)});
  EXPECT_EQ(take().back(), "frect 6 9 8 8 0000");
}

TEST_F(GpuDraw, ShadedAndTexturedColours) {
  // Untextured colours are reduced to five bits a channel with red lowest: 0xF8 becomes 001F,
  // 0xF800 becomes 03E0 and 0xF80000 becomes 7C00. The textured packet below passes its 24-bit
  // colours through whole.
  gp0({0x300000F8, xy(0, 0), 0x0000F800, xy(4, 0), 0x00F80000, xy(0, 4)});
  EXPECT_EQ(take(), (Calls{"semi 0 0", "gtri 5 7 001F 9 7 03E0 5 11 7C00"}));
  gp0({0x3F102030, xy(0, 0), uv(1, 2, kClut), 0x00405060, xy(4, 0), uv(3, 4, kPage), 0x00708090, xy(0, 4), uv(5, 6),
       0x00A0B0C0, xy(4, 4), uv(7, 8)});
  EXPECT_EQ(take(), (Calls{"semi 1 2",
                           "sttri 5 7 1 2 102030 9 7 3 4 405060 5 11 5 6 708090 clut 32 480 page 0D5 raw 1",
                           "sttri 5 11 5 6 708090 9 7 3 4 405060 9 11 7 8 A0B0C0 clut 32 480 page 0D5 raw 1"}));
}

TEST_F(GpuDraw, Lines) {
  gp0({0x420000F8, xy(-1, 0), xy(10, 20)});
  gp0({0x500000F8, xy(0, 0), 0x0000F800, xy(3, 3)});
  EXPECT_EQ(take(), (Calls{"semi 1 0", "line 4 7 15 27 001F", "semi 0 0", "gline 5 7 001F 8 10 03E0"}));
}

TEST_F(GpuDraw, ShadedQuadCapture) {
  gpu_arm_shaded_quad_capture();
  gp0({0x38000010, xy(0, 0), 0x20, xy(4, 0), 0x30, xy(0, 4), 0x40, xy(4, 4)});
  const ShadedQuadCapture* q = nullptr;
  ASSERT_EQ(gpu_get_shaded_quad_capture(&q), 1);
  // Captured positions include the draw offset, 4 + 5 = 9 and 4 + 7 = 11, while the colours stay
  // as the packet sent them.
  EXPECT_EQ(q[0].x[3], 9);
  EXPECT_EQ(q[0].y[3], 11);
  EXPECT_EQ(q[0].colour[2], 0x30u);
  EXPECT_EQ(q[0].colour[3], 0x40u);
  gp0({0x38000010, xy(0, 0), 0x20, xy(4, 0), 0x30, xy(0, 4), 0x40, xy(4, 4)});
  EXPECT_EQ(gpu_get_shaded_quad_capture(&q), 1) << "disarmed after the read";
}

TEST_F(GpuDraw, CensusRowsAndDump) {
  gp0({0x20000000, xy(-30, 0), xy(400, 5), xy(10, 6)});
  EXPECT_EQ(gpu_ws_census_seq(), 1u);
  // With the census switched off, the next triangle must leave the sequence number at 1.
  gpu_ws_census_set(0);
  gp0({0x20000000, xy(0, 0), xy(1, 0), xy(0, 1)});
  EXPECT_EQ(gpu_ws_census_seq(), 1u);
}

}  // namespace
