// The exact skip of pure polling loops, on the real machine core: the
// polling loops of guest/tests/spin_loops.c, as our generator translates
// them, run once with the skip and once with it off. Everything the guest or
// the machine could tell apart must come out the same: the cycle count, every
// register, all of RAM, the interrupt controller, the timers, the polls of the
// check's fast path. The skip's own count shows where it really acted.
// Included by one test unit per build of the program (each links its own
// game table); SPIN_IMAGE, SPIN_ENTRIES and SPIN_OPTIMISED name the build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/interrupts_inline.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"

namespace spin_test {

constexpr uint32_t kLoadAddress = 0x80100000;
constexpr uint32_t kFlag = 0x80080000;      // SPIN_FLAG
constexpr uint32_t kBaseSlot = 0x80080010;  // SPIN_BASE_SLOT
constexpr uint32_t kStop = 0x80000F00;      // return address; never dispatched
constexpr uint32_t kGuestSp = 0x801FFF00;
constexpr uint32_t kSrIEc = 1u << 0;
constexpr uint32_t kSrIm2 = 1u << 10;
constexpr uint32_t kVblankLine = 1u << 0;

enum class Skip { kYes, kNo, kAny };

struct Case {
  const char* what;
  const char* function;
  uint32_t a0, a1;
  uint32_t i_mask;
  uint32_t sr;
  Skip skip_o2;           // at -O2
  Skip skip_o0;           // at -O0, where a counter lives on the stack (stored)
  uint32_t flag_at_dogs;  // the watchdog writes the flag at its n-th check (0: never)
};

// The machine state a run leaves.
struct Outcome {
  uint64_t cycles = 0;
  CPUState cpu{};
  std::vector<uint8_t> ram;
  uint32_t lines = 0, mask = 0;
  std::vector<uint8_t> irq, timers;
  uint32_t countdown = 0;
  uint64_t polls = 0, checks = 0, vblanks = 0;
  uint64_t skipped = 0;
};

uint32_t s_dogs = 0, s_flag_at_dogs = 0;
void count_dog() {
  if (++s_dogs == s_flag_at_dogs) psx_write_word(kFlag, 0x5A5A);
}

Outcome run(const Case& c, bool skip_on) {
  Outcome o;
  CPUState ctx{};
  vtest::reset_machine_with_image(&ctx, SPIN_IMAGE, kLoadAddress);
  if (::testing::Test::HasFatalFailure()) return o;
  timers_init();  // the machine reset leaves the counters to their owner
  interrupts_spin_set_off_for_tests(skip_on ? 0 : 1);
  s_dogs = 0;
  s_flag_at_dogs = c.flag_at_dogs;
  psx_cycles_set_throttle_hooks(count_dog, nullptr);
  const auto syms = vtest::read_symbols(SPIN_ENTRIES);
  const auto it = syms.find(c.function);
  EXPECT_NE(it, syms.end()) << c.function;
  if (it == syms.end()) return o;
  psx_write_word(kFlag, 7);
  psx_write_word(kBaseSlot, kFlag);
  i_mask = c.i_mask;
  ctx.cop0[kPsxCop0SR] = c.sr;
  ctx.gpr[4] = c.a0;
  ctx.gpr[5] = c.a1;
  ctx.gpr[29] = kGuestSp;
  ctx.gpr[31] = kStop;
  EXPECT_TRUE(vtest::run_game_rows(&ctx, it->second, kStop));
  o.cycles = psx_get_cycle_count();
  psx_devices_mmio_sync();  // every device up to the count, as a port read would see it
  o.cpu = ctx;
  o.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
  o.lines = i_stat;
  o.mask = i_mask;
  o.irq.resize(interrupts_snapshot_bytes());
  interrupts_snapshot_write(o.irq.data());
  o.timers.resize(timers_snapshot_bytes());
  timers_snapshot_write(o.timers.data());
  o.countdown = g_psx_irq_fast.poll_countdown;
  o.polls = g_irq_poll_count;
  o.checks = total_checks;
  o.vblanks = g_vblank_raise_count;
  o.skipped = g_psx_spin_iterations;
  psx_cycles_set_throttle_hooks(nullptr, nullptr);
  interrupts_spin_set_off_for_tests(0);
  return o;
}

// Vertical blanks come every 564,480 cycles or so; a poll of the flag takes
// some 20, so 60,000 polls cross one, and the watchdog checks every 64 Ki.
const Case kCases[] = {
    {"demo wait, the count runs out over many services", "spin_wait_flag", 20000, 0, 0, 0, Skip::kYes, Skip::kNo, 0},
    {"demo wait, the count runs out within one service", "spin_wait_flag", 300, 0, 0, 0, Skip::kAny, Skip::kNo, 0},
    {"demo wait across a blank that pends, interrupts off", "spin_wait_flag", 60000, 0, kVblankLine, kSrIm2,
     Skip::kYes, Skip::kNo, 0},
    {"demo wait ended by the flag changing", "spin_wait_flag", 100000, 0, 0, 0, Skip::kYes, Skip::kNo, 5},
    {"wait through a pointer read again each poll", "spin_wait_pointer", 20000, 0, 0, 0, Skip::kYes, Skip::kNo, 0},
    {"wait on the status port, ended by the blank", "spin_wait_port", 1000000, kVblankLine, 0, 0, Skip::kNo, Skip::kNo, 0},
    {"counted up against a limit", "spin_wait_upward", 20000, 0, 0, 0, Skip::kNo, Skip::kNo, 0},
    {"count-down by two", "spin_wait_by_two", 40000, 0, 0, 0, Skip::kNo, Skip::kNo, 0},
    {"no counter, ended by the flag changing", "spin_wait_change", 0, 0, 0, 0, Skip::kYes, Skip::kYes, 4},
    {"no counter, ended at the watchdog's first check", "spin_wait_change", 0, 0, 0, 0, Skip::kYes, Skip::kYes, 1},
    {"no counter, blank pending with interrupts enabled in I_MASK only", "spin_wait_change", 0, 0, kVblankLine,
     kSrIm2, Skip::kYes, Skip::kYes, 12},
};

class SpinLoops : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    psx_cycles_set_throttle_hooks(nullptr, nullptr);
    interrupts_spin_set_off_for_tests(0);
  }
};

TEST_P(SpinLoops, SkipLeavesTheMachineAsTheFullRun) {
  const Case& c = GetParam();
  const Outcome off = run(c, false);
  ASSERT_FALSE(HasFatalFailure());
  const Outcome on = run(c, true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(off.skipped, 0u);
  EXPECT_EQ(on.cycles, off.cycles);
  EXPECT_EQ(std::memcmp(on.cpu.gpr, off.cpu.gpr, sizeof on.cpu.gpr), 0);
  for (int r = 0; r < 32; ++r) EXPECT_EQ(on.cpu.gpr[r], off.cpu.gpr[r]) << "register " << r;
  EXPECT_EQ(on.cpu.hi, off.cpu.hi);
  EXPECT_EQ(on.cpu.lo, off.cpu.lo);
  EXPECT_EQ(on.cpu.pc, off.cpu.pc);
  EXPECT_EQ(on.cpu.load_quiet, off.cpu.load_quiet);
  EXPECT_EQ(std::memcmp(on.cpu.load_shadow, off.cpu.load_shadow, sizeof on.cpu.load_shadow), 0);
  EXPECT_EQ(on.cpu.pending_load_reg, off.cpu.pending_load_reg);
  EXPECT_TRUE(on.ram == off.ram) << "RAM differs";
  EXPECT_EQ(on.lines, off.lines);
  EXPECT_EQ(on.mask, off.mask);
  EXPECT_TRUE(on.irq == off.irq) << "interrupt controller differs";
  EXPECT_TRUE(on.timers == off.timers) << "timers differ";
  EXPECT_EQ(on.countdown, off.countdown);
  EXPECT_EQ(on.polls, off.polls);
  EXPECT_EQ(on.checks, off.checks);
  EXPECT_EQ(on.vblanks, off.vblanks);
  const Skip expect = SPIN_OPTIMISED ? c.skip_o2 : c.skip_o0;
  if (expect == Skip::kYes) {
    EXPECT_GT(on.skipped, 0u) << "the skip never acted";
  } else if (expect == Skip::kNo) {
    EXPECT_EQ(on.skipped, 0u);
  }
  if (c.i_mask != 0 && std::strcmp(c.function, "spin_wait_port") != 0) {
    EXPECT_NE(on.lines & kVblankLine, 0u) << "the wait was meant to cross a blank";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpinLoops, ::testing::ValuesIn(kCases));

}  // namespace spin_test
