// Generated code on the real bus and timing model, without the dispatcher: a
// small guest checksum (guest/tests/core_guest.S) is walked through the game
// table directly, and both its results in RAM and the cycles it took are
// checked. The cycle figures are worked out by hand below from the timing
// rules, not read back from the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "tests/support/guest_files.h"
#include "tests/support/guest_machine.h"

namespace {

constexpr uint32_t kLoadAddress = 0x80100000;
constexpr uint32_t kBuffer = 0x80080000;  // RAM: 5 wait states per load
constexpr uint32_t kOut = 0x80080100;
constexpr uint32_t kStop = 0x80000F00;    // return address; never dispatched
constexpr uint32_t kGuestSp = 0x801FFF00;

class CoreGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::reset_machine_with_image(&ctx_, CORE_GUEST_IMAGE, kLoadAddress);  // empty instruction cache
    if (HasFatalFailure()) return;
    const auto syms = vtest::read_symbols(CORE_GUEST_ENTRIES);
    const auto it = syms.find("cg_sum");
    ASSERT_NE(it, syms.end());
    entry_ = it->second;
    ASSERT_EQ(entry_, kLoadAddress) << "the hand count assumes cg_sum at the start of a line";
  }

  // Calls cg_sum as the dispatcher would: look up the row of each target,
  // hand its token in pc, follow the pc it leaves, until the return address.
  bool call_sum(const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) psx_write_word(kBuffer + 4 * static_cast<uint32_t>(i), words[i]);
    ctx_.gpr[4] = kBuffer;
    ctx_.gpr[5] = static_cast<uint32_t>(words.size());
    ctx_.gpr[6] = kOut;
    ctx_.gpr[29] = kGuestSp;
    ctx_.gpr[31] = kStop;
    return vtest::run_game_rows(&ctx_, entry_, kStop);
  }

  void expect_results(const std::vector<uint32_t>& words) {
    uint32_t sum = 0;
    for (uint32_t w : words) sum += w;
    const uint32_t n = static_cast<uint32_t>(words.size());
    EXPECT_EQ(psx_read_word(kOut + 0), sum);
    EXPECT_EQ(psx_read_word(kOut + 4), sum * n);  // low word: the same signed or not
    EXPECT_EQ(psx_read_word(kOut + 8), sum / n);
    EXPECT_EQ(psx_read_word(kOut + 12), sum % n);
  }

  CPUState ctx_{};
  uint32_t entry_ = 0;
};

// Hand count of one call of cg_sum over 3 RAM words, by the timing rules:
// every instruction pays 1 unless it runs free in a load's shadow; a RAM word
// load pays 2 extra (no load pending) + 5 wait states and opens a shadow of 5
// free instructions on its target, which starts after the instruction that
// follows it and ends at the first user of the target; an instruction-cache
// miss at word w of a line pays 7 - w, refills the line from w on and ends any
// shadow; MFHI/MFLO wait for the ready cycle of the last MULT/DIVU (a one
// cycle wait is absorbed); stores and interrupt checks cost nothing extra.
//
// Cold cache, sum >= 2^20 (multiply latency 14):
//   +00 miss line 0 (w 0) 7, ADDIU 1, ADDU 1                         = 9
//   pass 1: LW 1+2+5, ADDIU 1 (opens the t0 shadow),
//           +10 miss line 1 (w 0) 7 (ends the shadow), ADDIU 1, BNE 1,
//           ADDU 1                                                   = 19 -> 28
//   pass 2: LW 8, ADDIU 1, then ADDIU, BNE, ADDU free in the shadow
//           (ADDU uses t0 and ends it)                               = 9  -> 37
//   pass 3: the same                                                 = 9  -> 46
//   +1C MULT 1 (ready at 47 + 14 = 61)                               -> 47
//   +20 miss line 2 7 -> 54, MFLO 1 -> 55 and waits 6                -> 61
//   +24 DIVU 1 (ready at 62 + 37 = 99), MFLO 1 -> 63 and waits 36    -> 99
//   +2C MFHI 1 (ready)                                               -> 100
//   +30 miss line 3 7, 4 x SW 1                                      -> 111
//   +40 miss line 4 7, JR 1, NOP 1                                   -> 120
//
// Warm cache (every line now valid), sum < 2^11 (multiply latency 7):
//   ADDIU 1, ADDU 1                                                  = 2
//   three passes of LW 8, ADDIU 1, three free                        = 27 -> 29
//   MULT 1 (ready at 30 + 7 = 37), MFLO 1 -> 31 and waits 6          -> 37
//   DIVU 1 (ready at 38 + 37 = 75), MFLO 1 -> 39 and waits 36        -> 75
//   MFHI 1, 4 x SW 1, JR 1, NOP 1                                    -> 82
TEST_F(CoreGuest, ChecksumResultsAndCyclesMatchTheHandCount) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    uint64_t cycles;
  };
  const Case cases[] = {
      {"cold cache, long multiply", {0x00123456, 0x00234567, 0x00345678}, 120},
      {"warm cache, short multiply", {100, 200, 301}, 82},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = psx_get_cycle_count();
    ASSERT_TRUE(call_sum(c.words));
    EXPECT_EQ(psx_get_cycle_count() - before, c.cycles);
    expect_results(c.words);
  }
}

// The counted loop also runs once (the branch falls through at once) and over
// a buffer long enough that the multiply operand needs the middle latency.
// One pass, cold: 9 + LW 8, ADDIU 1, miss 7, ADDIU 1, BNE 1, ADDU 1 = 28;
// MULT 1 -> 29 (operand 2^11..2^20: ready at 39), miss 7 -> 36, MFLO 1 -> 37,
// wait 2 -> 39; DIVU 1 -> 40 (ready 77), MFLO 1 -> 41, wait 36 -> 77; MFHI 1,
// miss 7, 4 x SW, miss 7, JR, NOP -> 77 + 1 + 7 + 4 + 7 + 2 = 98.
TEST_F(CoreGuest, SinglePassLoopWithMiddleMultiplyLatency) {
  const std::vector<uint32_t> words = {0x00054321};
  const uint64_t before = psx_get_cycle_count();
  ASSERT_TRUE(call_sum(words));
  EXPECT_EQ(psx_get_cycle_count() - before, 98u);
  expect_results(words);
}

}  // namespace
