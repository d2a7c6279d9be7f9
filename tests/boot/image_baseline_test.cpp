// The picture comparison the boot tests rely on (tests/support/image_baseline):
// a match passes, any differing pixel fails and leaves the picture beside the
// baseline, and only the update switch rewrites a baseline.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/image_baseline.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<uint32_t> picture(int w, int h, uint32_t seed) {
  std::vector<uint32_t> p(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = 0xFF000000u | ((static_cast<uint32_t>(i) * 2654435761u) ^ seed) >> 8;
  return p;
}

TEST(ImageBaseline, UpdateThenCompare) {
  vtest::ScopedEnv unset("VANTREL_UPDATE_BASELINES", nullptr);
  vtest::TempDir dir;
  const std::string base = (dir.path() / "frame.png").string();
  const std::filesystem::path actual = dir.path() / "frame.actual.png";
  std::vector<uint32_t> pic = picture(7, 5, 1);

  EXPECT_NE(vtest::compare_with_png_baseline(base, pic.data(), 7, 5).find("no readable baseline"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(actual)) << "the picture is left beside the missing baseline";
  std::filesystem::remove(actual);
  {
    vtest::ScopedEnv update("VANTREL_UPDATE_BASELINES", "1");
    EXPECT_EQ(vtest::compare_with_png_baseline(base, pic.data(), 7, 5), "");
  }
  EXPECT_EQ(vtest::compare_with_png_baseline(base, pic.data(), 7, 5), "");
  EXPECT_FALSE(std::filesystem::exists(actual));

  // Alpha does not count; one channel of one pixel does.
  std::vector<uint32_t> other = pic;
  other[0] &= 0x00FFFFFFu;
  EXPECT_EQ(vtest::compare_with_png_baseline(base, other.data(), 7, 5), "");
  other[13] ^= 0x000100u;
  const std::string problem = vtest::compare_with_png_baseline(base, other.data(), 7, 5);
  EXPECT_NE(problem.find("1 pixels differ, the first at (6, 1)"), std::string::npos) << problem;
  EXPECT_TRUE(std::filesystem::exists(actual));

  EXPECT_NE(vtest::compare_with_png_baseline(base, pic.data(), 5, 7).find("size 5x7, baseline 7x5"),
            std::string::npos);
  {
    vtest::ScopedEnv off("VANTREL_UPDATE_BASELINES", "0");
    EXPECT_EQ(vtest::compare_with_png_baseline(base, pic.data(), 7, 5), "") << "the baseline was kept";
  }
}

}  // namespace
