// The function trace: armed targets and the ring, the freeze on a jump into
// the first 64 bytes, arming from the environment, and game-start detection
// (by entry PC, or by a dispatch into unchanged game text).
#include <cstdlib>

#include "core/traps.h"
#include "tests/core/dispatch_fixture.h"

namespace vtest {
namespace {

class Fntrace : public DispatchMachine {};

std::vector<uint32_t> armed() {
  std::vector<uint32_t> out;
  for (int i = 0; i < fntrace_arm_count(); ++i) out.push_back(fntrace_arm_get(i));
  return out;
}

// Whether a dispatch of an address nobody armed gets recorded.
bool records_everything(CPUState* ctx) {
  const uint64_t before = g_fntrace_seq;
  fntrace_record(ctx, 0x80077770);
  return g_fntrace_seq != before;
}

TEST_F(Fntrace, RecordsOnlyArmedTargetsWithTheirRegisters) {
  fntrace_record(&ctx, 0x80010000);
  EXPECT_EQ(g_fntrace_seq, 0u);

  fntrace_arm(0x80010000);
  s_frame_count = 0x100000007ull;
  for (unsigned r = 0; r < 32; ++r) ctx.gpr[r] = 0x1000 + r;
  fntrace_record(&ctx, 0x80020000);  // not armed
  fntrace_record(&ctx, 0x80010000);
  s_frame_count = 0;

  ASSERT_EQ(g_fntrace_seq, 1u);
  const FntraceRecord& r = g_fntrace_ring[0];
  EXPECT_EQ(r.frame, 7u);
  EXPECT_EQ(r.target, 0x80010000u);
  EXPECT_EQ(r.ra, 0x101Fu);
  EXPECT_EQ(r.a0, 0x1004u);
  EXPECT_EQ(r.a1, 0x1005u);
  EXPECT_EQ(r.a2, 0x1006u);
  EXPECT_EQ(r.a3, 0x1007u);
  EXPECT_EQ(r.s3, 0x1013u);
  EXPECT_EQ(r.sp, 0x101Du);
}

TEST_F(Fntrace, RingWrapsAndClearRestartsAtSlotZero) {
  fntrace_arm(0x80010000);
  g_fntrace_seq = kFntraceRingSize + 5;  // as if the ring had filled up and wrapped
  fntrace_record(&ctx, 0x80010000);
  EXPECT_EQ(g_fntrace_ring[5].target, 0x80010000u);
  EXPECT_EQ(g_fntrace_seq, kFntraceRingSize + 6);

  fntrace_clear();
  ctx.gpr[4] = 0xABCD;
  fntrace_record(&ctx, 0x80010000);
  EXPECT_EQ(g_fntrace_seq, 1u);
  EXPECT_EQ(g_fntrace_ring[0].a0, 0xABCDu);
}

TEST_F(Fntrace, ArmedListHasNoDuplicatesAndHoldsThirtyTwo) {
  fntrace_arm(0x80010000);
  fntrace_arm(0x80010000);
  EXPECT_EQ(fntrace_arm_count(), 1);
  for (uint32_t i = 1; i <= 40; ++i) fntrace_arm(0x80010000 + 4 * i);
  EXPECT_EQ(fntrace_arm_count(), kFntraceMaxArmed);
  EXPECT_EQ(fntrace_arm_get(31), 0x80010000u + 4 * 31);
  EXPECT_EQ(fntrace_arm_get(32), 0u);
  EXPECT_EQ(fntrace_arm_get(-1), 0u);

  fntrace_arm(0xFFFFFFFF);
  EXPECT_TRUE(records_everything(&ctx));
  fntrace_arm(0);
  EXPECT_EQ(fntrace_arm_count(), 0);
  EXPECT_FALSE(records_everything(&ctx));
}

TEST_F(Fntrace, ArmsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::vector<uint32_t> armed;
    bool all;
  };
  const Case cases[] = {
      {"all, 0x80010000", {0x80010000}, true},
      {"x1,0x20", {0x20}, false},
      {"ALLOW", {}, false},
      {"12;010\t0x1F\n", {12, 8, 31}, false},
      {"-1", {}, true},
      {"0x40 0", {}, false},  // 0 empties what came before
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fntrace_arm_clear();
    ScopedEnv env("PSX_FNTRACE_ARM", c.value);
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    EXPECT_EQ(armed(), c.armed);
    EXPECT_EQ(records_everything(&ctx), c.all);
  }
}

TEST_F(Fntrace, RecordAllSwitchRecordsEveryTarget) {
  EXPECT_EXIT(
      {
        ScopedEnv env("PSX_FNTRACE_ALL", "1");
        fntrace_reset();
        std::_Exit(records_everything(&ctx) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Fntrace, JumpIntoTheFirst64BytesFreezesLaterRecords) {
  for (uint32_t low : {0x80000000u, 0xA0000030u}) {
    SCOPED_TRACE(low);
    fntrace_reset();
    g_insn_log_frozen = 0;
    fntrace_arm(0xFFFFFFFF);
    fntrace_record(&ctx, 0x80010000);
    fntrace_record(&ctx, low);  // still recorded: it is the one that freezes
    EXPECT_EQ(g_insn_log_frozen, 1);
    fntrace_record(&ctx, 0x80010000);
    EXPECT_EQ(g_fntrace_seq, 2u);
    EXPECT_EQ(g_fntrace_ring[1].target, low);
  }
}

// Each call-return mismatch that the outermost level absorbs is noted in the
// bail ledger at the next dispatch, under the address control went on at.
TEST_F(Fntrace, FlattenedUnwindsFeedTheBailLedger) {
  traps_reset();
  g_psx_bios_hle_hook = [](CPUState*, uint32_t phys) { return phys == (kHookB & 0x1FFFFFFF) ? 1 : 0; };
  ctx.gpr[17] = 3;            // s1: bounce passes, each but the last a mismatch
  ctx.gpr[18] = kReturnHere;  // s2: where the last pass returns
  ctx.gpr[31] = kReturnHere;
  psx_dispatch_call(&ctx, rom("bounce"), kReturnHere);
  ASSERT_EQ(g_psx_bail_flattened, 2u);

  uint32_t wild = 0;
  uint64_t hits = 0;
  uint32_t used = 0;
  psx_bail_ledger_top(nullptr, &wild, nullptr, nullptr, &hits, &used);
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(wild, rom("bounce"));
  EXPECT_EQ(g_bail_first_wild_pc, rom("bounce"));
}

// Low RAM bytes 0-15 hold boot scratch that the game start clears.
void fill_boot_scratch() { std::memset(memory_get_ram_ptr(), 0xFF, 16); }

bool boot_scratch_cleared() {
  const uint8_t* ram = memory_get_ram_ptr();
  for (int i = 0; i < 16; ++i) {
    if (ram[i] != 0) return false;
  }
  return true;
}

TEST_F(Fntrace, GameStartsAtItsEntryInAnySegmentAndOnlyOnce) {
  for (uint32_t target : {0x00010000u, 0x80010000u, 0xA0010000u}) {
    SCOPED_TRACE(target);
    fntrace_set_game_range(0x80010000, 0);
    fill_boot_scratch();
    fntrace_record(&ctx, 0x80020000);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    EXPECT_FALSE(boot_scratch_cleared());

    fntrace_record(&ctx, target);
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_TRUE(boot_scratch_cleared());

    fill_boot_scratch();  // the start actions happen once
    fntrace_record(&ctx, target);
    EXPECT_FALSE(boot_scratch_cleared());
  }
}

TEST_F(Fntrace, NoEntryNoStart) {
  fntrace_record(&ctx, 0x80010000);
  fntrace_record(&ctx, guest_game("g_leaf"));
  EXPECT_EQ(fntrace_is_game_started(), 0);
}

TEST_F(Fntrace, DispatchIntoUnchangedGameTextStartsTheGameEarly) {
  fntrace_set_game_range(0x80010000, 0);
  const uint32_t leaf = guest_game("g_leaf");

  psx_write_word(leaf, 0x24420002);  // changed text does not count
  fntrace_record(&ctx, leaf);
  EXPECT_EQ(fntrace_is_game_started(), 0);

  fntrace_record(&ctx, guest_game("_start"));  // still unchanged
  EXPECT_EQ(fntrace_is_game_started(), 1);
}

}  // namespace
}  // namespace vtest
