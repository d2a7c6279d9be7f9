// The card read summary keeps the first 32 reads; the data-write watch
// catches one matching store per arm and wraps its ring.
#include "debug/card_read_summary.h"

#include <gtest/gtest.h>

#include "debug/card_data_writes.h"
#include "core/psx_abi.h"
#include "debug/debug_server.h"

namespace {

// Both recorders keep their state outside the fixture, so each test has to start from a reset.
class CardRecorders : public ::testing::Test {
 protected:
  void SetUp() override {
    card_read_summary_reset();
    card_data_writes_reset();
  }
  // Resetting here as well keeps an armed watch or its bit in g_debug_store_watch from outliving
  // the test.
  void TearDown() override { SetUp(); }
};

TEST_F(CardRecorders, SummaryKeepsTheFirst32Reads) {
  uint8_t data[128];
  for (int i = 0; i < 128; ++i) data[i] = static_cast<uint8_t>(i + 1);
  g_debug_current_func_addr = 0x80011110;
  // One read more than the summary holds. The sector number equals the loop index, so slot 31
  // shows whether read 32 was dropped or overwrote something.
  for (int i = 0; i < 33; ++i) {
    card_read_summary_record(1, 0x52, static_cast<uint16_t>(i), 0x3C, 128, i == 1 ? nullptr : data);
  }
  const CardReadRecord* ring = nullptr;
  ASSERT_EQ(card_read_summary_get(&ring), 32u);
  EXPECT_EQ(ring[31].sector, 31) << "the 33rd read left the summary unchanged";
  EXPECT_EQ(ring[0].current_func, 0x80011110u);
  EXPECT_EQ(ring[0].slot, 1);
  EXPECT_EQ(ring[0].data[15], 16);
  EXPECT_EQ(ring[1].data[0], 0) << "no data given";
  // The destination goes to the newest held record, here slot 31.
  card_read_summary_set_dest(0x80040000);
  EXPECT_EQ(ring[31].dest_ram, 0x80040000u);
  card_read_summary_reset();
  EXPECT_EQ(card_read_summary_get(nullptr), 0u);
  card_read_summary_set_dest(0x1234);  // nothing held: no effect
  // The sequence restarts at 0 after a reset, and the destination set while the summary was empty
  // is not carried into this record.
  card_read_summary_record(0, 0x52, 7, 0, 0, nullptr);
  EXPECT_EQ(card_read_summary_get(&ring), 1u);
  EXPECT_EQ(ring[0].seq, 0u);
  EXPECT_EQ(ring[0].dest_ram, 0u);
}

TEST_F(CardRecorders, WatchCatchesOneMatchingStorePerArm) {
  EXPECT_EQ(card_data_writes_check(0x100, 0, 1), 0) << "never armed";
  card_data_writes_arm(0x00, 10, 5, 1);
  EXPECT_EQ(g_debug_store_watch & kStoreWatchCardData, kStoreWatchCardData);
  // A store that does not match leaves the watch armed for the next one.
  EXPECT_EQ(card_data_writes_check(0x100, 0x01, 1), 0);
  // Set before the check, because a match copies this address into its record.
  g_debug_last_store_pc = 0x80077770;
  EXPECT_EQ(card_data_writes_check(0x104, 0xABCD1200u, 4), 1) << "armed 0x00 matches any width";
  EXPECT_EQ(g_debug_store_watch & kStoreWatchCardData, 0);
  EXPECT_EQ(card_data_writes_check(0x108, 0, 1), 0) << "disarmed after its match";
  card_data_writes_arm(0x11, 10, 6, 0);
  card_data_writes_arm(0x22, 11, 7, 0);  // replaces the first
  EXPECT_EQ(card_data_writes_check(0x10C, 0x11, 1), 0);
  // The armed byte is the low byte of the halfword: 0x3322 ends in 0x22.
  EXPECT_EQ(card_data_writes_check(0x10E, 0x3322, 2), 1);
  const CardDataWriteRecord* ring = nullptr;
  uint64_t total = 0;
  uint32_t head = 0;
  ASSERT_EQ(card_data_writes_get(&ring, &total, &head), 2u);
  EXPECT_EQ(ring[0].addr, 0x104u);
  EXPECT_EQ(ring[0].store_pc, 0x80077770u);
  EXPECT_EQ(ring[0].mc_idx, 5);
  EXPECT_EQ(ring[0].slot, 1);
  EXPECT_EQ(ring[0].width, 4);
  EXPECT_EQ(ring[1].mc_state, 11);
  EXPECT_EQ(ring[1].value, 0x3322u);
}

TEST_F(CardRecorders, WriteRingWraps) {
  for (int i = 0; i < 5000; ++i) {
    // Each match disarms the watch, so every pass must arm it again.
    card_data_writes_arm(0x7F, 10, 0, 0);
    ASSERT_EQ(card_data_writes_check(static_cast<uint32_t>(i), 0x7F, 1), 1);
  }
  uint64_t total = 0;
  uint32_t head = 0;
  const CardDataWriteRecord* ring = nullptr;
  EXPECT_EQ(card_data_writes_get(&ring, &total, &head), 4096u);
  EXPECT_EQ(total, 5000u);
  // The head is the next slot to write: 5000 - 4096 = 904, which puts the newest record, sequence
  // 4999, in slot 903.
  EXPECT_EQ(head, 904u);
  EXPECT_EQ(ring[903].seq, 4999u);
  // Armed with 1 so that the check after the reset would match if the watch were still live.
  card_data_writes_arm(1, 10, 0, 0);
  card_data_writes_reset();
  EXPECT_EQ(card_data_writes_get(nullptr, &total, &head), 0u);
  EXPECT_EQ(card_data_writes_check(0, 1, 1), 0) << "a reset disarms";
  EXPECT_EQ(g_debug_store_watch, 0);
}

}  // namespace
