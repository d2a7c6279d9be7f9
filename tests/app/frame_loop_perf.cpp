// The performance line of "PSX_RUNTIME_PERF_DIAG": a baseline at the first
// frame, then one line at least five seconds later with the rates since it.
#include <gtest/gtest.h>

#include <string>

#include "app/frame_loop.h"
#include "app/frame_pacing.h"
#include "app/run_settings.h"
#include "debug/debug_server.h"

namespace {

uint64_t s_now = 1000;
const FramePacingClock kClock = {[] { return s_now; }, []() -> uint64_t { return 1000; }, [](uint32_t) {}};

TEST(FrameLoopPerf, LineEveryFiveSecondsWithRatesSinceTheBaseline) {
  run_settings_reset();
  frame_loop_reset();
  g_headless = 1;
  frame_pacing_set_clock(&kClock);
  testing::internal::CaptureStdout();
  sdl_vblank_present();  // baseline
  for (int i = 0; i < 49; ++i) {
    s_now += 100;
    sdl_vblank_present();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "less than five seconds";
  testing::internal::CaptureStdout();
  s_now += 100;
  sdl_vblank_present();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "vantrel: runtime cadence: guest=10.00 Hz, spu=0.0 Hz, audio_fill=0.0 ms, underruns=+0, overflows=+0, "
            "corr=+0.00000; GL upload=0.0 calls/s 0.0 rect/s 0.00 Mpix/s, cpu=0.0 tex=0.0 draw=0.0 ms/s; overlay "
            "loads=+0 wall=0.0 ms max=0.0 last=0.0 ms\n");
  frame_pacing_set_clock(nullptr);
}

}  // namespace
