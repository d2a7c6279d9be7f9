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
#include "tests/core/core_guest_counts.h"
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

// The hand counts are worked out in tests/core/core_guest_counts.h.
TEST_F(CoreGuest, ChecksumResultsAndCyclesMatchTheHandCount) {
  for (const CoreGuestCount& c : kCoreGuestCounts) {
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
