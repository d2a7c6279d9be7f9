// Cycle clock: deadlines, device step order and pieces, port sync, replay,
// one-cycle mode, and the idle-loop skip.
#include "core/psx_cycles.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles_inline.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/fake_devices.h"

namespace {

using vtest::FakeClockDevices;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_cycles_reset();
    psx_cycles_resync_after_restore();
  }
  void TearDown() override {
    g_ls_replay_active = 0;
    psx_cycles_reset();
  }
  FakeClockDevices dev;
};

TEST_F(ClockTest, ServiceRunsOnlyWhenTheDeadlineIsCrossed) {
  // A synchronised clock with nothing pending: the first charge runs a service
  // (deadline 0), after which the deadline sits 16,384 cycles ahead.
  psx_advance_cycles(1);
  dev.log.clear();
  for (int i = 0; i < 16; ++i) psx_advance_cycles(1000);  // count 16,001
  EXPECT_TRUE(dev.log.empty());
  psx_advance_cycles(1000);  // 17,001 crosses 16,385
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{17000});
  dev.log.clear();
  psx_advance_cycles(3000);  // 20,001: before the next deadline at 33,385
  EXPECT_TRUE(dev.log.empty());
  EXPECT_EQ(psx_get_cycle_count(), 20001u);
}

TEST_F(ClockTest, DevicesAreSteppedInOrderAndNeverAcrossAnEvent) {
  dev.set_event(FakeClockDevices::kTimers, 5000);
  dev.set_event(FakeClockDevices::kVblank, 12000);
  psx_advance_cycles(20000);

  EXPECT_EQ(dev.steps_of('s'), (std::vector<uint32_t>{5000, 7000, 8000}));
  EXPECT_EQ(dev.steps_of('i'), (std::vector<uint32_t>{5000, 7000, 8000}));
  // One 'e' after the wind-back, then per piece: serial, CD-ROM, DMA, counters,
  // interrupt controller, scheduled events.
  EXPECT_EQ(dev.order(), "e" "scdtie" "scdtie" "scdtie");
  // Each piece sees the clock already at the end of the piece.
  std::vector<uint64_t> clocks;
  for (const auto& s : dev.log) {
    if (s.device == 'i') clocks.push_back(s.clock);
  }
  EXPECT_EQ(clocks, (std::vector<uint64_t>{5000, 12000, 20000}));
  EXPECT_EQ(psx_get_cycle_count(), 20000u);
}

TEST_F(ClockTest, DeadlineFollowsTheNearestEvent) {
  psx_advance_cycles(1);  // service at 1: nothing pending, deadline 16,385
  dev.set_event(FakeClockDevices::kSio, 301);
  psx_devices_mmio_sync();  // deadline forced to 0
  psx_advance_cycles(1);    // service at 2 picks up the event at 301
  dev.log.clear();
  psx_advance_cycles(298);  // 300
  EXPECT_TRUE(dev.log.empty());
  psx_advance_cycles(1);  // 301
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{299});
}

TEST_F(ClockTest, PortAccessForcesAServiceAtTheNextCharge) {
  psx_advance_cycles(10);  // service, deadline 16,394
  psx_advance_cycles(90);  // 100, unsynchronised devices
  dev.log.clear();
  psx_devices_mmio_sync();  // brings the devices to 100
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{90});
  dev.log.clear();
  psx_devices_mmio_sync();  // already synchronised: no steps
  EXPECT_TRUE(dev.log.empty());
  psx_advance_cycles(1);
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{1});
}

// A port read that plans the next service: with its own sync it moves the
// service to the nearest event; after another access that still waits for its
// service at the next charge it changes nothing.
void plan_after_read(FakeClockDevices& dev, bool access_before, const std::vector<uint32_t>& steps_at_101,
                     const std::vector<uint32_t>& steps_at_301) {
  psx_advance_cycles(10);  // service, deadline 16,394
  dev.set_event(FakeClockDevices::kSio, 301);
  psx_advance_cycles(90);  // 100
  if (access_before) psx_devices_mmio_sync();
  psx_devices_mmio_sync();
  psx_devices_mmio_plan();
  dev.log.clear();
  psx_advance_cycles(1);  // 101
  EXPECT_EQ(dev.steps_of('i'), steps_at_101);
  dev.log.clear();
  psx_advance_cycles(200);  // 301
  EXPECT_EQ(dev.steps_of('i'), steps_at_301);
}

TEST_F(ClockTest, PortReadPlansTheServiceAtTheNearestEvent) { plan_after_read(dev, false, {}, {201}); }

TEST_F(ClockTest, PortReadLeavesAServiceAnotherAccessForcedAtTheNextCharge) {
  plan_after_read(dev, true, {1}, {200});
}

// A read may skip the sync only while a planned service lies ahead and no
// clock work or switch is in the way.
TEST_F(ClockTest, QuietUntilNowOnlyBeforeAPlannedService) {
  EXPECT_EQ(psx_devices_quiet_until_now(), 0) << "nothing planned yet";
  psx_advance_cycles(10);  // service, deadline 16,394
  EXPECT_EQ(psx_devices_quiet_until_now(), 1);
  psx_devices_mmio_sync();
  EXPECT_EQ(psx_devices_quiet_until_now(), 0) << "a port access forced the next service";
  psx_devices_mmio_plan();
  EXPECT_EQ(psx_devices_quiet_until_now(), 1);
  g_ls_replay_active = 1;
  EXPECT_EQ(psx_devices_quiet_until_now(), 0);
  g_ls_replay_active = 0;
  psx_cycles_set_conservative(1);
  EXPECT_EQ(psx_devices_quiet_until_now(), 0);
  psx_cycles_set_conservative(0);
  psx_advance_cycles(16383);  // 16,393: one cycle short of the deadline
  EXPECT_EQ(psx_devices_quiet_until_now(), 1);
  psx_cycle_count += 1;  // moved past the deadline without a charge
  EXPECT_EQ(psx_devices_quiet_until_now(), 0);
}

TEST_F(ClockTest, ReplayStopsTime) {
  psx_advance_cycles(5);
  g_ls_replay_active = 1;
  psx_advance_cycles(1000);
  EXPECT_EQ(psx_get_cycle_count(), 5u);
}

// The inline charge reads the limit alone: a switch set through its setter
// must act at the very next charge, well before the deadline, and stop acting
// once it is off again.
TEST_F(ClockTest, InlineChargesFollowTheSwitches) {
  psx_advance_cycles(1);  // service: the deadline is now 16,384 cycles away
  psx_cycles_set_replay(1);
  psx_advance_cycles_inline(1000);
  EXPECT_EQ(psx_get_cycle_count(), 1u);
  psx_cycles_set_replay(0);
  psx_advance_cycles_inline(1000);
  EXPECT_EQ(psx_get_cycle_count(), 1001u);
  dev.log.clear();
  psx_cycles_set_conservative(1);
  psx_advance_cycles_inline(10);
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>(10, 1));
  psx_cycles_set_conservative(0);
  psx_advance_cycles_inline(10);
  EXPECT_EQ(psx_get_cycle_count(), 1021u);
}

TEST_F(ClockTest, OneCycleModeStepsEveryCycle) {
  g_event_step_conservative = 1;
  psx_advance_cycles(10);
  EXPECT_EQ(dev.steps_of('s'), std::vector<uint32_t>(10, 1));
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>(10, 1));
  EXPECT_EQ(psx_get_cycle_count(), 10u);
}

// A CPU record whose load-delay model is quiet: its steps only add a cycle.
void make_quiet(CPUState* cpu) {
  std::memset(cpu, 0, sizeof *cpu);
  cpu->pending_load_reg = kPsxNoLoadReg;
  cpu->last_load_reg = kPsxNoLoadReg;
  cpu->load_quiet = kPsxLoadQuiet;
}

// A quiet step takes no limit test: the service for a deadline it passes runs
// at the next catch-up point, stepping the devices over the same events.
TEST_F(ClockTest, QuietStepsLeaveTheServiceToTheNextCatchUpPoint) {
  CPUState cpu;
  make_quiet(&cpu);
  psx_advance_cycles(1);
  dev.set_event(FakeClockDevices::kSio, 301);
  psx_devices_mmio_sync();
  psx_advance_cycles(1);  // service at 2 picks up the event at 301
  dev.log.clear();
  for (int i = 0; i < 399; ++i) psx_cyc_step_inline(&cpu, 1u << 4);
  EXPECT_TRUE(dev.log.empty());
  EXPECT_EQ(psx_get_cycle_count(), 401u);
  psx_clock_catch_up_inline();
  EXPECT_EQ(dev.steps_of('i'), (std::vector<uint32_t>{299, 100}));
  EXPECT_EQ(psx_get_cycle_count(), 401u);
  dev.log.clear();
  psx_clock_catch_up_inline();  // below the new deadline: nothing to do
  psx_cyc_step_inline(&cpu, 1u << 4);
  EXPECT_TRUE(dev.log.empty());
  EXPECT_EQ(psx_get_cycle_count(), 402u);
}

// Under the one-cycle switch the devices still see every cycle of the quiet
// steps, at the next catch-up or out-of-line charge.
TEST_F(ClockTest, OneCycleModeStepsTheDevicesThroughQuietSteps) {
  CPUState cpu;
  make_quiet(&cpu);
  psx_cycles_set_conservative(1);
  for (int i = 0; i < 5; ++i) psx_cyc_step_inline(&cpu, 1u << 4);
  psx_clock_catch_up_inline();
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>(5, 1));
  for (int i = 0; i < 3; ++i) psx_cyc_step_inline(&cpu, 1u << 4);
  psx_advance_cycles(2);
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>(10, 1));
  EXPECT_EQ(psx_get_cycle_count(), 10u);
  psx_cycles_set_conservative(0);
}

// Quiet steps count during a replay, but the replay ends where it began.
TEST_F(ClockTest, ReplayEndsWhereItBegan) {
  CPUState cpu;
  make_quiet(&cpu);
  psx_advance_cycles(5);
  psx_cycles_set_replay(1);
  dev.log.clear();
  for (int i = 0; i < 20000; ++i) psx_cyc_step_inline(&cpu, 1u << 4);
  psx_advance_cycles(100);
  psx_clock_catch_up_inline();
  EXPECT_TRUE(dev.log.empty());
  psx_cycles_set_replay(0);
  EXPECT_EQ(psx_get_cycle_count(), 5u);
}

TEST_F(ClockTest, ChargesMadeWhileDevicesAreSteppedDoNotNest) {
  // The interrupt controller charges cycles from inside its step (as the host
  // frame loop may); that only adds to the count.
  dev.set_charge_inside_step('i', 7);
  psx_advance_cycles(100);
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{100});
  EXPECT_EQ(psx_get_cycle_count(), 107u);
  dev.set_charge_inside_step(0, 0);
  dev.log.clear();
  psx_devices_mmio_sync();  // the 7 extra cycles reach the devices now
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{7});
}

TEST_F(ClockTest, RestoreRebasesReadyCyclesOntoTheNewTimeline) {
  CPUState cpu;
  std::memset(&cpu, 0, sizeof cpu);
  psx_advance_cycles(4000000000u);  // a long session: count 4e9
  cpu.muldiv_ready_cycle = psx_get_cycle_count() + 30;  // a DIV in flight
  cpu.gte_ready_cycle = psx_get_cycle_count() - 100;    // GTE idle

  psx_cycles_restore_clock(&cpu, 1000);  // load a state saved at cycle 1,000
  EXPECT_EQ(psx_get_cycle_count(), 1000u);
  EXPECT_EQ(cpu.muldiv_ready_cycle, 1030u);
  EXPECT_EQ(cpu.gte_ready_cycle, 1000u);

  // The first MFLO and GTE access after the load wait only what was left, and
  // the devices, synchronised at the restored cycle, see just those cycles.
  dev.log.clear();
  psx_muldiv_stall(&cpu);
  EXPECT_EQ(psx_get_cycle_count(), 1030u);
  psx_gte_stall(&cpu);
  EXPECT_EQ(psx_get_cycle_count(), 1030u);
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>{30});
}

// ---- Idle-loop skip ---------------------------------------------------------

class IdleSkipTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    memory_reset();
    std::memset(&cpu, 0, sizeof cpu);
    g_idle_skip_enabled = 1;  // as the debug server may set it
    i_mask = 0x7FF;
  }
  void TearDown() override {
    g_idle_skip_enabled = -1;
    ClockTest::TearDown();
  }
  // One loop iteration of `q` cycles followed by the check at `pc`.
  void iterate(uint32_t q, uint32_t pc = 0x80010000u) {
    psx_advance_cycles(q);
    psx_idle_note_check(&cpu, pc);
  }
  CPUState cpu;
};

TEST_F(IdleSkipTest, WaitLoopIsSkippedToTheNextEventOnTheFifthCheck) {
  const uint32_t q = 30;
  dev.set_event(FakeClockDevices::kVblank, 100000);
  for (int i = 0; i < 4; ++i) iterate(q);
  EXPECT_EQ(g_idle_skip_count, 0u);
  psx_advance_cycles(q);
  const uint64_t at_check = psx_get_cycle_count();
  psx_idle_note_check(&cpu, 0x80010000u);
  ASSERT_EQ(g_idle_skip_count, 1u);
  const uint64_t d = 100000 - at_check;
  const uint64_t skip = (d + q - 1) / q * q;
  EXPECT_EQ(g_idle_skip_cycles, skip);
  EXPECT_EQ(psx_get_cycle_count(), at_check + skip);
  EXPECT_GE(psx_get_cycle_count(), 100000u);  // at or just past the event
  EXPECT_LT(psx_get_cycle_count(), 100000u + q);
  EXPECT_EQ(g_idle_skip_last_quantum, q);
  EXPECT_EQ(g_idle_skip_last_pc, 0x80010000u);
}

TEST_F(IdleSkipTest, CountingRegisterLimitsTheSkip) {
  dev.set_event(FakeClockDevices::kVblank, 1000000);
  const struct {
    uint32_t at_fifth_check;  // register 8 when the skip is decided
    uint32_t skipped;
    uint32_t pc;
  } cases[] = {{5, 4, 0x80020000u}, {1, 0, 0x80021000u}};
  for (const auto& c : cases) {
    g_idle_skip_count = 0;
    g_idle_skip_cycles = 0;
    cpu.gpr[8] = c.at_fifth_check + 4;
    psx_idle_note_check(&cpu, c.pc);
    for (int i = 0; i < 4; ++i) {
      --cpu.gpr[8];
      iterate(20, c.pc);
    }
    EXPECT_EQ(g_idle_skip_count, c.skipped != 0 ? 1u : 0u) << c.at_fifth_check;
    EXPECT_EQ(cpu.gpr[8], c.at_fifth_check - c.skipped);
    EXPECT_EQ(g_idle_skip_cycles, c.skipped * 20u);
  }
}

TEST_F(IdleSkipTest, LoopsThatDoWorkAreNeverSkipped) {
  dev.set_event(FakeClockDevices::kVblank, 1000000);
  // Quantum above 32,768 cycles.
  for (int i = 0; i < 8; ++i) iterate(40000, 0x80030000u);
  EXPECT_EQ(g_idle_skip_count, 0u);
  // A store in every iteration.
  for (int i = 0; i < 8; ++i) {
    ++g_guest_store_count;
    iterate(20, 0x80040000u);
  }
  EXPECT_EQ(g_idle_skip_count, 0u);
  // Two registers change.
  for (int i = 0; i < 8; ++i) {
    ++cpu.gpr[2];
    ++cpu.gpr[3];
    iterate(20, 0x80050000u);
  }
  EXPECT_EQ(g_idle_skip_count, 0u);
  // Skip switched off.
  g_idle_skip_enabled = 0;
  for (int i = 0; i < 8; ++i) iterate(20, 0x80060000u);
  EXPECT_EQ(g_idle_skip_count, 0u);
}

TEST_F(IdleSkipTest, EventLessThanOneIterationAwayIsNotSkipped) {
  dev.set_event(FakeClockDevices::kCdrom, 25, 25);
  for (int i = 0; i < 8; ++i) iterate(30, 0x80070000u);
  EXPECT_EQ(g_idle_skip_count, 0u);
}

// ---- Inline charges ---------------------------------------------------------

std::vector<uint64_t> s_watchdog_at;
std::vector<uint64_t> s_sample_at;
void note_watchdog() { s_watchdog_at.push_back(psx_get_cycle_count()); }
void note_sample() { s_sample_at.push_back(psx_get_cycle_count()); }

// Charges that stay below the clock's limit only add to the count; the
// throttles must still fire at exactly the charge where their running sum
// passes the period, through services, port syncs, replays and a restore.
TEST_F(ClockTest, ThrottlesFireWhereTheirRunningSumsPassThePeriod) {
  s_watchdog_at.clear();
  s_sample_at.clear();
  psx_cycles_set_throttle_hooks(note_watchdog, note_sample);
  dev.set_event(FakeClockDevices::kTimers, 3000, 7000);

  std::vector<uint64_t> want_watchdog, want_sample;
  uint32_t watchdog_sum = 0, sample_sum = 0;
  uint32_t x = 12345;
  for (int i = 0; i < 30000; ++i) {
    x = x * 1664525u + 1013904223u;
    uint32_t n = (x >> 8) % 300;
    if ((x >> 24) == 0) n = 70000 + (x >> 12);  // now and then past a whole period at once
    if (((x >> 4) & 0x3F) == 1) psx_devices_mmio_sync();
    if (((x >> 4) & 0x7F) == 2) {
      g_ls_replay_active = 1;
      psx_advance_cycles(n);  // no time, no throttle
      g_ls_replay_active = 0;
      continue;
    }
    if (i == 15000) psx_cycles_restore_clock(nullptr, psx_get_cycle_count() / 2);
    psx_advance_cycles(n);
    if (n == 0) continue;
    watchdog_sum += n;
    if (watchdog_sum > 65535) {
      watchdog_sum = 0;
      want_watchdog.push_back(psx_get_cycle_count());
    }
    sample_sum += n;
    if (sample_sum > 1048575) {
      sample_sum = 0;
      want_sample.push_back(psx_get_cycle_count());
    }
  }
  psx_cycles_set_throttle_hooks(nullptr, nullptr);
  EXPECT_GT(want_sample.size(), 2u);
  EXPECT_EQ(s_watchdog_at, want_watchdog);
  EXPECT_EQ(s_sample_at, want_sample);
}

TEST_F(ClockTest, OneCycleModeSwitchedOnBetweenServicesActsAtTheNextCharge) {
  psx_advance_cycles(1);  // service: the deadline is now 16,384 cycles away
  dev.log.clear();
  g_event_step_conservative = 1;
  psx_advance_cycles(10);
  EXPECT_EQ(dev.steps_of('i'), std::vector<uint32_t>(10, 1));
}

}  // namespace
