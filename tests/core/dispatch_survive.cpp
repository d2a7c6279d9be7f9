// Targets without code with "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0": the call is
// dropped and the guest carries on.
#include <cstdlib>

#include "tests/core/dispatch_fixture.h"

namespace vtest {
namespace {

// The switch is also given by the test's CTest environment; setting it here
// keeps the executable right when it is run by hand.
class SurviveSwitch : public ::testing::Environment {
 public:
  void SetUp() override { setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1); }
};
const auto* const s_survive_switch = ::testing::AddGlobalTestEnvironment(new SurviveSwitch);

TEST_F(DispatchMachine, UnmatchedTargetsAreDropped) {
  put_ram(0x40000, 0x3C028001);  // LUI v0, 0x8001
  put_ram(0x40004, 0x2442FF00);  // ADDIU v0, v0, 0xFF00
  put_ram(0x40008, 0x00600008);  // JR v1: not the register built
  put_ram(0x40100, 0x240A00B0);  // ADDIU t2, zero, 0xB0
  put_ram(0x40104, 0x01600008);  // JR t3: not the register loaded
  for (uint32_t target : {0x80001234u, 0x80040000u, 0x80040100u, 0x80000048u}) {
    SCOPED_TRACE(target);
    ctx.pc = 0xDEAD;
    psx_unknown_dispatch(&ctx, target, target & 0x1FFFFFFF);
    EXPECT_EQ(ctx.pc, 0u);
  }
}

TEST_F(DispatchMachine, DroppedCallCountsAsReturnedWhenRaIsTheReturnAddress) {
  ctx.gpr[31] = kReturnHere;
  psx_dispatch_call(&ctx, 0x80001234, kReturnHere);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_bail_first, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(DispatchMachine, DroppedCallWithAnotherRaContinuesThere) {
  // Nothing runs at the target and ra names lose_way: the outermost level
  // absorbs the mismatch and carries on at ra; lose_way then returns to the
  // expected address.
  ctx.gpr[31] = guest_rom("lose_way");
  ctx.gpr[18] = kReturnHere;  // s2
  psx_dispatch_call(&ctx, 0x80001234, kReturnHere);
  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 1u);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

}  // namespace
}  // namespace vtest
