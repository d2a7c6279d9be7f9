// The demo's widescreen scene booted headless with the software renderer in
// native-wide or stretch mode (VANTREL_WS_MODE), its game configuration's
// [widescreen] section applied as start-up applies it and widescreen engaged
// at game entry as the frame loop engages it. Each vertical blank the test
// also plays the native overlay code's part: it tags the scene's sprite
// objects with the camera anchor.
//
// One picture of the scene per mode is compared with a PNG in tests/data;
// the native-wide one also shows pillars and background tiles in both
// margins and the HUD moved out to the wide edges. The 24-bit frames and the
// frames after the movie decode are shown as plain 4:3.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/run_settings.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"
#include "tests/support/demo_widescreen.h"
#include "tests/support/image_baseline.h"

namespace {

constexpr uint32_t kPictureFrame = 12;  // a wide frame, before the 24-bit ones
static_assert(kPictureFrame < DEMO_WS_24BIT_FROM);

CPUState s_cpu;
int s_mode = 0;  // 1 stretch, 2 native wide

std::vector<vtest::DemoWsShown> s_shown;
std::vector<uint32_t> s_picture;
int s_picture_w = 0, s_picture_h = 0;
std::vector<uint16_t> s_texture;  // the 15-bit texture the HUD and the tiles use

uint32_t ws_result(int index) { return vtest::demo_ws_result(index); }

void on_vblank() {
  vtest::DemoWsShown shown{};
  if (!vtest::demo_ws_blank(s_mode, &shown)) return;
  s_shown.push_back(shown);
  if (shown.ws_frame != kPictureFrame || !s_picture.empty()) return;
  const GpuDisplayInfo& info = shown.info;
  const int extra = shown.nw_extra;
  s_picture_w = info.width + extra;
  s_picture_h = info.height;
  s_picture.resize(static_cast<size_t>(s_picture_w) * s_picture_h);
  if (extra > 0) {
    gr_render_wide_display(s_picture.data(), s_picture_w * 4, info.display_x, info.display_y, info.height);
  } else {
    gr_render_display(s_picture.data(), info.width * 4, info.display_x, info.display_y, info.width, info.height);
  }
  s_texture.resize(32 * 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) s_texture[y * 32 + x] = gpu_get_vram()[y * 1024 + 640 + x];
}

uint32_t argb(uint16_t p) {
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

uint32_t picture(int x, int y) { return s_picture[static_cast<size_t>(y) * s_picture_w + x]; }

int colours_in_columns(int x0, int x1) {
  std::set<uint32_t> seen;
  for (int y = 0; y < s_picture_h; ++y)
    for (int x = x0; x < x1; ++x) seen.insert(picture(x, y) & 0xFFFFFF);
  return static_cast<int>(seen.size());
}

// The HUD sprite's texels (raw, texel 0 transparent) at picture (x, y),
// `w` wide: 32 texels, or squashed to fewer.
void expect_hud_at(int x, int y, int v0, const char* which, int w = 32) {
  int checked = 0;
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < w; ++i) {
      const uint16_t t = s_texture[(v0 + j) * 32 + i * 32 / w];
      if (t == 0) continue;
      ++checked;
      ASSERT_EQ(picture(x + i, y + j) & 0xFFFFFF, argb(t) & 0xFFFFFF) << which << " HUD texel " << i << "," << j;
    }
  }
  EXPECT_GT(checked, 100) << which;
}

TEST(DemoWidescreen, SceneIsWidenedAndFallsBackTo43ForMoviesAnd24BitFrames) {
  const char* mode = std::getenv("VANTREL_WS_MODE");
  ASSERT_NE(mode, nullptr) << "VANTREL_WS_MODE names the mode: native or stretch";
  s_mode = std::string(mode) == "native" ? 2 : 1;
  ASSERT_TRUE(vtest::demo_ws_apply_game_config(VANTREL_DEMO_GAME_TOML));
  ASSERT_EQ(g_ws_anchor_addr, uint32_t{DEMO_WS_ANCHOR});

  ASSERT_TRUE(vtest::demo_ws_boot(
      {&s_cpu, VANTREL_BIOS_ALONE_IMAGE, VANTREL_DEMO_EXE, VANTREL_DEMO_ISO, on_vblank, nullptr}));
  EXPECT_EQ(ws_result(DEMO_WS_R_FRAMES), uint32_t{DEMO_WS_FRAMES});
  EXPECT_EQ(ws_result(DEMO_WS_R_MOVIE), 1u) << "the movie frame was decoded again";
  ASSERT_FALSE(s_shown.empty());

  // Wide while the GTE is busy; 4:3 for the 24-bit frames and for the frames
  // shown within 30 blanks of the movie decode.
  int wide = 0, deep = 0, after_movie = 0;
  for (const vtest::DemoWsShown& s : s_shown) {
    SCOPED_TRACE(testing::Message() << "frame " << s.ws_frame);
    if (s.depth24 != 0) {
      ++deep;
      EXPECT_EQ(s.present_43, 1);
      EXPECT_EQ(s.nw_extra, 0);
    } else if (s.ws_frame > DEMO_WS_MOVIE_AT) {
      ++after_movie;
      EXPECT_EQ(s.present_43, 1);
    } else if (s.ws_frame >= 2 && s.ws_frame < DEMO_WS_24BIT_FROM) {
      ++wide;
      EXPECT_EQ(s.present_43, 0);
      EXPECT_EQ(s.nw_extra, s_mode == 2 ? 106 : 0);
    }
  }
  EXPECT_GE(wide, 10);
  EXPECT_GE(deep, 1);
  EXPECT_GE(after_movie, 5);

  ASSERT_FALSE(s_picture.empty()) << "the display never showed widescreen frame " << kPictureFrame;
  const std::string baseline = std::string(VANTREL_TEST_DATA_DIR) + (s_mode == 2 ? "/demo_ws_native.png" : "/demo_ws_stretch.png");
  const std::string problem = vtest::compare_with_png_baseline(baseline, s_picture.data(), s_picture_w, s_picture_h);
  EXPECT_TRUE(problem.empty()) << problem;

  if (s_mode == 2) {
    // The background's tiles were learnt from its sprite packets and drawn
    // into the margins after each frame's fill.
    EXPECT_EQ(gpu_ws_zorv_clut_count(), 2);
    EXPECT_GE(gpu_ws_zorv_emit_calls(), DEMO_WS_24BIT_FROM - 2);
    EXPECT_EQ(gpu_ws_zorv_emit_tiles(), 2 * 4 * 8) << "both margins, 4 columns of 8 ground rows";
    constexpr int m = 53;
    ASSERT_EQ(s_picture_w, 320 + 2 * m);
    // Pillars and background tiles fill the margins: many colours there.
    EXPECT_GE(colours_in_columns(0, m), 8) << "left margin";
    EXPECT_GE(colours_in_columns(s_picture_w - m, s_picture_w), 8) << "right margin";
    // The HUD sprites moved out by the margin: the left one from x 8 to -45,
    // the right one from 280 to 333 (picture columns 8 and 386).
    expect_hud_at(8, 8, 0, "left");
    expect_hud_at(280 + 2 * m, 8, 16, "right");
  } else {
    ASSERT_EQ(s_picture_w, 320);
    // HUD sprites squash to 24 wide toward their edge: the left one from x 8
    // to 6, the right one from 280 to 290.
    expect_hud_at(6, 8, 0, "left", 24);
    expect_hud_at(290, 8, 16, "right", 24);
  }
}

}  // namespace
