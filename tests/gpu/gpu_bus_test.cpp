// The GPU as the machine reaches it: its two ports on the bus and DMA
// channel 2 in linked-list and block modes.
#include <gtest/gtest.h>

#include "core/dma.h"
#include "core/memory.h"
#include "tests/gpu/recording_backend.h"
#include "tests/support/machine_bus.h"

namespace {

constexpr uint32_t kGp0 = 0x1F801810;
constexpr uint32_t kGp1 = 0x1F801814;
// Each DMA channel has 16 bytes of registers; dma2 writes the address at +0, the block size at +4
// and the control word at +8.
constexpr uint32_t kDmaGpu = kDmaBase + 16 * 2;
constexpr uint32_t kBusy = 1u << 24;
constexpr uint32_t kFromRam = 1u << 0;
constexpr uint32_t kSliced = 1u << 9;
constexpr uint32_t kLinked = 2u << 9;

class GpuBus : public gtest_gpu::GpuTest {
 protected:
  void SetUp() override {
    vtest::reset_bus_with_machine_dma();
    GpuTest::SetUp();
  }
  static void dma2(uint32_t address, uint32_t block, uint32_t control) {
    dma_write(kDmaGpu, address);
    dma_write(kDmaGpu + 4, block);
    // Control goes last because its busy bit starts the transfer, so address and block must
    // already be in place. The advance then gives the transfer time to finish.
    dma_write(kDmaGpu + 8, control);
    dma_advance(100000);
  }
};

TEST_F(GpuBus, PortsOnTheBus) {
  psx_write_word(kGp1, 0x08000001);
  psx_write_word(kGp0, 0xE1000005);
  // Bit 17 is the 320-pixel width just set and the low 5 is the page from 0xE1. The other bits are
  // the idle port with the display off.
  EXPECT_EQ(psx_read_word(kGp1), (1u << 17) | (1u << 23) | (1u << 26) | (1u << 28) | 5u);
  psx_write_word(kGp1, 0x10000007);
  EXPECT_EQ(psx_read_word(kGp0), 2u);
  Gp0RingEntry e;
  ASSERT_EQ(gpu_gp0_ring_dump_frame(0, &e, 1), 1);
  EXPECT_EQ(e.src, kGp0) << "a port store is attributed to the port";
}

TEST_F(GpuBus, LinkedListReachesGp0WithItsRamSources) {
  // A node header holds its word count in the top byte and the next node's address below it: three
  // words here, then one at 0x2000, whose 0xFFFFFF ends the list.
  psx_write_word(0x1000, (3u << 24) | 0x2000);
  psx_write_word(0x1004, 0x020000FF);
  psx_write_word(0x1008, 0);
  psx_write_word(0x100C, 16 | 2u << 16);
  psx_write_word(0x2000, (1u << 24) | 0x00FFFFFF);
  psx_write_word(0x2004, 0xE6000001);
  dma2(0x1000, 0, kBusy | kLinked | kFromRam);
  EXPECT_EQ(take(), (std::vector<std::string>{"fill 0 0 16 2 001F", "mask 1 0"}));
  Gp0RingEntry e[2];
  ASSERT_EQ(gpu_gp0_ring_dump_frame(0, e, 2), 2);
  EXPECT_EQ(e[0].src, 0x1004u);
  EXPECT_EQ(e[1].src, 0x2004u);
}

TEST_F(GpuBus, BlockUploadAndReadBack) {
  psx_write_word(kGp0, 0xA0000000);
  psx_write_word(kGp0, 10 | 20u << 16);
  psx_write_word(kGp0, 4 | 1u << 16);
  psx_write_word(0x3000, 0x00020001);
  psx_write_word(0x3004, 0x00040003);
  dma2(0x3000, (1u << 16) | 2, kBusy | kSliced | kFromRam);
  EXPECT_EQ(take(), std::vector<std::string>{"xfer_in 10 20 4 1"});
  EXPECT_EQ(vram(13, 20), 4);

  psx_write_word(kGp0, 0xC0000000);
  psx_write_word(kGp0, 11 | 20u << 16);
  psx_write_word(kGp0, 3 | 1u << 16);
  // The upload left 1 to 4 at x 10 to 13. Reading three pixels from x 11 gives 2, 3 and 4, with
  // zero in the unused upper half.
  dma2(0x4000, (1u << 16) | 2, kBusy | kSliced);
  EXPECT_EQ(psx_read_word(0x4000), 0x00030002u);
  EXPECT_EQ(psx_read_word(0x4004), 0x00000004u);
  EXPECT_EQ(psx_read_word(kGp1) & (1u << 27), 0u);
}

}  // namespace
