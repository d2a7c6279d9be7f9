// Instruction timing: load shadows, wait states, multiply/divide and GTE
// stalls, measured as cycles charged to the clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"

namespace {

class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_reset();
    psx_cycles_reset();
    psx_cycles_resync_after_restore();
    std::memset(&cpu, 0, sizeof cpu);
    cpu.pending_load_reg = kPsxNoLoadReg;
  }

  uint64_t cost(const std::function<void()>& f) {
    const uint64_t before = psx_get_cycle_count();
    f();
    return psx_get_cycle_count() - before;
  }
  uint64_t step(uint32_t mask = 0) {
    return cost([&] { psx_cyc_step(&cpu, mask); });
  }
  uint64_t load_word(uint32_t addr, uint32_t rt, uint32_t mask = 0) {
    return cost([&] { psx_cyc_load_word(&cpu, addr, rt, mask); });
  }

  static constexpr uint32_t kRam = 0x80010000u;
  static constexpr uint32_t kScratch = 0x1F800010u;
  CPUState cpu;
};

TEST_F(TimingTest, RamLoadShadowCoversFiveInstructions) {
  EXPECT_EQ(load_word(kRam, 5), 8u);  // 1 step + 2 (no load pending) + 5 wait
  EXPECT_EQ(step(), 1u);               // consumes slot 0, then commits the load
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(), 0u) << i;
  EXPECT_EQ(step(), 1u);
}

TEST_F(TimingTest, UsingTheTargetEndsTheShadow) {
  load_word(kRam, 5);
  EXPECT_EQ(step(1u << 5), 1u);  // right after the load: pays, whatever it uses
  EXPECT_EQ(step(1u << 5), 0u);  // free, and ends the shadow
  EXPECT_EQ(step(), 1u);
  // Register 0 in a mask never ends anything.
  load_word(kRam, 5);
  step();
  EXPECT_EQ(step(1u), 0u);
  EXPECT_EQ(step(1u), 0u);
}

TEST_F(TimingTest, SecondLoadEndsTheFirstShadow) {
  EXPECT_EQ(load_word(kRam, 5), 8u);
  EXPECT_EQ(load_word(kRam + 4, 6), 6u);  // a load was pending: no extra 2
  EXPECT_EQ(cpu.load_shadow[5], 0u);
  EXPECT_EQ(step(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(), 0u) << i;
  EXPECT_EQ(step(), 1u);
}

TEST_F(TimingTest, LoadReplacingThePendingTargetCommitsToSlotZero) {
  load_word(kRam, 5);
  load_word(kRam + 4, 5);
  EXPECT_EQ(cpu.last_load_reg, 0u);
  EXPECT_EQ(cpu.pending_load_reg, 5u);
  EXPECT_EQ(step(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(), 0u) << i;
  EXPECT_EQ(step(), 1u);
}

TEST_F(TimingTest, ScratchpadLoadChargesOnlyItsStepAndOpensNoShadow) {
  EXPECT_EQ(load_word(kScratch, 5), 1u);
  EXPECT_EQ(step(), 1u);
  EXPECT_EQ(step(), 1u);
  // Inside a RAM load's shadow it costs nothing, and ends that shadow.
  load_word(kRam, 6);
  step();
  EXPECT_EQ(load_word(kScratch, 7), 0u);
  EXPECT_EQ(step(), 1u);
}

TEST_F(TimingTest, WaitStatesByRegionAndWidth) {
  struct Case {
    uint32_t addr;
    uint32_t word, half, byte, lwc2;
  };
  const Case cases[] = {
      {0x80010000u, 5, 5, 5, 4},     {0x00010000u, 5, 5, 5, 4},    {0xA0010000u, 5, 5, 5, 4},
      {0x1F801C00u, 38, 18, 18, 37}, {0x1F801800u, 26, 14, 8, 25}, {0x1F801000u, 3, 3, 3, 2},
      {0x1F801044u, 3, 3, 3, 2},     {0x1F801070u, 3, 3, 3, 2},    {0x1F8010F0u, 3, 3, 3, 2},
      {0x1F801100u, 3, 3, 3, 2},     {0x1F801814u, 3, 3, 3, 2},    {0x1F801824u, 3, 3, 3, 2},
      {0x1F801060u, 2, 2, 2, 1},     {0x1F801024u, 2, 2, 2, 1},    {0x1F801810u + 8, 2, 2, 2, 1},
      {0xBFC00000u, 2, 2, 2, 1},     {0x1F000000u, 2, 2, 2, 1},    {0xFFFE0130u, 2, 2, 2, 1},
      // The last words of ports and the words just past them.
      {0x1F801FFCu, 38, 18, 18, 37}, {0x1F802000u, 2, 2, 2, 1},    {0x1F80180Cu, 26, 14, 8, 25},
      {0x1F80105Cu, 3, 3, 3, 2},     {0x1F801074u, 3, 3, 3, 2},    {0x1F801078u, 2, 2, 2, 1},
      {0x1F801140u, 2, 2, 2, 1},     {0x1F801020u, 3, 3, 3, 2},    {0x9F801044u, 3, 3, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    auto fresh = [&] {
      std::memset(&cpu, 0, sizeof cpu);
      cpu.pending_load_reg = kPsxNoLoadReg;
      psx_cyc_step(&cpu, 0);  // commits "no load": the next load pays the extra 2
    };
    fresh();
    EXPECT_EQ(cost([&] { psx_cyc_load_word(&cpu, c.addr, 5, 0); }), 3u + c.word);
    fresh();
    EXPECT_EQ(cost([&] { psx_cyc_load_half(&cpu, c.addr, 5, 0); }), 3u + c.half);
    fresh();
    EXPECT_EQ(cost([&] { psx_cyc_load_byte(&cpu, c.addr, 5, 0); }), 3u + c.byte);
    fresh();
    EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&cpu, c.addr); }), 2u + c.lwc2);
    EXPECT_EQ(cpu.pending_load_reg, kPsxNoLoadReg);
    EXPECT_EQ(cpu.pending_load_latency, c.lwc2);
  }
}

TEST_F(TimingTest, LoadsReturnTheBusValue) {
  memory_get_ram_ptr()[0x10000] = 0x78;
  memory_get_ram_ptr()[0x10001] = 0x56;
  memory_get_ram_ptr()[0x10002] = 0x34;
  memory_get_ram_ptr()[0x10003] = 0x12;
  EXPECT_EQ(psx_cyc_load_word(&cpu, kRam, 2, 0), 0x12345678u);
  EXPECT_EQ(psx_cyc_load_half(&cpu, kRam + 2, 2, 0) & 0xFFFF, 0x1234u);
  EXPECT_EQ(psx_cyc_load_byte(&cpu, kRam + 1, 2, 0) & 0xFF, 0x56u);
  EXPECT_EQ(psx_cyc_lwc2_read(&cpu, kRam), 0x12345678u);
}

TEST_F(TimingTest, Lwc2EndsTheShadowAndCommitsToTheSink) {
  load_word(kRam, 5);
  step();  // shadow of 5 open
  EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&cpu, kRam); }), 4u);  // last_load_reg 5: no extra 2
  EXPECT_EQ(cpu.load_shadow[5], 0u);
  EXPECT_EQ(step(), 1u);
  EXPECT_EQ(step(), 1u);  // the latency went to the sink slot only
}

TEST_F(TimingTest, MultiplyLatencyByOperandMagnitude) {
  const struct {
    bool is_signed;
    uint32_t x;
    uint32_t cycles;
  } cases[] = {
      {true, 0xFFFFFFFFu, 7},  {true, 0x7FFFFu, 10},    {false, 0x100000u, 14}, {false, 0, 7},
      {false, 0x7FFu, 7},      {false, 0x800u, 10},     {false, 0xFFFFFu, 10},  {true, 0xFFFFF800u, 7},
      {true, 0xFFFFF7FFu, 10}, {true, 0x80000000u, 14}, {false, 0xFFFFFFFFu, 14},
  };
  for (const auto& c : cases) {
    const uint32_t got = c.is_signed ? psx_mult_latency_s(static_cast<int32_t>(c.x)) : psx_mult_latency_u(c.x);
    EXPECT_EQ(got, c.cycles) << std::hex << c.x << (c.is_signed ? " signed" : " unsigned");
  }
}

// The load-delay model written out in full, every step doing every part, as
// the reference for the step that skips what a quiet model makes a no-op.
struct ReferenceModel {
  uint8_t slot[33] = {};
  uint8_t sr = 0, last = 0, pend = kPsxNoLoadReg;
  uint32_t lat = 0;

  uint32_t consume(uint32_t mask) {
    uint32_t pay = 1;
    if (slot[sr] != 0) {
      --slot[sr];
      pay = 0;
    }
    for (uint32_t r = 1; r < 32; ++r) {
      if ((mask >> r) & 1u) slot[r] = 0;
    }
    return pay;
  }
  uint32_t step(uint32_t mask) {
    const uint32_t pay = consume(mask);
    last = pend;
    if (pend != kPsxNoLoadReg) {
      slot[pend] = static_cast<uint8_t>(lat);
      sr = static_cast<uint8_t>(sr | (pend & 31));
      pend = kPsxNoLoadReg;
    }
    return pay;
  }
  uint32_t load(uint32_t rt, uint32_t mask, bool ram) {
    const uint32_t pay = consume(mask);
    const uint8_t p = pend;
    if (p == kPsxNoLoadReg) {
      last = p;
      slot[sr] = 0;
    } else {
      uint8_t end;
      if (p == rt) {
        slot[0] = static_cast<uint8_t>(lat);
        last = 0;
        end = sr;
      } else {
        slot[p] = static_cast<uint8_t>(lat);
        last = p;
        end = static_cast<uint8_t>(sr | (p & 31));
      }
      slot[end] = 0;
    }
    sr = 0;
    pend = static_cast<uint8_t>(rt);
    lat = ram ? 5 : 0;
    return ram ? pay + (p == kPsxNoLoadReg ? 2 : 0) + 5 : pay;
  }
  void end_open_shadow() {
    slot[sr] = 0;
    sr = 0;
  }
};

// Long random runs of steps, loads, MFC0, GTE reads, LWC2 and HI/LO waits on
// a few registers, so that shadows overlap, loads follow loads and MFC0
// lands inside open shadows: every charge and every field of the model stay
// those of the reference.
TEST_F(TimingTest, SkippingStepsMatchesTheWholeModel) {
  std::mt19937 rng(12345);
  ReferenceModel ref;
  auto reg = [&] { return static_cast<uint32_t>(rng() % 6); };
  auto mask = [&] { return static_cast<uint32_t>(rng() % 64) & static_cast<uint32_t>(rng() % 64); };
  for (int i = 0; i < 40000; ++i) {
    SCOPED_TRACE(i);
    uint64_t got = 0, want = 0;
    const uint32_t op = rng() % 16;
    if (op < 7) {
      const uint32_t m = mask();
      got = step(m);
      want = ref.step(m);
    } else if (op < 10) {
      const uint32_t rt = reg(), m = mask();
      got = load_word(kRam, rt, m);
      want = ref.load(rt, m, true);
    } else if (op == 10) {
      const uint32_t rt = reg(), m = mask();
      got = load_word(kScratch, rt, m);
      want = ref.load(rt, m, false);
    } else if (op == 11) {
      // MFC0 as generated code runs it: a step naming nothing, then the
      // pending register set directly.
      const uint32_t rt = reg();
      got = step(0);
      cpu.pending_load_latency = 0;
      cpu.pending_load_reg = static_cast<uint8_t>(rt);
      want = ref.step(0);
      ref.lat = 0;
      ref.pend = static_cast<uint8_t>(rt);
    } else if (op == 12) {
      const uint32_t rt = reg();
      got = cost([&] { psx_gte_read(&cpu, rt); });
      ref.end_open_shadow();
      ref.lat = 0;
      ref.pend = static_cast<uint8_t>(rt);
    } else if (op == 13) {
      const bool ram = (rng() & 1u) != 0;
      got = cost([&] { psx_cyc_lwc2_read(&cpu, ram ? kRam : kScratch); });
      if (ram) want = (ref.last == kPsxNoLoadReg ? 2 : 0) + 4;
      ref.end_open_shadow();
      ref.lat = ram ? 4 : 0;
      ref.pend = kPsxNoLoadReg;
    } else {
      const uint32_t n = 1 + rng() % 8;
      psx_muldiv_set(&cpu, n);
      got = cost([&] { psx_muldiv_stall(&cpu); });
      if (n > 1) {
        ref.slot[ref.sr] = n >= ref.slot[ref.sr] ? 0 : static_cast<uint8_t>(ref.slot[ref.sr] - n);
        want = n;
      }
    }
    ASSERT_EQ(got, want) << "op " << op;
    ASSERT_EQ(std::memcmp(cpu.load_shadow, ref.slot, 32), 0) << "op " << op;
    ASSERT_EQ(cpu.shadow_reg, ref.sr) << "op " << op;
    ASSERT_EQ(cpu.last_load_reg, ref.last) << "op " << op;
    ASSERT_EQ(cpu.pending_load_reg, ref.pend) << "op " << op;
    if (ref.pend != kPsxNoLoadReg) {
      ASSERT_EQ(cpu.pending_load_latency, ref.lat) << "op " << op;
    }
  }
}

TEST_F(TimingTest, MfloWaitsForTheRemainingCyclesAndShrinksTheShadow) {
  load_word(kRam, 5);
  step();  // five free instructions on register 5
  psx_muldiv_set(&cpu, 2);
  EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 2u);
  EXPECT_EQ(cpu.load_shadow[5], 3u);

  psx_muldiv_set(&cpu, 1);  // one cycle early: absorbed
  EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 0u);
  EXPECT_EQ(cpu.muldiv_ready_cycle, psx_get_cycle_count());
  EXPECT_EQ(cpu.load_shadow[5], 3u);

  psx_muldiv_set(&cpu, 37);  // a divide: the wait swallows the whole shadow
  EXPECT_EQ(step(), 0u);     // runs free in the shadow
  EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 37u);
  EXPECT_EQ(cpu.load_shadow[5], 0u);
  EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu); }), 0u);  // ready now
}

TEST_F(TimingTest, GteCommandsAndAccessesWaitForTheRunningCommand) {
  const uint32_t rtpt = psx_gte_cmd_latency(0x30);
  EXPECT_EQ(rtpt, 22u);
  psx_gte_set(&cpu, rtpt);
  psx_advance_cycles(5);
  EXPECT_EQ(cost([&] { psx_gte_set(&cpu, rtpt); }), 17u);  // what was left of the first
  EXPECT_EQ(cost([&] { psx_gte_stall(&cpu); }), 22u);       // MTC2 right after
  EXPECT_EQ(cost([&] { psx_gte_stall(&cpu); }), 0u);

  // MFC2 waits and opens a shadow of that many instructions on its target.
  psx_gte_set(&cpu, 3);
  EXPECT_EQ(cost([&] { psx_gte_read(&cpu, 9); }), 3u);
  EXPECT_EQ(step(), 1u);
  EXPECT_EQ(cpu.load_shadow[9], 3u);
  EXPECT_EQ(step(), 0u);
  psx_gte_read(&cpu, 9);  // idle GTE: no wait, no shadow
  EXPECT_EQ(cpu.pending_load_latency, 0u);
}

TEST_F(TimingTest, GteLatencyTable) {
  const struct {
    uint32_t cmd, latency;
  } cases[] = {{0x01, 14}, {0x06, 7}, {0x0C, 5},  {0x13, 18}, {0x16, 43}, {0x1E, 13},
               {0x20, 29}, {0x28, 4}, {0x3F, 38}, {0x02, 0},  {0x41, 14}, {0x4A0001, 14}};
  for (const auto& c : cases) EXPECT_EQ(psx_gte_cmd_latency(c.cmd), c.latency) << std::hex << c.cmd;
}

}  // namespace
