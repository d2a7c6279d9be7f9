// The GPU's save-state section, co-simulation image, packet ring, transfer
// histories and census dump.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "app/platform_paths.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "gpu/gpu_internal.h"
#include "tests/gpu/recording_backend.h"
#include "tests/support/temp_dir.h"

namespace {

using gtest_gpu::GpuTest;

// Packs a vertex word from two 11-bit two's-complement fields, so an x of -5 goes out as 0x7FB.
constexpr uint32_t xy_word(int x, int y) {
  return (static_cast<uint32_t>(x) & 0x7FF) | (static_cast<uint32_t>(y) & 0x7FF) << 16;
}

TEST_F(GpuTest, SnapshotRestoresRegistersAndAHalfCollectedPacket) {
  gp1(0x08000041);
  gp1(0x07000000 | 20 | 260 << 10);
  gp0({0xE1000123, 0xE5000000 | 0x7F0, 0x28000000 | 0xFF, 0, 0});  // quad waits for two more words
  uint8_t image[kGpuSnapshotBytes];
  ASSERT_EQ(gpu_snapshot_bytes(), 280);
  gpu_snapshot_write(image);
  const uint32_t stat = gpu_read_gpustat();
  uint32_t value;
  std::memcpy(&value, image + 144, 4);
  EXPECT_EQ(value, 0x280000FFu) << "command buffer at 144";
  int32_t offset_x;
  // Offsets are signed 11-bit fields: 0x7F0 is 2032, and 2032 - 2048 = -16. The image holds the
  // value already sign-extended.
  std::memcpy(&offset_x, image + 64, 4);
  EXPECT_EQ(offset_x, -16);

  gp1(0x00000000);
  // A length must match a known section size exactly. 275 is one short of the older size and 279
  // lies between the two sizes; after both refusals the status still differs from the saved one.
  EXPECT_EQ(gpu_snapshot_read(image, 275), 0);
  EXPECT_EQ(gpu_snapshot_read(image, 279), 0);
  EXPECT_NE(gpu_read_gpustat(), stat);
  ASSERT_EQ(gpu_snapshot_read(image, 280), 1);
  EXPECT_EQ(gpu_read_gpustat(), stat);
  GpuDisplayInfo info;
  EXPECT_EQ(gpu_get_display_info(&info), 240);
  EXPECT_EQ(info.width, 368);
  // Drops the calls recorded so far, so that the three counted below are the semi-transparency
  // setting and the two triangles of the finished quad.
  take();
  gp0({0, 0});
  EXPECT_EQ(take().size(), 3u) << "the packet completes after the load";
}

// The flips follow the 276 bytes of registers and port as a u32; a section
// written before they were kept is those 276 bytes and loads with both off.
TEST_F(GpuTest, SnapshotCarriesTheRectangleFlipsAndTakesSectionsWithoutThem) {
  // Bit 13 turns on the Y flip, and 0x1F sets page x to 15. That non-zero page later shows that
  // the registers really came from this image.
  gp0({0xE1000000 | 1u << 13 | 0x1F});
  uint8_t image[kGpuSnapshotBytes];
  gpu_snapshot_write(image);
  uint32_t flips;
  std::memcpy(&flips, image + 276, 4);
  EXPECT_EQ(flips, 2u) << "bit 1: Y";
  gp0({0xE1000000 | 1u << 12});
  uint8_t x_only[kGpuSnapshotBytes];
  gpu_snapshot_write(x_only);
  ASSERT_EQ(gpu_snapshot_read(image, kGpuSnapshotBytes), 1);
  EXPECT_EQ(s_gpu.texrect_flip_x, 0);
  EXPECT_EQ(s_gpu.texrect_flip_y, 1);
  EXPECT_EQ(s_gpu.texpage_x, 15);
  // Leaves the X flip on and page x at 0, so the short section loaded next has to clear the flip,
  // not just leave it alone, and has to bring back page 15.
  ASSERT_EQ(gpu_snapshot_read(x_only, kGpuSnapshotBytes), 1);
  EXPECT_EQ(s_gpu.texrect_flip_x, 1);
  EXPECT_EQ(s_gpu.texrect_flip_y, 0);

  ASSERT_EQ(gpu_snapshot_read(image, kGpuSnapshotBytesNoFlips), 1) << "a section of an earlier build";
  EXPECT_EQ(s_gpu.texrect_flip_x, 0);
  EXPECT_EQ(s_gpu.texrect_flip_y, 0);
  EXPECT_EQ(s_gpu.texpage_x, 15);

  const uint32_t stray = 4;
  std::memcpy(image + 276, &stray, 4);
  // Puts the live state at both flips on and page 0, unlike the image in every field checked. A
  // load that copied registers before validating the flip word would show page 15.
  gp0({0xE1000000 | 3u << 12});
  EXPECT_EQ(gpu_snapshot_read(image, kGpuSnapshotBytes), 0) << "a bit no flip owns";
  EXPECT_EQ(s_gpu.texrect_flip_x, 1);
  EXPECT_EQ(s_gpu.texpage_x, 0) << "nothing changed";
}

TEST_F(GpuTest, SnapshotRefusesAPortStateThatWouldOverrun) {
  uint8_t image[kGpuSnapshotBytes];
  gpu_snapshot_write(image);
  // The command buffer spans offsets 144 to 208, which is sixteen words. With sixteen already
  // collected, the next word would be stored past its end.
  const int32_t collect = 1, sixteen = 16;
  uint8_t bad[kGpuSnapshotBytes];
  std::memcpy(bad, image, sizeof(bad));
  std::memcpy(bad + 140, &collect, 4);   // gp0_state
  std::memcpy(bad + 208, &sixteen, 4);   // words collected
  std::memcpy(bad + 212, &sixteen, 4);   // words needed
  EXPECT_EQ(gpu_snapshot_read(bad, kGpuSnapshotBytes), 0);
  // Starts again from the good image so that the upload width is the sole bad field. A row of VRAM
  // has 1024 pixels, so a width of 2000 cannot come from a real upload.
  std::memcpy(bad, image, sizeof(bad));
  const int32_t stream = 2;
  const uint16_t too_wide = 2000;
  std::memcpy(bad + 140, &stream, 4);
  std::memcpy(bad + 248, &too_wide, 2);  // vram_write_w
  EXPECT_EQ(gpu_snapshot_read(bad, kGpuSnapshotBytes), 0);
}

TEST_F(GpuTest, CosimImageAndDump) {
  // A polyline with one vertex and no terminator leaves the port in state 3, with the colour and
  // previous vertex held for the next segment.
  gp0({0x48000000 | 0xF8, xy_word(3, 4)});
  uint8_t image[kGpuCosimSnapshotBytes];
  ASSERT_EQ(gpu_cosim_snapshot_bytes(), 268);
  gpu_cosim_snapshot_write(image);
  uint16_t colour;
  std::memcpy(&colour, image + 216, 2);
  EXPECT_EQ(colour, 0x001F);
  int32_t prev_x;
  // Offset 218 is not a multiple of four because the fields are packed, so the value is copied out
  // instead of read through a pointer.
  std::memcpy(&prev_x, image + 218, 4);
  EXPECT_EQ(prev_x, 3);
  char text[4096];
  gpu_cosim_dump(text, sizeof(text));
  EXPECT_EQ(std::strncmp(text, " texpage_x 0 texpage_y 0", 24), 0) << text;
  EXPECT_NE(std::strstr(text, " gp0_state 3 gp0_cmd_buf0 "), nullptr);
  EXPECT_NE(std::strstr(text, " vram_read_row 0\n"), nullptr);
  char small[10];
  gpu_cosim_dump(small, sizeof(small));
  // Nine characters and the terminating zero fill the ten bytes exactly.
  EXPECT_EQ(std::strlen(small), 9u) << "cut cleanly at the buffer's end";
}

TEST_F(GpuTest, RingKeepsTwelveWordsAndWraps) {
  uint32_t packet[12];
  // The first word is a shaded, textured quad, the longest packet at twelve words. The others hold
  // their own index, so w[11] shows that the last word was kept.
  for (uint32_t i = 0; i < 12; ++i) packet[i] = i == 0 ? 0x3C000000 : i;
  for (uint32_t w : packet) gpu_write_gp0(w);
  gp0({0x02000000, 5, 6});
  Gp0RingEntry e[2];
  ASSERT_EQ(gpu_gp0_ring_dump_frame(0, e, 2), 2);
  EXPECT_EQ(e[0].words, 12);
  EXPECT_EQ(e[0].w[11], 11u);
  EXPECT_EQ(e[1].w[2], 6u);
  EXPECT_EQ(e[1].w[3], 0u);
  const uint64_t saved = s_frame_count;
  s_frame_count = 7;
  // Two packets are already in the ring, so these bring the total to 2^20 + 1, one more than it
  // holds. The quad drops out and the fill of frame 0 becomes the oldest entry.
  for (int i = 0; i < (1 << 20) - 1; ++i) gpu_write_gp0(0);
  s_frame_count = saved;
  EXPECT_EQ(gpu_gp0_ring_total(), (1u << 20) + 1);
  uint32_t first, last;
  gpu_gp0_ring_frame_span(&first, &last);
  EXPECT_EQ(first, 0u) << "packet 2 is the oldest held";
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(gpu_gp0_ring_dump_frame(0, e, 2), 1);
  EXPECT_EQ(e[0].opcode, 0x02);
}

TEST_F(GpuTest, UploadHistoryStopsAt128) {
  // Each upload's x is its own index. Entry 127 still holding x 127 shows that the 129th upload
  // was left out of the history and did not overwrite the last slot.
  for (int i = 0; i < 129; ++i) gp0({0xA0000000, static_cast<uint32_t>(i), 2 | 1u << 16, 0});
  EXPECT_EQ(gpu_get_a0_count(), 128);
  uint16_t x, y, w, h;
  uint32_t w0, w1, count;
  ASSERT_EQ(gpu_get_a0_history(127, &x, &y, &w, &h, &w0, &w1, &count), 1);
  EXPECT_EQ(x, 127);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(gpu_get_a0_history(128, &x, &y, &w, &h, &w0, &w1, &count), 0);
}

TEST_F(GpuTest, CancelledUploadReleasesItsHistoryEntry) {
  for (int i = 0; i < 127; ++i) gp0({0xA0000000, 0, 2 | 1u << 16, 0});
  // Four pixels take two words, and just one is sent. If the cancelled entry stayed open, the next
  // upload's 0x22 would land in it as w1 and raise its count to 2.
  gp0({0xA0000000, 0, 4 | 1u << 16, 0x11});  // entry 127, cut short
  gp1(0x01000000);
  gp0({0xA0000000, 0, 2 | 1u << 16, 0x22});  // no entry left for this one
  uint16_t x, y, w, h;
  uint32_t w0, w1, count;
  ASSERT_EQ(gpu_get_a0_history(127, &x, &y, &w, &h, &w0, &w1, &count), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(w1, 0u);
}

// Return addresses are looked for only inside the 2 MiB of RAM, even when the
// stack pointer sits at its very end.
TEST_F(GpuTest, CopyCallerScanStopsAtTheEndOfRam) {
  uint8_t* ram = memory_get_ram_ptr();
  uint8_t* scratch = memory_get_scratchpad_ptr();
  // A stack word counts as a return address when a JAL sits eight bytes before it, the delay slot
  // lying between. The JAL at 0x80010000 therefore makes 0x80010008 a valid one.
  const uint32_t jal = 3u << 26;
  std::memcpy(ram + 0x10000, &jal, 4);  // the JAL before return address 0x80010008
  const uint32_t ret = 0x80010008;
  std::memcpy(ram + 0x1FFFF8, &ret, 4);
  uint32_t saved_scratch[4];
  std::memcpy(saved_scratch, scratch, sizeof(saved_scratch));
  // The same valid address fills the start of the scratchpad, so a scan that ran on from RAM into
  // it would report a second caller.
  const uint32_t beyond[4] = {ret, ret, ret, ret};
  std::memcpy(scratch, beyond, sizeof(beyond));
  CPUState cpu = {};
  // The stack pointer is 16 bytes below the end of RAM, leaving four words to scan; the planted
  // address is the third.
  cpu.gpr[29] = 0x801FFFF0;
  CPUState* saved_cpu = debug_cpu_ptr;
  debug_cpu_ptr = &cpu;
  gp0({0x80000000, 0, 0, 0x00010001});
  // The pointer is put back before the checks, since a failing ASSERT returns at once and would
  // leave it aimed at a local that no longer exists.
  debug_cpu_ptr = saved_cpu;
  std::memcpy(scratch, saved_scratch, sizeof(saved_scratch));
  Gp0RingEntry e;
  ASSERT_EQ(gpu_gp0_ring_dump_frame(0, &e, 1), 1);
  EXPECT_EQ(e.csp, 0x801FFFF0u);
  EXPECT_EQ(e.callers[0], ret);
  EXPECT_EQ(e.callers[1], 0u) << "nothing read past the end of RAM";
}

TEST_F(GpuTest, CensusDumpWritesOnlyAPlainNameInTheRuntimeFolder) {
  vtest::TempDir dir;
  PSXRuntime::reset_platform_paths_for_tests();
  ASSERT_TRUE(PSXRuntime::initialize_platform_paths(dir.path(), nullptr));
  EXPECT_EQ(gpu_ws_census_dump(0, 10, "census.csv"), 0) << "no census yet: no file";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "census.csv"));
  gp0({0x20000000, xy_word(1, 2), xy_word(-5, 0), xy_word(9, 0)});
  // A census row exists by now, so -1 here is a refusal of the name and not the empty result of 0
  // seen above.
  for (const char* bad : {"../census.csv", "sub/census.csv", "/tmp/census.csv", "..", "", "a\\b"}) {
    EXPECT_EQ(gpu_ws_census_dump(0, 10, bad), -1) << bad;
  }
  // The range 5 to 4 holds no frame. Once a census exists, such a dump still writes the header and
  // reports zero rows.
  EXPECT_EQ(gpu_ws_census_dump(5, 4, "empty.csv"), 0);
  EXPECT_EQ(vtest::read_file(dir.path() / "empty.csv"),
            "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n");
  EXPECT_EQ(gpu_ws_census_dump(0, 10, "census.csv"), 1);
  EXPECT_EQ(vtest::read_file(dir.path() / "census.csv"),
            "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n"
            "0,0xFFFFFFFF,0,0,1,2,-5,9,0,0x20,0\n");
  PSXRuntime::reset_platform_paths_for_tests();
}

}  // namespace
