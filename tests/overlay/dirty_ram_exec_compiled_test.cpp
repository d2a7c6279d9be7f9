// One timing model for both tiers: compiled C (guest/tests/rc_compute.c) run
// through its generated code and through the interpreter from the same
// machine state must leave the same registers, HI/LO, RAM and cycle count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "overlay/dirty_ram_exec.h"
#include "tests/overlay/interp_run.h"
#include "tests/support/guest_machine.h"

namespace vtest {
namespace {

// Serves as both the return address put in register 31 and the stop address given to either
// runner, so a call is over when the guest function returns.
constexpr uint32_t kStop = 0x80000F00;
constexpr uint32_t kGuestSp = 0x801FFF00;

struct Outcome {
  CPUState cpu;
  std::vector<uint8_t> ram;
  uint64_t fill_cycles;
  uint64_t call_cycles;
};

struct Case {
  const char* function;
  uint32_t a0, a1;
};

// rc_fill, then the function, both through one tier.
Outcome run(const Case& c, bool compiled) {
  // Static, so the symbol file is read once and shared by every case and both tiers.
  static const auto symbols = read_symbols(RC_COMPUTE_ENTRIES);
  Outcome out{};
  CPUState& ctx = out.cpu;
  // Both tiers must start from the same state, so each run resets the machine and loads the image
  // again.
  reset_machine(&ctx);
  dirty_ram_exec_reset();
  // EXPECT, because gtest's ASSERT macros need a void function; the test checks HasFailure() after
  // each run instead.
  EXPECT_NE(load_exe_into_ram(RC_COMPUTE_IMAGE), 0u);
  // Follows the MIPS convention: arguments in registers 4 and 5, stack pointer in 29, return
  // address in 31. Other registers carry over from rc_fill to the second call.
  auto call = [&](const char* name, uint32_t a0, uint32_t a1) {
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[29] = kGuestSp;
    ctx.gpr[31] = kStop;
    const uint64_t before = psx_get_cycle_count();
    const bool ok = compiled ? run_game_rows(&ctx, symbols.at(name), kStop, 10'000'000)
                             : interp_run(&ctx, symbols.at(name), kStop);
    EXPECT_TRUE(ok) << name << (compiled ? " compiled" : " interpreted");
    return psx_get_cycle_count() - before;
  };
  out.fill_cycles = call("rc_fill", 0x1234567, 4096);
  out.call_cycles = call(c.function, c.a0, c.a1);
  // Copied out because the next run resets the machine.
  out.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
  return out;
}

class CompiledAndInterpreted : public ::testing::TestWithParam<Case> {};

TEST_P(CompiledAndInterpreted, SameStateAndSameCycles) {
  const Case& c = GetParam();
  const Outcome gen = run(c, true);
  ASSERT_FALSE(HasFailure());
  const Outcome interp = run(c, false);
  ASSERT_FALSE(HasFailure());
  // Starts at 1 because MIPS register 0 is hardwired to zero.
  for (int r = 1; r < 32; ++r) EXPECT_EQ(interp.cpu.gpr[r], gen.cpu.gpr[r]) << "register " << r;
  EXPECT_EQ(interp.cpu.hi, gen.cpu.hi);
  EXPECT_EQ(interp.cpu.lo, gen.cpu.lo);
  // A plain bool keeps gtest from printing both RAM images on a mismatch.
  EXPECT_TRUE(interp.ram == gen.ram) << "RAM differs";
  EXPECT_EQ(interp.fill_cycles, gen.fill_cycles) << "rc_fill";
  EXPECT_EQ(interp.call_cycles, gen.call_cycles) << c.function;
  // Two counts of zero would also compare equal, so the clock must have moved.
  EXPECT_GT(gen.call_cycles, 0u);
}

// The index keeps names unique if a function is listed twice; the first case is rc_checksum_0.
INSTANTIATE_TEST_SUITE_P(Programs, CompiledAndInterpreted,
                         ::testing::Values(Case{"rc_checksum", 4096, 0}, Case{"rc_sort", 2048, 0},
                                           Case{"rc_switch_all", 12345, 7}, Case{"rc_narrow", 0xFFFFFF81u, 0},
                                           Case{"rc_fib", 15, 0}, Case{"rc_unaligned", 0xDEADBEEF, 0},
                                           Case{"rc_mulhi", 0x9E3779B9u, 0x7FFFFFFF}),
                         [](const auto& info) { return std::string(info.param.function) + "_" + std::to_string(info.index); });

}  // namespace
}  // namespace vtest
