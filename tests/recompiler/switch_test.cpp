// Compiled C with switches in loops (guest/tests/rc_switch.c: tables whose
// address gcc computes once before the loop, several switches per function,
// nested switches, calls and tail calls through pointers), translated in
// strict mode and run through generated code and through unicorn: registers,
// HI/LO and all of RAM must agree. Built once per optimisation level.
#include <gtest/gtest.h>

#include "tests/recompiler/rc_test_util.h"
#include "tests/recompiler/unicorn_ref.h"

#ifndef RC_LEVEL
#define RC_LEVEL O2
#endif

namespace {

constexpr uint32_t kStop = 0x80000F00;

struct Case {
  const char* function;
  uint32_t a0, a1;
};

class Switches : public ::testing::TestWithParam<Case> {};

TEST_P(Switches, GeneratedCodeMatchesTheReference) {
  const Case& c = GetParam();
  static const auto symbols = vtest::read_symbols(RC_ENTRIES);
  ASSERT_TRUE(symbols.count(c.function));
  const uint32_t entry = symbols.at(c.function);

  rec_reset();
  ASSERT_NE(rc_load_exe_image(RC_IMAGE), 0u);
  CPUState cpu;
  rec_init_cpu(&cpu);
  cpu.gpr[29] = 0x801FFF00;
  cpu.gpr[31] = kStop;
  cpu.gpr[4] = c.a0;
  cpu.gpr[5] = c.a1;

  UnicornRef ref;
  ASSERT_TRUE(ref.ok());
  ref.load(cpu);
  // Every case body must have code: a table that was not found ends the run
  // at the first switch.
  ASSERT_TRUE(rec_run_game(&cpu, k_psx_game_dispatch, k_psx_game_dispatch_count, entry, kStop, 10'000'000))
      << c.function << " left generated code at " << rc_hex(cpu.pc);
  ASSERT_TRUE(ref.run(entry, kStop)) << "reference stopped at " << rc_hex(ref.pc());
  ref.expect_same(cpu, 0, kRecRamSize, c.function);
}

#define RC_STR2(x) #x
#define RC_STR(x) RC_STR2(x)

INSTANTIATE_TEST_SUITE_P(RC_LEVEL, Switches,
                         ::testing::Values(Case{"sw_loop", 0x12345678, 500}, Case{"sw_loop", 7, 0},
                                           Case{"sw_two", 0xCAFEF00D, 400}, Case{"sw_two", 3, 1},
                                           Case{"sw_nested", 0x2468ACE0, 300}, Case{"sw_machine", 0x13579BDF, 600},
                                           Case{"sw_pointers", 0x0BADBEEF, 50}),
                         [](const auto& info) {
                           return std::string(RC_STR(RC_LEVEL)) + "_" + info.param.function + "_" +
                                  std::to_string(info.index);
                         });

}  // namespace
