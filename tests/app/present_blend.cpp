// The frame blend ("PSX_FRAME_BLEND=1"): each shown pixel is the average of
// the frame and the one before; a change of size restarts it unblended.
#include <gtest/gtest.h>

#include <vector>

#include "app/present.h"
#include "app/run_settings.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"

namespace {

void fill(int w, int h, uint16_t colour) {
  std::vector<uint16_t> px(static_cast<size_t>(w) * h, colour);
  gr_vram_transfer_in(0, 0, w, h, px.data());
}

TEST(PresentBlend, AveragesWithThePreviousFrameAndRestartsOnResize) {
  run_settings_reset();
  gpu_reset_for_tests();
  present_reset();
  std::vector<uint8_t> staging(1310720);
  sdl_pixel_buf = staging.data();
  const auto* buf = reinterpret_cast<const uint32_t*>(sdl_pixel_buf);
  gpu_write_gp1(0x03000000);  // display on, 256 x 240
  fill(256, 240, 0x7FFF);     // white
  present_frame();
  EXPECT_EQ(buf[0], 0xFFF8F8F8u) << "the first frame is shown as it is";
  fill(256, 240, 0x0000);  // black
  present_frame();
  EXPECT_EQ(buf[0], 0xFF7C7C7Cu) << "half of white";
  present_frame();
  EXPECT_EQ(buf[0], 0xFF000000u) << "the history keeps the unblended frame";
  gpu_write_gp1(0x08000001);  // 320 wide: another pixel count
  fill(320, 240, 0x7FFF);
  present_frame();
  EXPECT_EQ(buf[0], 0xFFF8F8F8u) << "a new size is shown unblended";
  sdl_pixel_buf = nullptr;
  gpu_reset_for_tests();
}

}  // namespace
