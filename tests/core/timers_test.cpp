// Root counters: clock sources, target and wrap, interrupt modes, the port
// registers, the next-interrupt query and stepping by the cycle clock.
#include "core/timers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/memory.h"
#include "core/psx_cycles.h"

namespace {

constexpr uint32_t kResetOnTarget = 1u << 3;
constexpr uint32_t kIrqTarget = 1u << 4;
constexpr uint32_t kIrqWrap = 1u << 5;
constexpr uint32_t kRepeat = 1u << 6;
constexpr uint32_t kToggle = 1u << 7;
constexpr uint32_t kSrc8 = 1u << 8;
constexpr uint32_t kSrc9 = 1u << 9;
constexpr uint32_t kIrqHigh = 1u << 10;
constexpr uint32_t kReachedTarget = 1u << 11;
constexpr uint32_t kReachedWrap = 1u << 12;

uint32_t port(int n, uint32_t reg) { return kTimersBase + 16 * n + reg; }

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_reset();
    timers_init();
  }
  void setup(int n, uint32_t mode, uint32_t target) {
    timers_write(port(n, 8), target);
    timers_write(port(n, 4), mode);
  }
  uint32_t count(int n) { return timers_read(port(n, 0)); }
  uint32_t mode_peek(int n) {
    uint32_t m = 0;
    timers_get_debug(n, nullptr, nullptr, &m, nullptr);
    return m;
  }
  uint64_t fired(int n) {
    uint64_t f = 0;
    timers_get_debug(n, nullptr, nullptr, nullptr, &f);
    return f;
  }
  bool line(int n) { return (i_stat >> (4 + n)) & 1; }
};

TEST_F(TimersTest, TargetZeroRunsThroughEveryValueAndMeetsTheWrap) {
  setup(0, kResetOnTarget | kIrqTarget | kRepeat, 0);
  EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 65536u);
  timers_advance(65535);
  EXPECT_EQ(count(0), 65535u);
  EXPECT_FALSE(line(0));
  timers_advance(1);
  EXPECT_EQ(count(0), 0u);
  EXPECT_EQ(mode_peek(0) & (kReachedTarget | kReachedWrap), kReachedTarget | kReachedWrap);
  EXPECT_TRUE(line(0));
  EXPECT_EQ(fired(0), 1u);
}

TEST_F(TimersTest, OneShotFiresOnce) {
  setup(1, kIrqTarget | kIrqWrap, 100);
  timers_advance(100);
  EXPECT_TRUE(line(1));
  EXPECT_EQ(mode_peek(1) & (kIrqTarget | kIrqWrap), 0u);
  i_stat = 0;
  timers_advance(200000);  // passes the target again and wraps
  EXPECT_FALSE(line(1));
  EXPECT_EQ(fired(1), 1u);
  EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(TimersTest, ToggleModeRaisesOnEverySecondFiring) {
  setup(2, kResetOnTarget | kIrqTarget | kRepeat | kToggle, 10);
  const bool raised[] = {true, false, true, false};
  for (bool expect : raised) {
    i_stat = 0;
    timers_advance(10);
    EXPECT_EQ(line(2), expect);
    EXPECT_EQ((mode_peek(2) & kIrqHigh) == 0, expect);  // bit 10 low while asserted
  }
  EXPECT_EQ(fired(2), 4u);
}

TEST_F(TimersTest, PulseModeLeavesTheRequestBitHigh) {
  setup(0, kResetOnTarget | kIrqTarget | kRepeat, 5);
  timers_advance(5);
  EXPECT_TRUE(line(0));
  EXPECT_NE(mode_peek(0) & kIrqHigh, 0u);
}

TEST_F(TimersTest, ModeWriteResetsCountAndRemainder) {
  setup(1, kSrc8, 0);
  timers_advance(3000);  // one scanline and 854 cycles
  EXPECT_EQ(count(1), 1u);
  timers_write(port(1, 4), kSrc8);  // bit 10 written as 0
  EXPECT_EQ(count(1), 0u);
  EXPECT_EQ(mode_peek(1), kSrc8 | kIrqHigh);
  timers_advance(2145);  // the remainder restarted from 0
  EXPECT_EQ(count(1), 0u);
  timers_advance(1);
  EXPECT_EQ(count(1), 1u);
  timers_write(port(1, 4), 0xFFFFFFFFu);
  EXPECT_EQ(mode_peek(1), 0x7FFu);
}

TEST_F(TimersTest, ClockSources) {
  const struct {
    int n;
    uint32_t mode;
    uint32_t cycles;
    uint32_t counts;
  } cases[] = {
      {0, 0, 12, 12},     {0, kSrc8, 12, 2},   {1, 0, 5000, 5000},         {1, kSrc8, 5000, 2},
      {2, 0, 20, 20},     {2, kSrc8, 20, 20},  {2, kSrc9, 20, 2},          {2, kSrc8 | kSrc9, 23, 2},
  };
  for (const auto& c : cases) {
    timers_init();
    setup(c.n, c.mode, 0);
    timers_advance(c.cycles);
    EXPECT_EQ(count(c.n), c.counts) << "counter " << c.n << " mode " << std::hex << c.mode;
  }
}

TEST_F(TimersTest, ScanlineCounterNeedsWholeLinesLessTheRemainder) {
  setup(1, kSrc8 | kIrqTarget | kResetOnTarget | kRepeat, 3);
  EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 3u * 2146);
  timers_advance(1000);
  EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 3u * 2146 - 1000);
  timers_advance(3u * 2146 - 1001);
  EXPECT_FALSE(line(1));
  timers_advance(1);
  EXPECT_TRUE(line(1));
}

TEST_F(TimersTest, NextInterruptQueryFollowsTheMaskAndTheMode) {
  setup(0, kIrqTarget | kRepeat, 50);
  setup(2, kIrqWrap | kRepeat, 0);
  timers_write(port(2, 0), 65000);
  EXPECT_EQ(timers_cycles_to_irq(1u << 4), 50u);
  EXPECT_EQ(timers_cycles_to_irq(1u << 6), 536u);
  EXPECT_EQ(timers_cycles_to_irq((1u << 4) | (1u << 6)), 50u);
  EXPECT_EQ(timers_cycles_to_irq(1u << 5), 0xFFFFFFFFu);  // counter 1 not armed
  EXPECT_EQ(timers_cycles_to_irq(~((1u << 4) | (1u << 6))), 0xFFFFFFFFu);
  // Target and wrap both armed: whichever comes first.
  setup(1, kIrqTarget | kIrqWrap | kRepeat, 10);
  timers_write(port(1, 0), 65530);
  EXPECT_EQ(timers_cycles_to_irq(1u << 5), 6u);
}

TEST_F(TimersTest, ReadingTheModeAcknowledgesReachedFlags) {
  setup(0, 0, 4);
  timers_advance(70000);
  const uint32_t m = timers_read(port(0, 4));
  EXPECT_EQ(m & (kReachedTarget | kReachedWrap), kReachedTarget | kReachedWrap);
  EXPECT_EQ(timers_read(port(0, 4)) & (kReachedTarget | kReachedWrap), 0u);
}

TEST_F(TimersTest, PortRegisters) {
  timers_write(port(2, 0), 0x12345);
  timers_write(port(2, 8), 0xABCDE);
  EXPECT_EQ(timers_read(port(2, 0)), 0x2345u);
  EXPECT_EQ(timers_read(port(2, 8)), 0xBCDEu);
  EXPECT_EQ(timers_read(port(2, 0xC)), 0u);
  EXPECT_EQ(timers_read(kTimersEnd + 1), 0u);
  timers_write(kTimersEnd + 1, 5);  // ignored
  EXPECT_EQ(count(0), 0u);
}

TEST_F(TimersTest, LongAdvanceOfAResettingCounterKeepsItsPhase) {
  setup(0, kResetOnTarget, 10);
  timers_advance(1000003);
  EXPECT_EQ(count(0), 3u);
  EXPECT_NE(mode_peek(0) & kReachedTarget, 0u);
  EXPECT_FALSE(line(0));
}

TEST_F(TimersTest, SnapshotRoundTrip) {
  setup(1, kSrc8 | kToggle | kIrqTarget | kRepeat, 7);
  timers_advance(5000);
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  timers_get_snapshot(counts, modes, targets, toggles, fracs);
  timers_init();
  timers_set_snapshot(counts, modes, targets, toggles, fracs);
  EXPECT_EQ(count(1), 2u);
  EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 5u * 2146 - 708);
}

TEST_F(TimersTest, ClockStepsTheCounterExactlyToItsInterrupt) {
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  i_mask = 0;
  setup(0, kResetOnTarget | kIrqTarget | kRepeat, 100);
  psx_advance_cycles(1);  // first service picks up the counter's deadline
  for (int i = 0; i < 15; ++i) psx_advance_cycles(7);  // 106
  EXPECT_TRUE(line(0));
  EXPECT_EQ(fired(0), 1u);
  EXPECT_EQ(count(0), 6u);
  psx_cycles_reset();
}

// Between interrupts the counters only add up the steps they are given and
// walk the sum when looked at. A run in small steps with nothing looking must
// end exactly where the same run ends when every step is walked at once (a
// snapshot taken and put back after each step), through interrupts, a mode
// write and a snapshot restore in the middle.
struct StepRun {
  std::vector<uint32_t> to_irq;  // the next-interrupt query before each step, all lines and line 5 only
  std::vector<uint8_t> snapshot;
  uint64_t fired[3] = {};
  uint32_t lines = 0;
};

StepRun run_in_steps(bool walk_each_step) {
  memory_reset();
  timers_init();
  auto setup = [](int n, uint32_t mode, uint32_t target) {
    timers_write(port(n, 8), target);
    timers_write(port(n, 4), mode);
  };
  setup(0, kSrc8 | kIrqTarget | kIrqWrap | kRepeat, 300);            // dot clock
  setup(1, kSrc8 | kIrqTarget | kResetOnTarget | kRepeat | kToggle, 3);  // scanlines
  setup(2, kSrc9 | kResetOnTarget, 40);                          // no interrupt at all
  StepRun r;
  uint32_t seed = 12345;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t d = timers_cycles_to_irq(0xFFFFFFFFu);
    r.to_irq.push_back(d);
    r.to_irq.push_back(timers_cycles_to_irq(1u << 5));
    uint32_t step = 1 + (seed >> 16) % 900;  // as the clock: never past an interrupt
    if (step > d && d != 0) step = d;
    timers_advance(step);
    if (walk_each_step) {
      // Walked at once, and everything the counters keep about the next
      // interrupt thrown away: the next step starts from the counters alone.
      uint16_t counts[3], targets[3];
      uint32_t modes[3], toggles[3], fracs[3];
      timers_get_snapshot(counts, modes, targets, toggles, fracs);
      timers_set_snapshot(counts, modes, targets, toggles, fracs);
    }
    if (i == 1500) setup(2, kSrc9 | kIrqTarget | kResetOnTarget | kRepeat, 1000);
    if (i == 2500) {
      std::vector<uint8_t> bytes(timers_snapshot_bytes());
      timers_snapshot_write(bytes.data());
      timers_advance(77);
      timers_snapshot_read(bytes.data(), timers_snapshot_bytes());
    }
  }
  r.snapshot.resize(timers_snapshot_bytes());
  timers_snapshot_write(r.snapshot.data());
  for (int n = 0; n < 3; ++n) timers_get_debug(n, nullptr, nullptr, nullptr, &r.fired[n]);
  r.lines = i_stat;
  return r;
}

TEST(TimersSteps, StepsAddedUpEndWhereStepsWalkedOneByOneEnd) {
  const StepRun walked = run_in_steps(true);
  const StepRun added = run_in_steps(false);
  EXPECT_EQ(added.to_irq, walked.to_irq);
  EXPECT_EQ(added.snapshot, walked.snapshot);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(added.fired[n], walked.fired[n]) << n;
  EXPECT_EQ(added.lines, walked.lines);
  EXPECT_GT(walked.fired[0], 10u);
  EXPECT_GT(walked.fired[1], 0u);
  EXPECT_GT(walked.fired[2], 10u);
}

}  // namespace
