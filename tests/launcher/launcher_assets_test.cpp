// The drawing layer's log filter and the premultiplying picture loader.
#include "launcher/launcher_assets.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <string>
#include <vector>

namespace {

using namespace psx_launcher;

// Messages of type kAlways are printed as warnings, while info and debug produce no output yet
// still return true. The "%s" in the text must come out literally, which shows that the message is
// not used as a format string.
TEST(LauncherAssets, LogFilterPrintsExactLines) {
  testing::internal::CaptureStdout();
  for (LogType t : {LogType::kAlways, LogType::kError, LogType::kAssert, LogType::kWarning, LogType::kInfo,
                    LogType::kDebug}) {
    EXPECT_TRUE(launcher_log_message(t, "m%s"));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "launcher/rml warning: m%s\nlauncher/rml error: m%s\nlauncher/rml assert: m%s\n"
            "launcher/rml warning: m%s\n");
}

// The picture writer may deliver its output in several pieces, so each is added at the end of the
// vector passed as ctx.
void append(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

TEST(LauncherAssets, PicturesArePremultiplied) {
  // Three RGBA pixels. At alpha 128 the first gives 200 * 128 / 255 = 100, then 50 and 25; alpha 0
  // clears the colour, and alpha 255 leaves it as it is. PNG is lossless, so the comparison can be
  // exact.
  const uint8_t pixels[] = {200, 100, 50, 128, 255, 255, 255, 0, 10, 20, 30, 255};
  std::vector<uint8_t> png;
  ASSERT_NE(stbi_write_png_to_func(append, &png, 3, 1, 4, pixels, 12), 0);
  int w = 0;
  int h = 0;
  const std::vector<uint8_t> out = load_premultiplied_image(png, w, h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{100, 50, 25, 128, 0, 0, 0, 0, 10, 20, 30, 255}));
  // Bytes that are no picture yield an empty result.
  EXPECT_TRUE(load_premultiplied_image({1, 2, 3}, w, h).empty());
}

// The fonts folder comes before the game folder itself, and a system font is the last resort.
TEST(LauncherAssets, FontOrder) {
  const std::vector<std::string> fonts = launcher_font_candidates("/opt/game");
  ASSERT_EQ(fonts.size(), 5u);
  EXPECT_EQ(fonts[0], "/opt/game/fonts/LatoLatin-Regular.ttf");
  EXPECT_EQ(fonts[2], "/opt/game/LatoLatin-Regular.ttf");
  EXPECT_EQ(fonts[4], "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
}

}  // namespace
