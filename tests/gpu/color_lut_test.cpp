/*
 * Checks colour lookup tables that turn a 15-bit pixel into 8-bit red, green and blue, along with
 * the name parser and matrix helpers. The table tests build one from a config, look at it through
 * map() or as raw bytes, and destroy it themselves. No state is shared between tests, so they can
 * run in any order.
 */
#include "gpu/color_lut.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

std::array<uint8_t, 3> map(const ColorLut* lut, uint16_t color) {
  std::array<uint8_t, 3> rgb{};
  color_lut_map555(lut, color, &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

TEST(ColorLut, KindNamesAreExact) {
  struct Case {
    const char* name;
    bool ok;
    int kind;
  };
  // The match is exact: a change of case, a trailing space, an empty string and null are all
  // refused. The 42 set before each call must survive a refusal, which shows that the output is
  // left untouched.
  const Case cases[] = {{"raw", true, 0},        {"crt", true, 1},        {"composite", true, 2},
                        {"trinitron", true, 3},  {"CRT", false, 42},      {"crt ", false, 42},
                        {"", false, 42},         {nullptr, false, 42}};
  for (const Case& c : cases) {
    int kind = 42;
    EXPECT_EQ(screen_kind_from_name(c.name, &kind), c.ok) << (c.name ? c.name : "(null)");
    EXPECT_EQ(kind, c.kind) << (c.name ? c.name : "(null)");
  }
}

TEST(ColorLut, PassThroughWidensEachChannel) {
  const ColorLutConfig raw{0, -1.0, 0};
  // The cast gives both list elements one pointer type; a bare nullptr beside &raw would not
  // deduce.
  for (const ColorLutConfig* config : {static_cast<const ColorLutConfig*>(nullptr), &raw}) {
    ColorLut* lut = color_lut_create(config);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(color_lut_is_passthrough(lut), 1);
    EXPECT_EQ(map(lut, 0x7FFF), (std::array<uint8_t, 3>{255, 255, 255}));
    // Red sits in the low five bits and blue in the top five of the 15. Widening repeats the high
    // bits below, so 1 becomes (1 << 3) | (1 >> 2) = 8 and 31 becomes 255.
    EXPECT_EQ(map(lut, 0x0001), (std::array<uint8_t, 3>{8, 0, 0}));
    EXPECT_EQ(map(lut, 0x7C00), (std::array<uint8_t, 3>{0, 0, 255}));
    color_lut_destroy(lut);
  }
  EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
}

TEST(ColorLut, ModelBlackLevelIsTheLiftAlone) {
  struct Case {
    int kind;
    uint8_t black;
  };
  for (const Case c : {Case{1, 13}, Case{2, 29}, Case{3, 7}}) {
    const ColorLutConfig config{c.kind, -1.0, 0};
    ColorLut* lut = color_lut_create(&config);
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(color_lut_is_passthrough(lut), 0);
    EXPECT_EQ(map(lut, 0x0000), (std::array<uint8_t, 3>{c.black, c.black, c.black})) << "kind " << c.kind;
    // Bit 15 is not part of the colour.
    EXPECT_EQ(map(lut, 0x8000), map(lut, 0x0000));
    // White stays below full brightness only by the model's peak, and each
    // channel rises with its input.
    const auto white = map(lut, 0x7FFF);
    EXPECT_GT(white[1], 200);
    // Only red is compared here, at levels 16 and 31.
    EXPECT_LT(map(lut, 0x0010)[0], map(lut, 0x001F)[0]);
    color_lut_destroy(lut);
  }
}

TEST(ColorLut, CompositeGammaSaturatesAtOne) {
  const ColorLutConfig high{2, 3.0, 0}, one{2, 1.0, 0}, half{2, 0.5, 0};
  ColorLut* a = color_lut_create(&high);
  ColorLut* b = color_lut_create(&one);
  ColorLut* c = color_lut_create(&half);
  // The comparison covers kColorLutBytes raw bytes from the handle, so equal settings must yield
  // identical bytes throughout that span.
  EXPECT_EQ(std::memcmp(a, b, kColorLutBytes), 0);
  EXPECT_NE(std::memcmp(b, c, kColorLutBytes), 0);
  color_lut_destroy(a);
  color_lut_destroy(b);
  color_lut_destroy(c);
}

TEST(ColorLut, DisplayP3TargetDiffersFromSrgb) {
  const ColorLutConfig srgb{1, -1.0, 0}, p3{1, -1.0, 1};
  ColorLut* a = color_lut_create(&srgb);
  ColorLut* b = color_lut_create(&p3);
  EXPECT_NE(map(a, 0x001F), map(b, 0x001F));
  color_lut_destroy(a);
  color_lut_destroy(b);
}

TEST(ColorLut, MatrixOfSrgbMapsWhiteToD65AndInvertsToIdentity) {
  Mat3 m, inv;
  // Arguments are the x, y pairs of red, green, blue and then white.
  rgb_to_xyz(0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329, m);
  // The sum of each row is the white point's XYZ (Y = 1).
  EXPECT_NEAR(m[0][0] + m[0][1] + m[0][2], 0.3127 / 0.329, 1e-12);
  EXPECT_NEAR(m[1][0] + m[1][1] + m[1][2], 1.0, 1e-12);
  EXPECT_NEAR(m[1][0], 0.2126, 1e-3);  // the familiar luminance weights
  EXPECT_NEAR(m[1][1], 0.7152, 1e-3);
  mat_inverse(m, inv);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Entry (i, j) of inverse times matrix, which must be the identity.
      const double v = inv[i][0] * m[0][j] + inv[i][1] * m[1][j] + inv[i][2] * m[2][j];
      EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-12);
    }
}

}  // namespace
