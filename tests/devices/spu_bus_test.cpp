// The SPU as the machine reaches it: its registers on the bus and sound RAM
// through DMA channel 4 in both directions.
#include <gtest/gtest.h>

#include "core/dma.h"
#include "core/memory.h"
#include "devices/audio_trace.h"
#include "devices/spu.h"
#include "tests/support/machine_bus.h"

namespace {

// Each channel has 16 bytes of registers, so channel 4 starts at 16 * 4; dma4 uses the address at
// +0, the block register at +4 and the control at +8.
constexpr uint32_t kDmaSpu = kDmaBase + 16 * 4;
constexpr uint32_t kBusy = 1u << 24;
constexpr uint32_t kFromRam = 1u << 0;
constexpr uint32_t kSliced = 1u << 9;
constexpr uint32_t kTransferAddr = 0x1F801DA6;

class SpuBus : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::reset_bus_with_machine_dma();
    spu_init();
    audio_trace_init();
  }
  // Asks for one block of the given number of words. The control value goes last because it
  // carries the busy bit that starts the transfer, and the clock then advances far enough for the
  // data to have arrived before the caller checks it.
  static void dma4(uint32_t address, uint32_t words, uint32_t control) {
    dma_write(kDmaSpu, address);
    dma_write(kDmaSpu + 4, (1u << 16) | words);
    dma_write(kDmaSpu + 8, control);
    dma_advance(100000);
  }
};

TEST_F(SpuBus, RegistersAnswerHalfwordAccesses) {
  psx_write_half(0x1F801D80, 0x3FFF);
  EXPECT_EQ(psx_read_half(0x1F801D80), 0x3FFFu);
  EXPECT_EQ(psx_read_half(0x1F801DAE), 0x0400u);
  psx_write_half(0x1F801E80, 0x1234);
  EXPECT_EQ(psx_read_half(0x1F801E80), 0u) << "beyond the register file";
}

TEST_F(SpuBus, Channel4CarriesSoundRamBothWays) {
  // Word i holds the byte i + 1 four times, so a byte in sound RAM tells which word it came from.
  for (uint32_t i = 0; i < 8; ++i) psx_write_word(0x3000 + 4 * i, 0x01010101u * (i + 1));
  psx_write_half(kTransferAddr, 0x4000 / 8);
  dma4(0x3000, 8, kBusy | kSliced | kFromRam);
  uint8_t got[32];
  ASSERT_EQ(spu_ram_peek(0x4000, got, 32), 32);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[31], 8);
  AudioEvent ev;
  ASSERT_EQ(audio_trace_events_get(&ev, 1), 1);
  EXPECT_EQ(ev.kind, kAudioEventDma);
  EXPECT_EQ(ev.a, 8);
  EXPECT_EQ(ev.b, 0x3000u);

  // 0x4008 lies two words into the upload, so reading back starts with the third word, 0x03030303.
  psx_write_half(kTransferAddr, 0x4008 / 8);
  dma4(0x5000, 4, kBusy | kSliced);
  EXPECT_EQ(psx_read_word(0x5000), 0x03030303u);
  EXPECT_EQ(psx_read_word(0x500C), 0x06060606u);
}

}  // namespace
