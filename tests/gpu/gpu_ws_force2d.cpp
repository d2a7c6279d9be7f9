// "PSX_WS_FORCE_2D" is read once, so it is tested in a process of its own
// that starts with it set to "1".
#include <gtest/gtest.h>

#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace {

TEST(GpuWsForce2d, EveryFrameIsWideUnlessItIs24Bit) {
  gr_install_backend(nullptr, 0);
  gpu_reset_for_tests();
  gpu_ws_reset();
  s_frame_count = 100;
  gpu_write_gp1(0x08000001);
  gpu_ws_configure(16, 9, 0, false, 2);  // no tag, no GTE, no full_2d
  EXPECT_EQ(gpu_ws_present_native_43(), 0);
  EXPECT_EQ(ws_nw_extra(), 106);
  GpuWsDebugInfo d{};
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.game_mode, 1);
  gpu_write_gp1(0x08000011);  // 24-bit
  s_frame_count = 101;
  EXPECT_EQ(gpu_ws_present_native_43(), 1);
  gpu_ws_reset();
}

}  // namespace
