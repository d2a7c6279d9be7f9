// DMA controller: every channel and mode against fake devices, completion and
// interrupt timing, cancel, the register forms, the fatal guest mistakes and
// the snapshot section.
#include "core/dma.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/code_guard.h"
#include "core/memory.h"
#include "tests/support/fake_devices.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kAllEnabled = 0x07654321u | 0x08888888u;
constexpr uint32_t kBusy = 1u << 24;
constexpr uint32_t kTrigger = 1u << 28;
constexpr uint32_t kFromRam = 1u << 0;
constexpr uint32_t kStepBack = 1u << 1;
constexpr uint32_t kSliced = 1u << 9;
constexpr uint32_t kLinked = 2u << 9;
constexpr uint32_t kMaster = 1u << 23;
constexpr uint32_t kDmaIrqBit = 1u << 3;

uint32_t madr(int ch) { return kDmaBase + 16 * ch; }
uint32_t bcr(int ch) { return kDmaBase + 16 * ch + 4; }
uint32_t chcr(int ch) { return kDmaBase + 16 * ch + 8; }
uint32_t enable(int ch) { return 1u << (16 + ch); }
uint32_t flag(int ch) { return 1u << (24 + ch); }

class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_reset();
    code_guard_reset();
    dma_init();
    dma_write(kDmaDpcrPort, kAllEnabled);
  }
  void start(int ch, uint32_t address, uint32_t block, uint32_t control) {
    dma_write(madr(ch), address);
    dma_write(bcr(ch), block);
    dma_write(chcr(ch), control);
  }
  bool busy(int ch) { return (dma_read(chcr(ch)) & kBusy) != 0; }
  void fill(uint32_t addr, uint32_t n, uint32_t first) {
    for (uint32_t i = 0; i < n; ++i) psx_write_word(addr + 4 * i, first + i);
  }
  bool irq() { return (i_stat & kDmaIrqBit) != 0; }
  vtest::FakeDmaDevices dev;
};

TEST_F(DmaTest, GpuBlockTransferCompletesAfterOneCyclePerWord) {
  const struct {
    uint32_t dicr;
    bool raises;
  } cases[] = {{kMaster | enable(2), true}, {enable(2), false}};
  for (const auto& c : cases) {
    SetUp();
    dev.gp0_words.clear();
    dev.gp0_sources.clear();
    i_stat = 0;
    dma_write(kDmaDicrPort, c.dicr);
    fill(0x10000, 64, 0xA000);
    start(2, 0x80010000u, (4u << 16) | 16, kBusy | kSliced | kFromRam);

    ASSERT_EQ(dev.gp0_words.size(), 64u);
    EXPECT_EQ(dev.gp0_words.front(), 0xA000u);
    EXPECT_EQ(dev.gp0_words.back(), 0xA000u + 63);
    EXPECT_EQ(dev.gp0_sources[1], 0x10004u);
    EXPECT_EQ(dev.seen_exec_depth, 1);
    EXPECT_EQ(dev.seen_cur_ch, 2);
    EXPECT_EQ(g_dma_exec_depth, 0);
    EXPECT_EQ(g_dma_cur_ch, -1);
    EXPECT_EQ(dma_read(madr(2)), 0x10100u);
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 64u);

    dma_advance(63);
    EXPECT_TRUE(busy(2));
    dma_advance(1);
    EXPECT_FALSE(busy(2));
    EXPECT_EQ((dma_read(kDmaDicrPort) & flag(2)) != 0, c.raises);
    EXPECT_EQ(irq(), c.raises);
  }
}

TEST_F(DmaTest, FlagAlreadySetHoldsTheInterruptUntilAcknowledged) {
  dma_write(kDmaDicrPort, kMaster | enable(2) | enable(4));
  start(2, 0x1000, 1, kBusy | kFromRam);
  dma_advance(1);
  EXPECT_TRUE(irq());
  i_stat = 0;
  start(4, 0x2000, 1, kBusy | kFromRam);
  dma_advance(48);
  EXPECT_NE(dma_read(kDmaDicrPort) & flag(4), 0u);
  EXPECT_FALSE(irq());
  // Writing 1 to the flags acknowledges them; the next completion raises again.
  dma_write(kDmaDicrPort, kMaster | enable(2) | enable(4) | flag(2) | flag(4));
  EXPECT_EQ(dma_read(kDmaDicrPort) & 0xFF000000u, 0u);
  start(2, 0x1000, 1, kBusy | kFromRam);
  dma_advance(1);
  EXPECT_TRUE(irq());
}

TEST_F(DmaTest, ForceBitRaisesOnceAndSetsTheMasterFlag) {
  dma_write(kDmaDicrPort, 1u << 15);
  EXPECT_TRUE(irq());
  EXPECT_NE(dma_read(kDmaDicrPort) & 0x80000000u, 0u);
  i_stat = 0;
  dma_write(kDmaDicrPort, 1u << 15);
  EXPECT_FALSE(irq());
}

TEST_F(DmaTest, DicrReadAndMaskedWrites) {
  dma_write(kDmaDicrPort, 0xFFFFFFFFu);  // flags written as 1 are acknowledged
  EXPECT_EQ(dma_read(kDmaDicrPort), 0x80FF807Fu);  // bits 7-14 read 0, bit 31 from the force bit
  dma_write(kDmaDicrPort, 0);
  // A byte store to 0x1F8010F6 reaches only bits 16-23.
  dma_write_masked(kDmaDicrPort, 0xFFFFFFFFu, 0x00FF0000u);
  EXPECT_EQ(dma_get_dicr(), 0x00FF0000u);
  // A half store into a channel register keeps the other half.
  dma_write(madr(1), 0x11112222u);
  dma_write_masked(madr(1), 0xAAAA0000u, 0xFFFF0000u);
  EXPECT_EQ(dma_read(madr(1)), 0xAAAA2222u);
  dma_write_masked(kDmaDpcrPort, 0x0000FF00u, 0x0000FF00u);
  EXPECT_EQ(dma_get_dpcr(), (kAllEnabled & 0xFFFF00FFu) | 0x0000FF00u);
}

TEST_F(DmaTest, UnownedPortsAreOpenBus) {
  const uint64_t reads = g_io_openbus_reads;
  const uint64_t writes = g_io_openbus_writes;
  EXPECT_EQ(dma_read(0x1F8010F8u), 0u);
  EXPECT_EQ(dma_read(0x1F801081u), 0u);
  EXPECT_EQ(dma_read(madr(3) + 0xC), 0u);  // the channel's fourth word: not open bus
  dma_write(0x1F8010FCu, 1);
  dma_write(madr(3) + 0xC, 1);
  EXPECT_EQ(g_io_openbus_reads, reads + 2);
  EXPECT_EQ(g_io_openbus_writes, writes + 1);
}

TEST_F(DmaTest, OrderingTableClear) {
  start(6, 0x100010, 4, kBusy | kTrigger | kStepBack);
  EXPECT_EQ(psx_read_word(0x100010), 0x10000Cu);
  EXPECT_EQ(psx_read_word(0x10000C), 0x100008u);
  EXPECT_EQ(psx_read_word(0x100008), 0x100004u);
  EXPECT_EQ(psx_read_word(0x100004), 0xFFFFFFu);
  EXPECT_EQ(psx_read_word(0x100000), 0u);
  EXPECT_EQ(dma_read(madr(6)), 0x100010u);
  EXPECT_FALSE(busy(6));
  EXPECT_EQ(dma_read(chcr(6)) & kTrigger, 0u);
}

TEST_F(DmaTest, GpuLinkedList) {
  psx_write_word(0x1000, (2u << 24) | 0x2000);
  fill(0x1004, 2, 0x11);
  psx_write_word(0x2000, (1u << 24) | 0x3000);
  psx_write_word(0x2004, 0x21);
  psx_write_word(0x3000, 0x00FFFFFF);
  start(2, 0x1000, 0, kBusy | kLinked | kFromRam);

  EXPECT_EQ(dev.linked_list_starts, 1);
  EXPECT_EQ(dev.gp0_words, (std::vector<uint32_t>{0x11, 0x12, 0x21}));
  EXPECT_EQ(dev.gp0_sources, (std::vector<uint32_t>{0x1004, 0x1008, 0x2004}));
  EXPECT_EQ(dma_read(madr(2)), 0x00FFFFFFu);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 6u);  // three headers and three payload words
}

TEST_F(DmaTest, GpuToRamAndEmptyTransfers) {
  dev.gpuread_words = {0x1111, 0x2222, 0x3333};
  start(2, 0x4000, (1u << 16) | 3, kBusy | kSliced);
  EXPECT_EQ(psx_read_word(0x4000), 0x1111u);
  EXPECT_EQ(psx_read_word(0x4008), 0x3333u);
  EXPECT_TRUE(busy(2));
  dma_advance(3);
  EXPECT_FALSE(busy(2));

  start(2, 0x80004002u, 3, kBusy);  // to RAM outside block mode: nothing moves
  EXPECT_FALSE(busy(2));
  start(2, 0x80004002u, 0, kBusy | kSliced | kFromRam);  // BS x BA = 0
  EXPECT_FALSE(busy(2));
  EXPECT_EQ(dma_read(madr(2)), 0x4000u);
  EXPECT_TRUE(dev.gp0_words.empty());
}

TEST_F(DmaTest, CdromSectorMovesOneWordPerCreditedCycle) {
  dma_write(kDmaDicrPort, kMaster | enable(3));
  for (uint32_t i = 0; i < 512; ++i) dev.cdrom_words.push_back(0xC0000000u + i);
  start(3, 0x80020000u, 0, kBusy | kTrigger);  // BS 0: the sector's word count
  EXPECT_EQ(dma_cdrom_transfer_active(), 1);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 512u);

  dma_advance(511);
  EXPECT_TRUE(busy(3));
  EXPECT_EQ(psx_read_word(0x20000 + 4 * 510), 0xC0000000u + 510);
  EXPECT_EQ(dev.seen_cur_ch, 3);
  dma_advance(1);
  EXPECT_FALSE(busy(3));
  EXPECT_EQ(dma_cdrom_transfer_active(), 0);
  EXPECT_EQ(dma_read(madr(3)), 0x20800u);
  EXPECT_TRUE(irq());
  EXPECT_EQ(dirty_ram_is_dirty(0x20000), 1);  // loaded data may be code
  EXPECT_EQ(dirty_ram_is_dirty(0x21000), 0);

  const CdromDmaHistoryRecord* ring = nullptr;
  ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 1u);
  EXPECT_EQ(ring[0].moved_words, 512u);
  EXPECT_EQ(ring[0].completed, 1u);
  EXPECT_EQ(ring[0].first_words[0], 0xC0000000u);
  EXPECT_EQ(ring[0].last_words[15], 0xC0000000u + 511);
}

TEST_F(DmaTest, CdromWaitsForTheDriveWithoutCreditingCycles) {
  start(3, 0x20000, 4, kBusy);
  dma_advance(100000);  // no data yet: nothing credited
  EXPECT_TRUE(busy(3));
  dev.cdrom_words = {1, 2, 3, 4};
  dma_advance(3);
  EXPECT_TRUE(busy(3));
  EXPECT_EQ(dma_read(madr(3)), 0x2000Cu);
  dma_advance(1);
  EXPECT_FALSE(busy(3));
  EXPECT_EQ(psx_read_word(0x2000C), 4u);
}

// A transfer longer than the sector the drive holds moves what there is and
// then waits for the next sector without an event of its own: the clock is
// not stepped while it waits, and the words left move once data are back.
TEST_F(DmaTest, CdromTransferWaitingForTheNextSectorHasNoEvent) {
  dma_write(kDmaDicrPort, kMaster | enable(3));
  for (uint32_t i = 0; i < 8; ++i) dev.cdrom_words.push_back(i);
  start(3, 0x20000, 12, kBusy);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 12u);
  dma_advance(12);  // eight words arrive, four are still wanted
  EXPECT_TRUE(busy(3));
  EXPECT_EQ(dma_read(madr(3)), 0x20020u);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  dma_advance(200000);
  EXPECT_TRUE(busy(3));

  dev.cdrom_words = {8, 9, 10, 11};
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0u);  // the credit left covers them
  dma_advance(1);
  EXPECT_FALSE(busy(3));
  EXPECT_EQ(psx_read_word(0x2002C), 11u);
  EXPECT_TRUE(irq());
}

TEST_F(DmaTest, CdromTransferOnADisabledChannelHasNoEvent) {
  dev.cdrom_words = {1, 2, 3};
  start(3, 0x20000, 4, kBusy);
  dma_write(kDmaDpcrPort, kAllEnabled & ~(1u << 15));
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(DmaTest, CancellingACdromTransferKeepsTheAddressReached) {
  dma_write(kDmaDicrPort, kMaster | enable(3));
  for (uint32_t i = 0; i < 512; ++i) dev.cdrom_words.push_back(i);
  start(3, 0x20000, 512, kBusy);
  dma_advance(100);
  dma_write(chcr(3), 0);
  EXPECT_EQ(dma_read(madr(3)), 0x20000u + 400);
  EXPECT_EQ(dma_read(kDmaDicrPort) & flag(3), 0u);
  EXPECT_FALSE(irq());
  dma_advance(1000);
  EXPECT_EQ(dev.cdrom_words.size(), 412u);
  const CdromDmaHistoryRecord* ring = nullptr;
  ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 1u);
  EXPECT_EQ(ring[0].completed, 0u);
}

TEST_F(DmaTest, CdromFromRamIsRefused) {
  dma_write(kDmaDicrPort, kMaster | enable(3));
  start(3, 0x20000, 4, kBusy | kTrigger | kFromRam);
  EXPECT_EQ(dma_read(chcr(3)) & (kBusy | kTrigger), 0u);
  EXPECT_FALSE(irq());
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(DmaTest, DisabledChannelStartsOnlyOnTheNextChcrWrite) {
  dma_write(kDmaDpcrPort, kAllEnabled & ~(1u << 19));
  fill(0x3000, 2, 7);
  start(4, 0x3000, 2, kBusy | kFromRam);
  EXPECT_TRUE(dev.spu_written.empty());
  EXPECT_TRUE(busy(4));
  dma_write(kDmaDpcrPort, kAllEnabled);
  dma_advance(1000);
  EXPECT_TRUE(dev.spu_written.empty());
  dma_write(chcr(4), kBusy | kFromRam);
  EXPECT_EQ(dev.spu_written, (std::vector<uint32_t>{7, 8}));
}

TEST_F(DmaTest, SpuTransfersInBothDirections) {
  fill(0x3000, 4, 0x50);
  start(4, 0x3000, (2u << 16) | 2, kBusy | kSliced | kFromRam);
  EXPECT_EQ(dev.spu_written, (std::vector<uint32_t>{0x50, 0x51, 0x52, 0x53}));
  EXPECT_EQ(dma_read(madr(4)), 0x3010u);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 4u * 48);
  dma_advance(4 * 48);
  EXPECT_FALSE(busy(4));

  // Sound RAM to main RAM: the words come from the SPU.
  dev.spu_ram_words = {0xAA, 0xBB};
  start(4, 0x5000, 2, kBusy);
  EXPECT_EQ(psx_read_word(0x5000), 0xAAu);
  EXPECT_EQ(psx_read_word(0x5004), 0xBBu);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 2u * 48);
}

TEST_F(DmaTest, MdecInputIsPacedOneWordPerCycle) {
  dma_write(kDmaDicrPort, kMaster | enable(0));
  fill(0x6000, 16, 0x100);
  start(0, 0x6000, 16, kBusy | kFromRam);
  EXPECT_TRUE(dev.mdec_in.empty());
  dma_advance(10);
  EXPECT_EQ(dev.mdec_in.size(), 10u);
  dev.mdec_accepting = false;
  dma_advance(100);  // the decoder is busy: nothing credited
  dev.mdec_accepting = true;
  dma_advance(5);
  EXPECT_TRUE(busy(0));
  dma_advance(1);
  EXPECT_FALSE(busy(0));
  EXPECT_EQ(dev.mdec_in.back(), 0x10Fu);
  EXPECT_TRUE(irq());
}

TEST_F(DmaTest, MdecOutputCostsFourteenCyclesPerWord) {
  dev.mdec_out = {1, 2, 3};
  start(1, 0x7000, 3, kBusy);
  dma_advance(13);
  EXPECT_EQ(psx_read_word(0x7000), 0u);
  dma_advance(1);
  EXPECT_EQ(psx_read_word(0x7000), 1u);
  EXPECT_EQ(dev.seen_cur_ch, 1);
  dma_advance(27);
  EXPECT_TRUE(busy(1));
  dma_advance(1);
  EXPECT_FALSE(busy(1));
  EXPECT_EQ(psx_read_word(0x7008), 3u);
}

// A transfer the decoder cannot serve yet reports no event, so the clock is
// not stepped while it waits; one it can serve reports the cycles its words
// need, so the clock does not wake once per word either.
TEST_F(DmaTest, MdecTransfersReportEventsOnlyWhileTheDecoderIsReady) {
  dev.mdec_accepting = false;
  start(0, 0x6000, 16, kBusy | kFromRam);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  dma_advance(100000);
  EXPECT_TRUE(dev.mdec_in.empty());
  dev.mdec_accepting = true;
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 16u);
  dma_advance(16);
  EXPECT_FALSE(busy(0));

  start(1, 0x7000, 4, kBusy);  // nothing decoded yet
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  dev.mdec_out = {1, 2};
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 4u * 14);
  dma_advance(100000);  // a long step ends the wait: credited only what 4 words need
  EXPECT_EQ(psx_read_word(0x7004), 2u);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  dev.mdec_out = {3, 4};
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0u);  // the banked credit covers them
  dma_advance(1);
  EXPECT_FALSE(busy(1));
  EXPECT_EQ(psx_read_word(0x700C), 4u);

  // Disabled in DPCR: nothing moves, so nothing to wake for.
  dev.mdec_out = {5};
  start(1, 0x7000, 1, kBusy);
  dma_write(kDmaDpcrPort, kAllEnabled & ~(8u << 4));
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(DmaTest, MdecWrongDirectionCompletesWithoutData) {
  start(0, 0x6000, 4, kBusy);  // input channel programmed towards RAM
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0u);
  dma_advance(1);
  EXPECT_FALSE(busy(0));
  EXPECT_TRUE(dev.mdec_in.empty());
}

TEST_F(DmaTest, NextEventQueries) {
  dma_write(kDmaDicrPort, kMaster | enable(4));
  start(2, 0x1000, 8, kBusy | kFromRam);
  start(4, 0x1000, 1, kBusy | kFromRam);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 8u);
  EXPECT_EQ(dma_cycles_to_irq(~kDmaIrqBit), 0xFFFFFFFFu);
  EXPECT_EQ(dma_cycles_to_deliverable_irq(0xFFFFFFFFu), 48u);  // only channel 4 interrupts
  EXPECT_EQ(dma_cycles_to_deliverable_irq(~kDmaIrqBit), 0xFFFFFFFFu);
}

TEST_F(DmaTest, SnapshotRestoresTransfersInFlight) {
  for (uint32_t i = 0; i < 8; ++i) dev.cdrom_words.push_back(i);
  start(3, 0x20000, 8, kBusy);
  dma_advance(3);
  start(2, 0x1000, 5, kBusy | kFromRam);
  std::vector<uint8_t> saved(dma_snapshot_bytes());
  ASSERT_EQ(saved.size(), 236u);
  dma_snapshot_write(saved.data());

  dma_init();
  EXPECT_EQ(dma_snapshot_read(saved.data(), 235), 0);
  EXPECT_EQ(dma_get_dpcr(), 0x07654321u);  // a refused section changes nothing
  ASSERT_EQ(dma_snapshot_read(saved.data(), 236), 1);
  EXPECT_EQ(dma_get_dpcr(), kAllEnabled);
  EXPECT_TRUE(busy(2));
  EXPECT_EQ(dma_cdrom_transfer_active(), 1);
  EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 5u);
  dma_advance(5);
  EXPECT_FALSE(busy(2));
  EXPECT_FALSE(busy(3));  // the five words left arrived in the same step
  EXPECT_EQ(dma_read(madr(3)), 0x20020u);

  dma_snapshot_read(saved.data(), 236);
  std::vector<uint8_t> round(236);
  dma_snapshot_write(round.data());
  EXPECT_EQ(round, saved);
}

// Stepping skips the channels once it has found nothing in flight; every way
// a transfer comes into flight (a delayed completion, a CD-ROM transfer, a
// snapshot restore) must be noticed after such an idle stretch.
TEST_F(DmaTest, TransfersStartedAfterAnIdleStretchAreStepped) {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  auto idle_stretch = [] {
    EXPECT_EQ(dma_cycles_to_irq(kNone), kNone);
    dma_advance(1000);
  };
  idle_stretch();
  start(2, 0x1000, 5, kBusy | kFromRam);
  EXPECT_EQ(dma_cycles_to_irq(kNone), 5u);
  std::vector<uint8_t> saved(dma_snapshot_bytes());
  dma_snapshot_write(saved.data());
  dma_advance(5);
  EXPECT_FALSE(busy(2));

  idle_stretch();
  for (uint32_t i = 0; i < 8; ++i) dev.cdrom_words.push_back(i);
  start(3, 0x20000, 8, kBusy);
  EXPECT_EQ(dma_cycles_to_irq(kNone), 8u);
  dma_advance(8);
  EXPECT_FALSE(busy(3));
  EXPECT_EQ(dma_read(madr(3)), 0x20020u);

  idle_stretch();
  ASSERT_EQ(dma_snapshot_read(saved.data(), static_cast<uint32_t>(saved.size())), 1);
  EXPECT_TRUE(busy(2));
  EXPECT_EQ(dma_cycles_to_irq(kNone), 5u);
  dma_advance(5);
  EXPECT_FALSE(busy(2));
}

TEST_F(DmaTest, TraceRecordsStartsWritesAndCompletions) {
  dma_debug_clear_trace();
  dma_write(kDmaDicrPort, kMaster | enable(6));
  start(6, 0x100, 2, kBusy);
  const DmaTraceRecord* ring = nullptr;
  ASSERT_EQ(dma_debug_get_trace(&ring), 3u);
  EXPECT_EQ(ring[0].kind, uint32_t('W'));
  EXPECT_EQ(ring[0].channel, -1);
  EXPECT_EQ(ring[1].kind, uint32_t('S'));
  EXPECT_EQ(ring[1].words, 2u);
  EXPECT_EQ(ring[2].kind, uint32_t('C'));
  EXPECT_EQ(ring[2].dicr_after & flag(6), flag(6));
  EXPECT_EQ(ring[2].istat_after & kDmaIrqBit, kDmaIrqBit);
}

// ---- Guest mistakes that end the run ---------------------------------------

class DmaDeathTest : public DmaTest {};

TEST_F(DmaDeathTest, OversizedAndUnimplementedTransfersStopTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each stop names its reason on the console, after the report is written.
  const std::string kReportNote = " \\(report: psx_last_run_report.json\\)\n$";
  vtest::TempDir dir;
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        start(2, 0x1000, (0x81u << 16) | 0x1000, kBusy | kSliced | kFromRam);
      },
      ::testing::ExitedWithCode(1),
      "vantrel: fatal: DMA ch2 insane transfer length 0x81000 words \\(MADR=.*" + kReportNote);
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        start(5, 0x1000, 1, kBusy);
      },
      ::testing::ExitedWithCode(1),
      "vantrel: fatal: DMA ch5: transfer triggered but not implemented \\(CHCR=0x[0-9A-F]{8}\\)" + kReportNote);
  dev.cdrom_sector_words = 0x80001;
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        start(3, 0x1000, 0, kBusy);
      },
      ::testing::ExitedWithCode(1), "vantrel: fatal: DMA ch3 insane transfer length 0x80001 words .*" + kReportNote);
  // The largest legal sliced transfer does not stop.
  start(2, 0x1000, (0x80u << 16) | 0x1000, kBusy | kSliced | kFromRam);
  EXPECT_EQ(dev.gp0_words.size(), 0x80000u);
}

}  // namespace
