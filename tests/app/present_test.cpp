// Frame presentation on the SDL path: the present ring, the blank display,
// the 4:3 choice, the CPU read-back through the display colour model, and
// the vsync fall-back after slow presents.
#include "app/present.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "app/frame_pacing.h"
#include "app/run_settings.h"
#include "gpu/gpu.h"
#include "config/config_loader.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace {

class Present : public ::testing::Test {
 protected:
  void SetUp() override {
    run_settings_reset();
    gpu_reset_for_tests();
    present_reset();
    sdl_pixel_buf = staging_.data();
  }
  void TearDown() override {
    sdl_pixel_buf = nullptr;
    gpu_reset_for_tests();
  }
  // Display on at (0, 0), 320 x 240, 15-bit, with a pattern in VRAM.
  void show_pattern() {
    gpu_write_gp1(0x08000001);  // 320 wide
    gpu_write_gp1(0x03000000);  // display on
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    std::vector<uint16_t> px(static_cast<size_t>(info.width) * info.height);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint16_t>(i * 37u);
    gr_vram_transfer_in(0, 0, info.width, info.height, px.data());
  }
  PresentRecord last() {
    PresentRecord r{};
    EXPECT_EQ(present_ring_get(present_ring_total() - 1, &r), 1);
    return r;
  }

  std::vector<uint8_t> staging_ = std::vector<uint8_t>(1310720);
};

TEST_F(Present, RingKeepsTheNewest4096) {
  EXPECT_EQ(present_ring_total(), 0u);
  PresentRecord r{};
  EXPECT_EQ(present_ring_get(0, &r), 0);
  for (uint16_t i = 0; i < 5000; ++i) present_ring_commit(1, i, 240, i);
  EXPECT_EQ(present_ring_total(), 5000u);
  EXPECT_EQ(present_ring_get(5000, &r), 0);  // not committed yet
  EXPECT_EQ(present_ring_get(903, &r), 0);   // overwritten
  ASSERT_EQ(present_ring_get(904, &r), 1);
  EXPECT_EQ(r.width, 904);
  ASSERT_EQ(present_ring_get(4999, &r), 1);
  EXPECT_EQ(r.presented_width, 4999);
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.wide_fallback, 0);
}

TEST_F(Present, BlankDisplayCommitsModeZeroEveryFrame) {
  // After reset the display is off.
  for (int i = 0; i < 3; ++i) present_frame();
  EXPECT_EQ(present_ring_total(), 3u);
  EXPECT_EQ(last().mode, 0);
  EXPECT_EQ(last().presented_width, 0);
  show_pattern();
  present_frame();
  EXPECT_EQ(last().mode, 3);  // widescreen engaged (4:3 display) and not wide
  g_ws_engaged = false;
  present_frame();
  EXPECT_EQ(last().mode, 1);
}

TEST_F(Present, WidescreenWaitingShowsPlain43AndReadsBackThroughTheColourModel) {
  show_pattern();
  gpu_set_screen_kind(1);  // crt: the read-back goes through the model
  for (const bool engaged : {false, true}) {
    g_ws_engaged = engaged;
    present_frame();
    const PresentRecord r = last();
    EXPECT_EQ(r.mode, engaged ? 3 : 1);  // engaged but not wide: "other"
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    EXPECT_EQ(r.presented_width, 320);
  }
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const auto* buf = reinterpret_cast<const uint32_t*>(sdl_pixel_buf);
  int bad = 0;
  for (int y = 0; y < info.height; ++y) {
    for (int x = 0; x < info.width; ++x) bad += buf[y * info.width + x] != gpu_display_pixel_argb(&info, x, y);
  }
  EXPECT_EQ(bad, 0);
}

// A clock on which every present takes 300 ms.
uint64_t s_ticks = 1;
const FramePacingClock kSlowClock = {
    [] { return s_ticks += 300; },
    []() -> uint64_t { return 1000; },
    [](uint32_t) {},
};

TEST_F(Present, ThirdSlowPresentTurnsVsyncOff) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* win = SDL_CreateWindow("t", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
  ASSERT_NE(win, nullptr) << SDL_GetError();
  sdl_renderer = SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE | SDL_RENDERER_PRESENTVSYNC);
  ASSERT_NE(sdl_renderer, nullptr) << SDL_GetError();
  sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 640, 512);
  show_pattern();
  frame_pacing_set_clock(&kSlowClock);
  present_frame();
  present_frame();
  EXPECT_EQ(g_present_slow_count, 2u);
  EXPECT_EQ(g_present_vsync_disabled, 0);
  present_frame();
  EXPECT_EQ(g_present_slow_count, 3u);
  EXPECT_EQ(g_present_vsync_disabled, 1);
  present_frame();  // off for the run: no more counting
  EXPECT_EQ(g_present_slow_count, 3u);
  frame_pacing_set_clock(nullptr);
  SDL_DestroyTexture(sdl_texture);
  SDL_DestroyRenderer(sdl_renderer);
  SDL_DestroyWindow(win);
  sdl_texture = nullptr;
  sdl_renderer = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Every aspect the configuration accepts: no display width has a wider
// native-wide picture than the 640-wide one the staging buffer is sized for.
TEST(PresentStaging, TheWidestPictureOfEveryAcceptedAspectFits) {
  int accepted = 0;
  for (int num = 1; num <= 99; ++num) {
    for (int den = 1; den <= 99; ++den) {
      int n = 0, d = 0;
      if (!VantrelV4::parse_aspect_ratio(std::to_string(num) + ":" + std::to_string(den), n, d)) continue;
      ++accepted;
      const int staging = present_staging_width(n, d);
      for (int w : {256, 320, 368, 512, 640}) {
        ASSERT_LE(w + 2 * ws_margin_for(w, n, d), staging) << n << ":" << d << " at " << w;
      }
    }
  }
  EXPECT_GT(accepted, 100);
  EXPECT_EQ(present_staging_width(4, 3), 640);
  EXPECT_EQ(present_staging_width(16, 9), 854);
  EXPECT_EQ(present_staging_width(0, 0), 640);
}

// Native-wide frames of every display width at several aspects and scales,
// read back into a staging buffer of exactly the start-up size followed by a
// guard: the guard stays untouched and the margins come out of the wide
// surface.
TEST_F(Present, NativeWideReadBackStaysInsideTheStagingBuffer) {
  constexpr uint32_t kGuard = 0xA5A5A5A5;
  constexpr size_t kGuardWords = 4096;
  const int aspects[][2] = {{4, 3}, {16, 10}, {16, 9}, {21, 9}, {32, 9}, {99, 28}};
  const int modes[][2] = {{0, 256}, {1, 320}, {0x40, 368}, {2, 512}, {3, 640}};
  for (int scale : {1, 2}) {
    for (const auto& a : aspects) {
      const int staging_w = present_staging_width(a[0], a[1]);
      std::vector<uint32_t> buf(static_cast<size_t>(staging_w) * scale * 512 * scale + kGuardWords, kGuard);
      for (const auto& m : modes) {
        gpu_reset_for_tests();
        gpu_ws_reset();
        gr_set_scale(scale);
        g_video_scale = scale;
        g_staging_w = staging_w;
        sdl_pixel_buf = reinterpret_cast<uint8_t*>(buf.data());
        g_ws_engaged = true;
        g_ws_native_wide = 1;
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(a[0], a[1], 0, false, 2);
        gpu_write_gp1(0x08000000 | static_cast<uint32_t>(m[0]));
        gpu_write_gp1(0x05000000);  // display base 0
        gpu_write_gp1(0x03000000);  // display on
        gpu_write_gp0(0xE3000000);
        gpu_write_gp0(0xE4000000 | static_cast<uint32_t>(m[1] - 1) | 239u << 10);
        gpu_write_gp0(0x020000FF);  // red fill of the frame buffer: the margins too
        gpu_write_gp0(0);
        gpu_write_gp0(static_cast<uint32_t>(m[1]) | 240u << 16);
        present_frame();
        const PresentRecord r = last();
        const int extra = 2 * ws_margin_for(m[1], a[0], a[1]);
        SCOPED_TRACE(testing::Message() << a[0] << ":" << a[1] << " " << m[1] << " x" << scale);
        EXPECT_EQ(r.presented_width, m[1] + extra);
        EXPECT_EQ(r.mode, 2);
        EXPECT_EQ(r.wide_fallback, 0);
        EXPECT_EQ(buf[0], 0xFFFF0000u);  // the left margin's first pixel
        for (size_t i = buf.size() - kGuardWords; i < buf.size(); ++i) ASSERT_EQ(buf[i], kGuard) << i;
      }
    }
  }
  gr_set_scale(1);
  gpu_ws_reset();
}

}  // namespace
