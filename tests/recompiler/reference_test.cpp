// Compiled C (guest/tests/rc_compute.c: loops, calls and recursion, a
// switch jump table, multiply/divide, narrow and unaligned memory traffic)
// run through generated code and through unicorn: registers, HI/LO and all
// of RAM must agree.
#include <gtest/gtest.h>

#include "tests/recompiler/rc_test_util.h"
#include "tests/recompiler/unicorn_ref.h"

namespace {

constexpr uint32_t kStop = 0x80000F00;

struct Case {
  const char* function;
  uint32_t a0, a1, a2;
};

class Reference : public ::testing::TestWithParam<Case> {};

TEST_P(Reference, GeneratedCodeMatchesTheReference) {
  const Case& c = GetParam();
  static const auto symbols = vtest::read_symbols(RC_ENTRIES);
  CPUState cpu;
  ASSERT_TRUE(rc_game_call_cpu(RC_IMAGE, kStop, cpu));
  // Fill the sort and checksum buffer first, the same way for both.
  cpu.gpr[4] = 0x1234567;
  cpu.gpr[5] = 4096;
  ASSERT_TRUE(rec_run_game(&cpu, k_psx_game_dispatch, k_psx_game_dispatch_count, symbols.at("rc_fill"), kStop));
  cpu.gpr[4] = c.a0;
  cpu.gpr[5] = c.a1;
  cpu.gpr[6] = c.a2;
  cpu.gpr[31] = kStop;
  rc_expect_call_matches_reference(cpu, RC_ENTRIES, c.function, kStop);
}

INSTANTIATE_TEST_SUITE_P(Programs, Reference,
                         ::testing::Values(Case{"rc_checksum", 4096, 0, 0}, Case{"rc_sort", 2048, 0, 0},
                                           Case{"rc_switch_all", 12345, 7, 0},
                                           Case{"rc_switch_all", 0x80000000u, 0xFFFFFFFFu, 0},
                                           Case{"rc_narrow", 77, 0, 0}, Case{"rc_narrow", 0xFFFFFF81u, 0, 0},
                                           Case{"rc_fib", 15, 0, 0}, Case{"rc_unaligned", 0xDEADBEEF, 0, 0},
                                           Case{"rc_mulhi", 0x9E3779B9u, 0x7FFFFFFF, 0}),
                         [](const auto& info) { return std::string(info.param.function) + "_" + std::to_string(info.index); });

}  // namespace
