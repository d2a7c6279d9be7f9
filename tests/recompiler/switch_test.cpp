// Compiled C with switches in loops (guest/tests/rc_switch.c: tables whose
// address gcc computes once before the loop, several switches per function,
// nested switches, cases far from 0, calls and tail calls through pointers),
// translated in strict mode and run through generated code and through
// unicorn: registers, HI/LO and all of RAM must agree. Built once per
// optimisation level.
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
  CPUState cpu;
  ASSERT_TRUE(rc_game_call_cpu(RC_IMAGE, kStop, cpu));
  cpu.gpr[4] = c.a0;
  cpu.gpr[5] = c.a1;
  // Every case body must have code: a table that was not found ends the run
  // at the first switch.
  rc_expect_call_matches_reference(cpu, RC_ENTRIES, c.function, kStop);
}

#define RC_STR2(x) #x
#define RC_STR(x) RC_STR2(x)

INSTANTIATE_TEST_SUITE_P(RC_LEVEL, Switches,
                         ::testing::Values(Case{"sw_loop", 0x12345678, 500}, Case{"sw_loop", 7, 0},
                                           Case{"sw_two", 0xCAFEF00D, 400}, Case{"sw_two", 3, 1},
                                           Case{"sw_nested", 0x2468ACE0, 300}, Case{"sw_machine", 0x13579BDF, 600},
                                           Case{"sw_parse", 0x600DCAFE, 256}, Case{"sw_pointers", 0x0BADBEEF, 50}),
                         [](const auto& info) {
                           return std::string(RC_STR(RC_LEVEL)) + "_" + info.param.function + "_" +
                                  std::to_string(info.index);
                         });

}  // namespace
