// GPU registers, GP1, GPUSTAT, GPUREAD, the vertical blank and the display.
#include "gpu/gpu.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "gpu/gpu_internal.h"
#include "tests/gpu/recording_backend.h"
#include "tests/support/temp_dir.h"

namespace {

using gtest_gpu::GpuTest;

// Bit 23 is display off, bit 26 ready for a command word and bit 28 ready for a DMA block.
constexpr uint32_t kStatAfterReset = (1u << 23) | (1u << 26) | (1u << 28);

TEST_F(GpuTest, StatusAndDisplayAfterReset) {
  EXPECT_EQ(gpu_read_gpustat(), kStatAfterReset);
  GpuDisplayInfo info;
  EXPECT_EQ(gpu_get_display_info(&info), 240);
  EXPECT_EQ(info.width, 256);
  EXPECT_EQ(info.disabled, 1);
  EXPECT_EQ(info.depth24, 0);
  gpu_vblank_tick();
  EXPECT_EQ(gpu_read_gpustat(), kStatAfterReset | 1u << 31) << "the field bit toggles at each blank";
}

// GP0(E1) bits 0-10 land in status bits 0-10 and its bit 11 in bit 15. GP1(08) is scattered: bits
// 0-5 go to 17-22, bit 6 to 16 and bit 7 to 14. DMA direction 2 appears in bits 29-30, and GP1(03)
// with 0 turns the display on, which clears bit 23.
TEST_F(GpuTest, StatusMirrorsRegisters) {
  gp0({0xE1000FFF, 0xE6000003});
  gp1(0x08000000 | 0xFF);
  gp1(0x04000002);
  gp1(0x03000000);
  const uint32_t s = gpu_read_gpustat();
  EXPECT_EQ(s & 0x7FF, 0x7FFu) << "page, blend, depth, dither, draw-to-display";
  EXPECT_EQ((s >> 11) & 3, 3u) << "mask bits";
  EXPECT_EQ((s >> 15) & 1, 1u) << "texture disable";
  EXPECT_EQ((s >> 14) & 1, 1u) << "reverse flag";
  EXPECT_EQ((s >> 16) & 0x7F, 0x7Fu) << "display mode bits";
  EXPECT_EQ((s >> 23) & 1, 0u);
  EXPECT_EQ((s >> 25) & 1, 1u) << "a DMA direction requests";
  EXPECT_EQ((s >> 29) & 3, 2u);
  gp1(0x00000000);
  EXPECT_EQ(gpu_read_gpustat(), kStatAfterReset) << "GP1(00) resets every register";
}

struct GeometryCase {
  uint32_t mode;  // GP1(08) low byte
  uint32_t vrange;  // GP1(07) payload, 0 for the reset range
  int width, height;
};

// Bit 6 of the mode selects 368 whatever the low width bits say, so 0x40 and 0x43 agree. A range
// whose end is not past its start, such as 16 to 16 or 300 to 20, falls back to 240 lines, or 480
// when doubled. A range of 0 to 400 doubles to 800 and is cut to the 512 lines of VRAM.
TEST_F(GpuTest, DisplayGeometry) {
  const GeometryCase cases[] = {
      {0x01, 0, 320, 240},          {0x40, 0, 368, 240},          {0x43, 0, 368, 240},
      {0x02, 0, 512, 240},          {0x03, 0, 640, 240},          {0x24, 0, 256, 480},
      {0x00, 16 | 16 << 10, 256, 240}, {0x04, 16 | 16 << 10, 256, 480}, {0x00, 300 | 20 << 10, 256, 240},
      {0x04, 0 | 400 << 10, 256, 512},
  };
  for (const auto& c : cases) {
    // The reset drops the range of the previous case, so a case with vrange 0 really sees the
    // reset range.
    gp1(0x00000000);
    if (c.vrange != 0) gp1(0x07000000 | c.vrange);
    gp1(0x08000000 | c.mode);
    GpuDisplayInfo info;
    EXPECT_EQ(gpu_get_display_info(&info), c.height) << std::hex << c.mode << " " << c.vrange;
    EXPECT_EQ(info.width, c.width) << std::hex << c.mode;
  }
}

// Each selector copies a register's payload, without its command byte, into the latch that GPUREAD
// returns. The x offset of -3 comes back as its 11-bit two's complement, 0x7FD, not sign-extended.
// Selector 8 latches 0, unlike selector 6, which leaves the old value.
TEST_F(GpuTest, InfoCommandsLatchIntoGpuread) {
  gp0({0xE2012345, 0xE3000000 | 5 << 10 | 7, 0xE4000000 | 200 << 10 | 300, 0xE5000000 | (0x7FF & -3) | (5 << 11)});
  const struct {
    uint32_t sel, value;
  } cases[] = {{7, 2}, {2, 0x12345}, {3, 5 << 10 | 7}, {4, 200 << 10 | 300}, {5, (5u << 11) | 0x7FD}, {8, 0}};
  for (const auto& c : cases) {
    gp1(0x10000000 | c.sel);
    EXPECT_EQ(gpu_read_gpuread(), c.value) << c.sel;
  }
  gp1(0x10000007);
  gp1(0x10000006);
  EXPECT_EQ(gpu_read_gpuread(), 2u) << "selector 6 keeps the latch";
}

TEST_F(GpuTest, DisplayBasesKeepTheLastFour) {
  // Five different bases for four places: the oldest, 0, drops out and 320, 640, 64, 128 remain,
  // oldest first.
  for (uint32_t x : {0u, 320u, 640u, 64u, 128u}) gp1(0x05000000 | x);
  ASSERT_EQ(ws_fb_n, 4);
  EXPECT_EQ(ws_fb_base[0], 320);
  EXPECT_EQ(ws_fb_base[3], 128);
  // Only x decides whether a base is already held, so 640 with a new y of 100 adds no entry, while
  // the display info still follows the register.
  gp1(0x05000000 | 640 | 100 << 10);
  EXPECT_EQ(ws_fb_base[0], 320) << "a base already held changes nothing";
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  EXPECT_EQ(info.display_x, 640);
  EXPECT_EQ(info.display_y, 100);
}

TEST_F(GpuTest, VblankRaisesLineZeroAndRunsTheCallback) {
  // The callback captures nothing, so the counter has to be static; it is zeroed by hand in case
  // the test is repeated in one process.
  static int calls = 0;
  calls = 0;
  gpu_set_vblank_callback([] { ++calls; });
  i_stat = 0;
  gpu_vblank_tick();
  EXPECT_EQ(i_stat & 1, 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(GpuTest, PollHackRaisesItsOwnBlankOnlyWhenSwitchedOn) {
  // The child process keeps the switch and the altered GPU state away from the other tests. Reads
  // 1 to 999 must raise nothing; read 1000 must raise the interrupt and already return the toggled
  // field bit. Exit code 0 means both held.
  EXPECT_EXIT(
      {
        vtest::ScopedEnv env("PSX_POLLHACK_VBLANK", "1");
        gpu_reset_for_tests();
        i_stat = 0;
        for (int i = 0; i < 999; ++i) gpu_read_gpustat();
        const bool quiet_before = (i_stat & 1) == 0;
        const uint32_t s = gpu_read_gpustat();
        const bool raised = (i_stat & 1) == 1 && (s >> 31) == 1;
        std::_Exit(quiet_before && raised ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  // Without the switch, twice as many reads must leave both the interrupt and the field bit alone.
  i_stat = 0;
  for (int i = 0; i < 2000; ++i) gpu_read_gpustat();
  EXPECT_EQ(i_stat & 1, 0u);
  EXPECT_EQ(gpu_read_gpustat() >> 31, 0u);
}

TEST_F(GpuTest, DisplayedPixels) {
  // Each 5-bit channel is shifted up by three with no fill from below, so 31 becomes 0xF8 and not
  // 0xFF.
  set_vram(10, 20, 0x7C1F);  // blue and red full
  GpuDisplayInfo info = {10, 20, 320, 240, 0, 0};
  EXPECT_EQ(gpu_display_pixel_argb(&info, 0, 0), 0xFFF800F8u);
  // 24-bit: pixel 1 starts at byte 3, the high byte of VRAM pixel 1.
  set_vram(1, 0, 0xAA11);
  // Pixel 1 takes bytes 3, 4 and 5 as red, green and blue: AA from the high half of VRAM pixel 1,
  // then BB and CC from the low and high halves of pixel 2.
  set_vram(2, 0, 0xCCBB);
  GpuDisplayInfo deep = {0, 0, 320, 240, 1, 0};
  EXPECT_EQ(gpu_display_pixel_argb(&deep, 1, 0), 0xFFAABBCCu);
  // The row wraps at 2048 bytes.
  set_vram(1023, 0, 0x2211);
  // Red 11 and green 22 are the last two bytes of the row; blue 33 is byte 0 of the same row.
  set_vram(0, 0, 0x0033);
  GpuDisplayInfo edge = {1023, 0, 320, 240, 1, 0};
  EXPECT_EQ(gpu_display_pixel_argb(&edge, 0, 0), 0xFF112233u);
}

TEST_F(GpuTest, ColourModelAppliesToFifteenBitPicturesOnly) {
  GpuDisplayInfo info = {0, 0, 320, 240, 0, 0};
  EXPECT_EQ(gpu_display_pixel_argb(&info, 0, 0), 0xFF000000u);
  gpu_set_screen_kind(1);
  EXPECT_EQ(gpu_display_pixel_argb(&info, 0, 0), 0xFF0D0D0Du) << "a crt lifts black";
  gpu_set_screen_kind(7);
  EXPECT_EQ(gpu_display_pixel_argb(&info, 0, 0), 0xFF000000u) << "an unknown kind is raw";
  {
    vtest::ScopedEnv env("PSX_SCREEN", "trinitron");
    gpu_set_screen_kind(2);
    EXPECT_EQ(gpu_display_pixel_argb(&info, 0, 0), 0xFF070707u) << "the switch names the kind";
  }
  // A 24-bit picture must stay pure black even with a screen kind set.
  gpu_set_screen_kind(2);
  GpuDisplayInfo deep = {0, 0, 320, 240, 1, 0};
  EXPECT_EQ(gpu_display_pixel_argb(&deep, 0, 0), 0xFF000000u);
  gpu_set_screen_kind(0);
}

// The peek answers 0 outside 0-1023 by 0-511 and does not wrap, unlike the VRAM read of GP0(C0).
TEST_F(GpuTest, VramPeekOutsideIsZero) {
  set_vram(5, 6, 0x1234);
  EXPECT_EQ(gpu_vram_peek(5, 6), 0x1234);
  EXPECT_EQ(gpu_vram_peek(-1, 0), 0);
  EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
  EXPECT_EQ(gpu_vram_peek(0, 512), 0);
}

TEST_F(GpuTest, GpuReadDeliversTheRectangleAndKeepsTheLastWord) {
  set_vram(1023, 511, 0x1111);
  set_vram(0, 511, 0x2222);
  set_vram(1, 511, 0x3333);
  // Three pixels from x 1023 wrap to 0 and 1 on the same row. The first pixel of a pair fills the
  // low half of a word, so two words carry them, and status bit 27 stays set until the second is
  // taken.
  gp0({0xC0000000, 1023 | 511u << 16, 3 | 1u << 16});
  EXPECT_NE(gpu_read_gpustat() & 1u << 27, 0u);
  gp1(0x01000000);
  EXPECT_NE(gpu_read_gpustat() & 1u << 27, 0u) << "GP0 reset leaves a read running";
  EXPECT_EQ(gpu_read_gpuread(), 0x22221111u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00003333u) << "the odd last pixel leaves the high half 0";
  EXPECT_EQ(gpu_read_gpustat() & 1u << 27, 0u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00003333u);
}

using GpuDeathTest = GpuTest;

// The loop passes over 0x10-0x1F, which are the info commands. Every stop happens in a child
// process, so the parent's GPU is still usable for the last check, where 0xD0000007 acts as
// GP1(10) with selector 7.
TEST_F(GpuDeathTest, UnknownGp1CommandsStop) {
  for (uint32_t c = 0x09; c <= 0x3F; ++c) {
    if (c >= 0x10 && c <= 0x1F) continue;
    EXPECT_EXIT(gpu_write_gp1(c << 24 | 0x123), ::testing::ExitedWithCode(1), "") << c;
  }
  gpu_write_gp1(0xC0000000 | 0x10000007);  // bits 30-31 are ignored
  EXPECT_EQ(gpu_read_gpuread(), 2u);
}

}  // namespace
