// Instruction cache: refill cost by word position, hits after a refill,
// uncached segments, eviction, and the shadow a miss ends.
#include "core/psx_icache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"

namespace {

class IcacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_reset();
    psx_cycles_reset();
    psx_cycles_resync_after_restore();
    psx_icache_reset();
    std::memset(&cpu, 0, sizeof cpu);
    cpu.pending_load_reg = kPsxNoLoadReg;
  }
  uint64_t fetch(uint32_t pc) {
    const uint64_t before = psx_get_cycle_count();
    psx_icache_fetch(&cpu, pc);
    return psx_get_cycle_count() - before;
  }
  CPUState cpu;
};

TEST_F(IcacheTest, RefillFromTheMissedWordToTheLineEnd) {
  ASSERT_EQ(psx_icache_enabled(), 1);
  EXPECT_EQ(fetch(0x80001008u), 5u);  // word 2 of its line
  EXPECT_EQ(fetch(0x80001008u), 0u);
  EXPECT_EQ(fetch(0x8000100Cu), 0u);
  EXPECT_EQ(fetch(0x80001004u), 6u);  // words before the missed one stay invalid
  EXPECT_EQ(fetch(0x80001000u), 7u);
  EXPECT_EQ(fetch(0x80001004u), 0u);
}

TEST_F(IcacheTest, TagsHoldTheWholeAddress) {
  EXPECT_EQ(fetch(0x80001000u), 7u);
  EXPECT_EQ(fetch(0x80002000u), 7u);  // same slot, other line: evicts
  EXPECT_EQ(fetch(0x80001000u), 7u);
  EXPECT_EQ(fetch(0x00001000u), 7u);  // KUSEG alias of the same word
  psx_icache_reset();
  EXPECT_EQ(fetch(0x00001000u), 7u);
}

TEST_F(IcacheTest, UncachedSegmentsPayEveryFetch) {
  EXPECT_EQ(fetch(0xBFC00000u), 4u);
  EXPECT_EQ(fetch(0xBFC00000u), 4u);
  EXPECT_EQ(fetch(0xA0001000u), 4u);
  EXPECT_EQ(fetch(0x9FFFFFF0u), 7u);  // last KSEG0 line is cached
  EXPECT_EQ(fetch(0x9FFFFFF0u), 0u);
}

TEST_F(IcacheTest, MissEndsTheOpenLoadShadow) {
  cpu.load_shadow[5] = 4;
  cpu.shadow_reg = 5;
  fetch(0x80001000u);
  EXPECT_EQ(cpu.load_shadow[5], 0u);
  EXPECT_EQ(cpu.shadow_reg, 0u);
  cpu.load_shadow[5] = 4;  // a hit leaves it alone
  cpu.shadow_reg = 5;
  fetch(0x80001000u);
  EXPECT_EQ(cpu.load_shadow[5], 4u);
}

// The inline probe stores the model's state word back after a refill, so the
// refill must leave it as it was.
TEST_F(IcacheTest, RefillLeavesTheLoadModelStateWord) {
  uint32_t line = 0x80001000u;
  for (const uint8_t state : {kPsxLoadBusy, kPsxLoadQuiet, kPsxLoadUnsettled, kPsxLoadOneShadow, kPsxLoadPending}) {
    cpu.load_quiet = state;
    cpu.load_shadow[5] = 4;
    cpu.shadow_reg = 5;
    psx_icache_fetch_miss(&cpu, line);
    EXPECT_EQ(cpu.load_shadow[5], 0u);
    EXPECT_EQ(cpu.load_quiet, state);
    line += 16;
  }
}

}  // namespace
