// The timing switches, each read once per process: this executable runs with
// "PSX_LOAD_DELAY=0", "PSX_MMIO_WAIT=0", "PSX_ICACHE=0", "PSX_POLL_PROOF=3"
// and "PSX_IDLE_SKIP=yes" (set by its CTest entry).
#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"

namespace {

class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_reset();
    psx_cycles_reset();
    psx_cycles_resync_after_restore();
    std::memset(&cpu, 0, sizeof cpu);
    cpu.pending_load_reg = kPsxNoLoadReg;
    psx_cyc_step(&cpu, 0);  // no load committed: LWC2 pays the extra 2
  }
  template <typename F>
  uint64_t cost(F f) {
    const uint64_t before = psx_get_cycle_count();
    f();
    return psx_get_cycle_count() - before;
  }
  CPUState cpu;
};

TEST_F(SwitchesTest, LoadDelayOffMakesLoadsPlainBusReads) {
  memory_get_ram_ptr()[0x100] = 0x5A;
  uint32_t v = 0;
  EXPECT_EQ(cost([&] { v = psx_cyc_load_word(&cpu, 0x80000100u, 5, 0); }), 0u);
  EXPECT_EQ(v, 0x5Au);
  EXPECT_EQ(cost([&] { psx_cyc_load_byte(&cpu, 0x1F801800u, 5, 0); }), 0u);
  EXPECT_EQ(cpu.pending_load_reg, kPsxNoLoadReg);
}

TEST_F(SwitchesTest, Lwc2StillPaysWithPollProofAndDefaultPortWaits) {
  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&cpu, 0x80000100u); }), 2u + 4 + 3);  // RAM plus poll-proof
  SetUp();
  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&cpu, 0x1F801800u); }), 2u + 1);  // CD-ROM port at the default wait
}

TEST_F(SwitchesTest, IcacheOffChargesNothing) {
  EXPECT_EQ(psx_icache_enabled(), 0);
  EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0xBFC00000u); }), 0u);
  EXPECT_EQ(cost([&] { psx_icache_fetch(&cpu, 0x80001000u); }), 0u);
}

TEST_F(SwitchesTest, IdleSkipNeedsALeadingOne) { EXPECT_EQ(psx_idle_skip_is_enabled(), 0); }

}  // namespace
