// The GP0 port: packet lengths, the state machine, fill, copy, uploads with
// their mask rules and single commit, reads and the drawing-state commands.
#include <gtest/gtest.h>

#include "gpu/gpu_internal.h"
#include "tests/gpu/recording_backend.h"

namespace {

using gtest_gpu::GpuTest;
using Calls = std::vector<std::string>;

// Gives the packet length in words, the command word included. Opcodes outside the table take one
// word. Polylines are not listed, since a terminator and not a count ends them.
int expected_length(uint32_t c) {
  struct {
    uint32_t lo, hi;
    int words;
  } const table[] = {
      {0x02, 0x02, 3}, {0x20, 0x23, 4}, {0x24, 0x27, 7}, {0x28, 0x2B, 5}, {0x2C, 0x2F, 9}, {0x30, 0x33, 6},
      {0x34, 0x37, 9}, {0x38, 0x3B, 8}, {0x3C, 0x3F, 12}, {0x40, 0x47, 3}, {0x50, 0x57, 4}, {0x60, 0x63, 3},
      {0x64, 0x67, 4}, {0x68, 0x6B, 2}, {0x6C, 0x6F, 3}, {0x70, 0x73, 2}, {0x74, 0x77, 3}, {0x78, 0x7B, 2},
      {0x7C, 0x7F, 3}, {0x80, 0x9F, 4}, {0xA0, 0xBF, 3}, {0xC0, 0xDF, 3},
  };
  for (const auto& r : table) {
    if (c >= r.lo && c <= r.hi) return r.words;
  }
  return 1;
}

TEST_F(GpuTest, EveryPacketExecutesOnItsLastWord) {
  for (uint32_t c = 0; c < 0xF0; ++c) {
    // Skips the opcode that stops the program and both polyline ranges, which have no fixed last
    // word.
    if (c == 0x1F || (c >= 0x48 && c <= 0x4F) || (c >= 0x58 && c <= 0x5F)) continue;
    const int n = expected_length(c);
    gpu_write_gp0(c << 24);
    for (int i = 1; i < n; ++i) {
      // The opcode count rises when a packet executes, not when its command word arrives, so it
      // has to stay zero until the last word is in.
      EXPECT_EQ(gpu_get_opcode_count(static_cast<int>(c)), 0u) << std::hex << c << " word " << i;
      gpu_write_gp0(0);
    }
    EXPECT_EQ(gpu_get_opcode_count(static_cast<int>(c)), 1u) << std::hex << c;
    gp1(0x01000000);  // ends the upload an A0 packet starts
    // Resets the registers as well, so that state set by one opcode cannot affect the next.
    gp1(0x00000000);
  }
  gpu_write_gp0(0xFF000000);
  EXPECT_EQ(gpu_get_opcode_count(0xFF), 1u);
}

TEST_F(GpuTest, NopsAndUnknownECodesChangeNothing) {
  const uint32_t before = gpu_read_gpustat();
  gp0({0x01000000, 0xE0FFFFFF, 0xE7FFFFFF, 0xEF123456, 0x03000000, 0x1E000000});
  EXPECT_EQ(gpu_read_gpustat(), before);
  EXPECT_TRUE(take().empty());
  uint64_t nop, fill, draw, env, copy;
  gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
  // All six words count as packets, yet just one is tallied as a nop and none as a drawing-state
  // command.
  EXPECT_EQ(nop, 1u);
  EXPECT_EQ(env, 0u);
  EXPECT_EQ(gpu_get_gp0_count(), 6u);
}

TEST_F(GpuTest, FillSizes) {
  const struct {
    uint32_t xy, size;
    const char* call;
  } cases[] = {
      {0, 1 | 1u << 16, "fill 0 0 16 1 001F"},
      {0, 0x3F1 | 2u << 16, "fill 0 0 1024 2 001F"},
      {0x3FF | 511u << 16, 16 | 1u << 16, "fill 1008 511 16 1 001F"},
      {0, 0 | 5u << 16, "fill 0 0 0 5 001F"},
      {0, 16, "fill 0 0 16 0 001F"},
  };
  for (const auto& c : cases) {
    gp0({0x020000FF, c.xy, c.size});
    EXPECT_EQ(take(), Calls{c.call});
  }
}

TEST_F(GpuTest, CopyPassesSizesWithZeroAsFull) {
  gp0({0x80000000, 10 | 20u << 16, 12 | 22u << 16, 0});
  // Coordinates are masked to VRAM, so 0xFFFF03FF reads as (1023, 511). Opcode 0x9F copies just as
  // 0x80 does.
  gp0({0x9F000000, 0xFFFF03FF, 1, 5 | 6u << 16});
  EXPECT_EQ(take(), (Calls{"copy 10 20 12 22 1024 512", "copy 1023 511 1 0 5 6"}));
}

TEST_F(GpuTest, OddUploadCommitsOnceOnItsLastPixel) {
  set_vram(109, 5, 0xBEEF);
  gp0({0xA0000000, 100 | 5u << 16, 9 | 1u << 16});
  // Nine pixels need five words, and those hold ten halves numbered from 0x100. The tenth, 0x109,
  // belongs to no pixel, so x 109 has to keep its old value.
  for (uint32_t i = 0; i < 5; ++i) gpu_write_gp0((0x100 + 2 * i) | (0x101 + 2 * i) << 16);
  EXPECT_EQ(take(), Calls{"xfer_in 100 5 9 1"});
  EXPECT_EQ(vram(108, 5), 0x108);
  EXPECT_EQ(vram(109, 5), 0xBEEF) << "the high half of the last word is dropped";
  EXPECT_EQ(gpu_get_a0_count(), 1);
  // The port is idle again: the next word starts a packet.
  gp0({0x02000000, 0, 1});
  EXPECT_EQ(take(), Calls{"fill 0 0 16 0 0000"});
}

TEST_F(GpuTest, EvenUploadCommitsOnceOnTheLastWord) {
  gp0({0xA0000000, 0, 2 | 1u << 16, 0x00020001});
  EXPECT_EQ(take(), Calls{"xfer_in 0 0 2 1"});
  uint16_t x, y, w, h;
  uint32_t w0, w1, count;
  ASSERT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &w0, &w1, &count), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(w0, 0x00020001u);
  gp0({0xE1000001});
  EXPECT_EQ(gpu_read_gpustat() & 0xF, 1u) << "the word after the upload is a command";
}

TEST_F(GpuTest, UploadWrapsAtTheVramEdges) {
  // Each row wraps on its own: x runs 1022, 1023, 0, 1, and the second row continues at y 0. The
  // renderer still gets the eight pixels in the order they were sent.
  gp0({0xA0000000, 1022 | 511u << 16, 4 | 2u << 16});
  for (uint32_t i = 0; i < 4; ++i) gpu_write_gp0((2 * i + 1) | (2 * i + 2) << 16);
  EXPECT_EQ(take(), Calls{"xfer_in 1022 511 4 2"});
  EXPECT_EQ(vram(1022, 511), 1);
  EXPECT_EQ(vram(1023, 511), 2);
  EXPECT_EQ(vram(0, 511), 3);
  EXPECT_EQ(vram(1, 511), 4);
  EXPECT_EQ(vram(1022, 0), 5);
  EXPECT_EQ(vram(1, 0), 8);
  EXPECT_EQ(gtest_gpu::last_transfer(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(GpuTest, UploadMaskRules) {
  set_vram(0, 0, 0x8123);
  set_vram(1, 0, 0x0456);
  // Bit 1 of 0xE6 protects pixels whose top bit is set; bit 0 sets the top bit of each pixel
  // written. With bit 0 alone, as in the second upload, the pixel protected here is overwritten:
  // 0x0033 becomes 0x8033.
  gp0({0xE6000002, 0xA0000000, 0, 2 | 1u << 16, 0x00220011});
  EXPECT_EQ(vram(0, 0), 0x8123) << "a masked pixel is kept";
  EXPECT_EQ(vram(1, 0), 0x0022);
  gp0({0xE6000001, 0xA0000000, 0, 2 | 1u << 16, 0x00440033});
  EXPECT_EQ(vram(0, 0), 0x8033);
  EXPECT_EQ(vram(1, 0), 0x8044);
}

TEST_F(GpuTest, Gp1ResetOfThePortEndsAnUpload) {
  // Sixteen pixels need eight words and one is sent. Without the reset, the three fill words would
  // be taken as pixels; with it they form a command, and the partial upload never reaches the
  // renderer.
  gp0({0xA0000000, 0, 4 | 4u << 16, 0x11111111});
  gp1(0x01000000);
  gp0({0x02000000, 0, 1});
  EXPECT_EQ(take(), Calls{"fill 0 0 16 0 0000"});
}

TEST_F(GpuTest, DrawingStateCommands) {
  // The two corners arrive in separate commands and each one sends the whole area, so the first
  // call still shows 0 0 for the lower right. The offset packs two signed 11-bit fields.
  gp0({0xE2012345, 0xE3000000 | 8 << 10 | 16, 0xE4000000 | 239 << 10 | 319,
       0xE5000000 | (0x7FF & -8) | (0x7FF & -2) << 11, 0xE6000003});
  EXPECT_EQ(take(), (Calls{"window 12345", "area 16 8 0 0", "wide_off", "area 16 8 319 239", "wide_off",
                           "offset -8 -2", "mask 1 1"}));
  GpuDrawArea a;
  gpu_get_draw_area(&a);
  EXPECT_EQ(a.offset_x, -8);
  EXPECT_EQ(a.offset_y, -2);
  EXPECT_EQ(g_doff_cnt_this, 1);
  // These counters follow the vertical offset, -2 here. The vblank tick moves the current frame's
  // values to the last frame's and starts the count again at zero.
  EXPECT_EQ(g_doff_min_this, -2);
  gpu_vblank_tick();
  EXPECT_EQ(g_doff_cnt_last, 1);
  EXPECT_EQ(g_doff_max_last, -2);
  EXPECT_EQ(g_doff_cnt_this, 0);
}

TEST_F(GpuTest, MonochromePolyline) {
  gp0({0xE5000000 | 10 | 20 << 11});
  take();
  // The terminator right after the command draws nothing.
  gp0({0x480000FF, 0x55555555, 0x02000000, 0, 1});
  EXPECT_EQ(take(), (Calls{"semi 0 0", "fill 0 0 16 0 0000"}));
  // One vertex and the terminator: nothing.
  gp0({0x4A0000FF, 0x00010001, 0x50005000});
  EXPECT_EQ(take(), Calls{"semi 1 0"});
  // Each vertex after the first draws a segment from the one before it. With the offset (10, 20),
  // the vertices (0, 0), (5, 5) and (10, 0) become (10, 20), (15, 25) and (20, 20).
  gp0({0x480000FF, 0x00000000, 0x00050005, 0x0000000A, 0x50005000});
  EXPECT_EQ(take(), (Calls{"semi 0 0", "line 10 20 15 25 001F", "line 15 25 20 20 001F"}));
  EXPECT_EQ(gpu_get_opcode_count(0x48), 2u);
}

TEST_F(GpuTest, ShadedPolylineNeverTestsItsFirstVertex) {
  // The first 0x55555555 stands where a vertex is due and is drawn as one: its low eleven bits are
  // 0x555, and 1365 - 2048 = -683. The second stands where a colour is due, and there it ends the
  // line.
  gp0({0x580000FF, 0x55555555, 0x0000FF00, 0x00000000, 0x55555555});
  EXPECT_EQ(take(), (Calls{"semi 0 0", "gline -683 -683 001F 0 0 03E0"}));
  gp0({0x02000000, 0, 1});
  EXPECT_EQ(take(), Calls{"fill 0 0 16 0 0000"});
}

TEST_F(GpuTest, PacketsLatchTheSourceOfTheirFirstWord) {
  gpu_set_gp0_source(0x1000);
  gpu_write_gp0(0x02000000);
  gpu_set_gp0_source(0x1004);
  gpu_write_gp0(0);
  gpu_set_gp0_source(0x1008);
  gpu_write_gp0(0);
  gpu_set_gp0_source(0x2000);
  // A polyline enters the ring with its command word alone, before any vertex has arrived, hence a
  // length of 1.
  gpu_write_gp0(0x48000000);
  Gp0RingEntry e[2];
  ASSERT_EQ(gpu_gp0_ring_dump_frame(0, e, 2), 2);
  EXPECT_EQ(e[0].src, 0x1000u);
  EXPECT_EQ(e[0].words, 3);
  EXPECT_EQ(e[1].src, 0x2000u);
  EXPECT_EQ(e[1].words, 1);
}

using GpuDeathTest = GpuTest;

TEST_F(GpuDeathTest, UnknownAndUnimplementedCommandsStop) {
  for (uint32_t c : {0x1Fu, 0xF0u, 0xF1u, 0xF2u, 0xF3u, 0xF4u, 0xF5u, 0xF6u, 0xF7u, 0xF8u, 0xF9u, 0xFAu, 0xFBu, 0xFCu,
                     0xFDu, 0xFEu}) {
    // EXPECT_EXIT runs the write in a child process, so the exit leaves this process running and
    // each opcode starts from the same port state. 0xFF is not in the list because it executes as
    // an ordinary one-word packet.
    EXPECT_EXIT(gpu_write_gp0(c << 24 | 0x42), ::testing::ExitedWithCode(1), "") << std::hex << c;
  }
}

}  // namespace

namespace {

// The same port on the software renderer: VRAM words out.
class GpuOnSoftware : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_install_backend(nullptr, 0);
    gpu_diag_reset_for_tests();
    gpu_reset_for_tests();
  }
  // VRAM is one array of 1024 pixels a row, so y selects the row and x the pixel in it.
  static uint16_t vram(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
};

TEST_F(GpuOnSoftware, FillWrapsAroundBothEdges) {
  // The 32 by 2 fill at (1008, 511) covers x 1008 to 1023 and then 0 to 15, on rows 511 and 0. The
  // zero checks are the pixels just outside it.
  for (uint32_t w : {0x020000F8u, 0x3F0u | 511u << 16, 32u | 2u << 16}) gpu_write_gp0(w);
  EXPECT_EQ(vram(1008, 511), 0x001F);
  EXPECT_EQ(vram(1023, 511), 0x001F);
  EXPECT_EQ(vram(15, 0), 0x001F);
  EXPECT_EQ(vram(16, 0), 0x0000);
  EXPECT_EQ(vram(1007, 511), 0x0000);
}

TEST_F(GpuOnSoftware, OverlappingCopyAndReadBack) {
  for (uint32_t w : {0xA0000000u, 0u, 4u | 1u << 16, 0x00020001u, 0x00040003u}) gpu_write_gp0(w);
  // Source and target overlap by three pixels. A copy going left to right one pixel at a time
  // would spread the 1 along the row, so x 4 holding 4 shows that the source was read before it
  // was overwritten.
  for (uint32_t w : {0x80000000u, 0u, 1u, 4u | 1u << 16}) gpu_write_gp0(w);
  EXPECT_EQ(vram(0, 0), 1);
  EXPECT_EQ(vram(1, 0), 1) << "the row moves intact";
  EXPECT_EQ(vram(4, 0), 4);
  for (uint32_t w : {0xC0000000u, 1u, 3u | 1u << 16}) gpu_write_gp0(w);
  EXPECT_EQ(gpu_read_gpuread(), 0x00020001u);
  // Three pixels take two words, and the upper half of the second is zero.
  EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);
}

TEST_F(GpuOnSoftware, UploadMaskTestReadsTheRenderer) {
  for (uint32_t w : {0xE6000001u, 0xA0000000u, 0u, 1u | 1u << 16, 0x5u}) gpu_write_gp0(w);
  EXPECT_EQ(vram(0, 0), 0x8005);
  // The top bit set by the first upload is what protects the pixel now. The test has to see the
  // renderer's own VRAM, so x 0 keeps 0x8005 while x 1 takes 7.
  for (uint32_t w : {0xE6000002u, 0xA0000000u, 0u, 2u | 1u << 16, 0x00070006u}) gpu_write_gp0(w);
  EXPECT_EQ(vram(0, 0), 0x8005);
  EXPECT_EQ(vram(1, 0), 0x0007);
}

}  // namespace
