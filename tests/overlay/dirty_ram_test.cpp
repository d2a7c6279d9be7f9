// The dispatcher's fallback (dirty_ram_dispatch) on the dispatcher's guest
// programs: the game text at 0x80101000 holds _start, which calls g_leaf twice,
// and g_leaf (ADDIU v0, v0, 1; JR ra).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/core/dispatch_fixture.h"

namespace vtest {
namespace {

constexpr int32_t kPhaseGenerated = 3;

class DirtyRamDispatch : public DispatchMachine {
 protected:
  void SetUp() override {
    DispatchMachine::SetUp();
    dirty_ram_interp_reset();
    s_frame_count = 0;
  }
  void TearDown() override {
    g_async_rfe_resume_pc = 0;
    s_frame_count = 0;
    DispatchMachine::TearDown();
  }

  // The flags a call sets for its duration are back as they were.
  static void expect_flags_restored() {
    EXPECT_EQ(dirty_ram_interp_is_active(), 0);
    EXPECT_EQ(psx_exec_phase(), kPhaseGenerated);
    EXPECT_EQ(g_mixed_depth, 0);
  }
};

TEST_F(DirtyRamDispatch, UnchangedGameFunctionRunsCompiledOnAWrittenPage) {
  const uint32_t leaf = game("g_leaf");
  // The page is marked written (as CD-ROM DMA does) and a word on it that no
  // function covers, the image's trailing data word, really is changed.
  const uint32_t data_word =
      game_base() + static_cast<uint32_t>(read_bytes(DISPATCH_GAME_IMAGE).size()) - 4;
  dirty_ram_mark_executable_range(leaf & kRamMask, 4);
  psx_write_word(data_word, 0x12345678);
  ASSERT_EQ(dirty_ram_is_dirty(leaf & kRamMask), 1);
  ASSERT_EQ(dirty_ram_text_dispatch_classify(data_word & kRamMask), 3);

  ctx.gpr[31] = kReturnHere;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, leaf, kReturnHere), 1);
  EXPECT_EQ(ctx.gpr[2], 1u) << "the generated leaf ran";
  EXPECT_EQ(ctx.pc, kReturnHere);
  expect_flags_restored();

  // Through the dispatcher, which offers written game text here first.
  psx_dispatch_call(&ctx, leaf, kReturnHere);
  EXPECT_EQ(ctx.gpr[2], 2u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  expect_flags_restored();
}

TEST_F(DirtyRamDispatch, TargetsNoTierTakesAreNotHandledAndWrittenCodeIsInterpreted) {
  const uint32_t leaf = game("g_leaf");
  struct Case {
    const char* name;
    uint32_t target;
    void (*setup)(uint32_t leaf);
    bool handled;
    uint32_t v0;  // after the run
  };
  const Case cases[] = {
      {"clean RAM outside the game text", 0x80040000, [](uint32_t) {}, false, 0},
      {"ROM without a table row", 0xBFC0F000, [](uint32_t) {}, false, 0},
      // Interpreted: ADDIU v0, v0, 2; JR ra back to the caller.
      {"inside a game function", leaf + 4, [](uint32_t) {}, true, 0},
      {"changed game function", leaf, [](uint32_t l) { psx_write_word(l, 0x24420002); }, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(leaf);
    ctx.pc = 0xDEAD;
    ctx.gpr[2] = 0;
    ctx.gpr[31] = kReturnHere;
    EXPECT_EQ(dirty_ram_dispatch(&ctx, c.target, kReturnHere), c.handled ? 1 : 0);
    EXPECT_EQ(ctx.pc, c.handled ? kReturnHere : 0xDEADu);
    EXPECT_EQ(ctx.gpr[2], c.v0);
    expect_flags_restored();
  }
  EXPECT_EQ(g_dirty_ram_blocks_run, 2u);
  // Entering inside a function is a text miss, counted by the address's class.
  uint64_t misses = 0;
  for (const StaticTextMissRow& row : g_static_text_miss_table) {
    if (row.pc == ((leaf + 4) & kRamMask)) misses = row.pristine + row.modified + row.runtime + row.unknown;
  }
  EXPECT_EQ(misses, 1u);
}

TEST_F(DirtyRamDispatch, SentinelOutsideAHandlerResumesAnAsynchronousReturnOrEnds) {
  struct Case {
    uint32_t async_resume;
    uint32_t want_pc;
  };
  ctx.gpr[31] = 0x80012000;
  for (const Case& c : {Case{0, 0}, Case{0x80012340, 0x80012340}}) {
    SCOPED_TRACE(c.async_resume);
    dirty_ram_interp_reset();
    g_async_rfe_resume_pc = c.async_resume;
    ctx.pc = 0xDEAD;
    EXPECT_EQ(dirty_ram_dispatch(&ctx, kPsxSentinelEpc, 0), 1);
    EXPECT_EQ(ctx.pc, c.want_pc);
    EXPECT_EQ(g_sentinel_reach_dirty, 1u);
    EXPECT_EQ(g_sentinel_reach_traps, 1u);
    EXPECT_EQ(g_sentinel_reach_async, c.async_resume);
    EXPECT_EQ(g_async_rfe_fire_count, c.async_resume != 0 ? 1u : 0u);
    EXPECT_EQ(g_pczero_count, c.want_pc == 0 ? 1u : 0u);
    EXPECT_EQ(g_pczero_addr, c.want_pc == 0 ? kPsxSentinelEpc : 0u);
    EXPECT_EQ(g_pczero_ra, c.want_pc == 0 ? 0x80012000u : 0u);
    expect_flags_restored();
  }
}

TEST_F(DirtyRamDispatch, WatchedTargetsAreCountedPerFrame) {
  s_frame_count = 5;
  dirty_ram_dispatch(&ctx, 0x8001A954, 0);
  dirty_ram_dispatch(&ctx, 0x8001A954, 0);
  s_frame_count = 6;
  dirty_ram_dispatch(&ctx, 0x8001A954, 0);
  dirty_ram_dispatch(&ctx, 0x80046264, 0);

  EXPECT_EQ(g_site_dd954.cur_frame, 6u);
  EXPECT_EQ(g_site_dd954.cur_count, 1u);
  EXPECT_EQ(g_site_dd954.max_per_frame, 2u);
  EXPECT_EQ(g_site_dd264.cur_count, 1u);
  EXPECT_EQ(g_site_dd264.history_seq, 0u) << "a first frame leaves no history";

  char buf[1024];
  const int n = dirty_ram_re954_json(buf, sizeof buf);
  const std::string json(buf, static_cast<size_t>(n));
  EXPECT_EQ(json.rfind("\"reentry_interp_8001A954\":{\"max_per_frame\":0,\"cur_frame\":4294967295,"
                       "\"cur_count\":0,\"history\":[]},\n",
                       0),
            0u)
      << json;
  const std::string dd954 = "\"dispatch_8001A954\":{\"max_per_frame\":2,\"cur_frame\":6,\"cur_count\":1,"
                            "\"history\":[{\"f\":5,\"n\":2,\"cyc\":";
  EXPECT_NE(json.find(dd954), std::string::npos) << json;
  EXPECT_NE(json.find("\"dispatch_80046264\":{\"max_per_frame\":0,\"cur_frame\":6,\"cur_count\":1,"
                      "\"history\":[]},\n"),
            std::string::npos)
      << json;

  // A short buffer ends the text early but never overruns it.
  char small[48];
  EXPECT_LT(dirty_ram_re954_json(small, sizeof small), static_cast<int>(sizeof small));
}

// The fallback stops a runaway nesting itself, whoever calls it.
TEST(DirtyRamRecursionGuard, LimitFromTheSwitchAndTripJustPastIt) {
  struct Case {
    const char* value;
    int32_t limit;
  };
  const Case cases[] = {{"5", 32}, {"0", 32}, {"1000", 1000}, {"", 256}, {nullptr, 256}};
  TempDir dir;  // the stop's crash report lands here
  ScopedCwd cwd(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          ScopedEnv env("PSX_RECURSION_LIMIT", c.value);
          psx_dispatch_reset();
          CPUState ctx{};
          g_psx_dispatch_depth = c.limit;
          dirty_ram_dispatch(&ctx, 0x80040000, 0);
          std::fprintf(stderr, "survived %d\n", c.limit);
          g_psx_dispatch_depth = c.limit + 1;
          dirty_ram_dispatch(&ctx, 0x80040000, 0);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(1),
        "survived " + std::to_string(c.limit) + "\nvantrel: fatal: dispatch recursion guard tripped ");
  }
}

}  // namespace
}  // namespace vtest
