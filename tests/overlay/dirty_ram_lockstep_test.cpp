// The lockstep checker on the self-patching game text, over a generated
// function broken on purpose (see lockstep_machine.h).
#include "overlay/dirty_ram_lockstep.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/overlay/lockstep_machine.h"

namespace vtest {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kAddiu100 = 0x24820064;  // ADDIU v0, a0, 100 (compiled: 7)
constexpr uint32_t kSwA1 = 0xAD050000;      // SW a1, 0(t0) (compiled: SW a0)
constexpr uint32_t kPatchStoreOffset = 12;  // g_patch's delay-slot store

class Lockstep : public LockstepMachine {
 protected:
  static Json func_report() {
    std::vector<char> buf(65536);
    const int n = ls_get_func_json(buf.data(), static_cast<int>(buf.size()));
    return Json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  }
  static Json block_report() {
    std::vector<char> buf(65536);
    const int n = ls_get_diverge_json(buf.data(), static_cast<int>(buf.size()));
    return Json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  }
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
  }

  // One generated function through the dispatcher's fallback.
  void call(const char* name, uint32_t a0, uint32_t a1) {
    ctx.gpr[4] = a0;
    ctx.gpr[5] = a1;
    ctx.gpr[kPsxRegRA] = kReturnHere;
    ASSERT_NE(psx_game_text_native_ok(game(name)), 0) << name << " runs as generated code";
    EXPECT_EQ(dirty_ram_dispatch(&ctx, game(name), kReturnHere), 1);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
  }
};

TEST_F(Lockstep, FunctionCheckerReportsTheFirstDifferingRegister) {
  break_word(game("g_add"), kAddiu100);
  ls_func_set_window(0, 10);
  call("g_add", 5, 0);
  EXPECT_EQ(ctx.gpr[2], (5u + 7u) * 2u) << "the generated code ran as compiled";

  const Json r = func_report();
  EXPECT_EQ(r["found"], 1);
  EXPECT_EQ(r["kind"], "gpr");
  EXPECT_EQ(r["reg"], 2);
  EXPECT_EQ(r["entry"], hex(game("g_add")));
  EXPECT_EQ(r["interp_expected"], hex((5u + 100u) * 2u));
  EXPECT_EQ(r["compiled_actual"], hex((5u + 7u) * 2u));
  EXPECT_EQ(r["segments_checked"], 1);
  EXPECT_EQ(r["steps"], 3) << "ADDIU, SLL, JR (its delay slot inside the JR)";
  EXPECT_EQ(r["window"], Json::array({0, 10}));

  // A divergence stays; no further check starts.
  call("g_add", 6, 0);
  EXPECT_EQ(func_report()["segments_checked"], 1);
}

TEST_F(Lockstep, FunctionCheckerComparesReplayedWrites) {
  break_word(game("g_patch") + kPatchStoreOffset, kSwA1);
  ls_func_set_window(0, 10);
  call("g_patch", 0x11111111, 0x22222222);

  const Json r = func_report();
  EXPECT_EQ(r["found"], 1);
  EXPECT_EQ(r["kind"], "write-val");
  EXPECT_EQ(r["addr"], hex(game("g_add")));
  EXPECT_EQ(r["interp_expected"], "0x11111111") << "the recorded (generated) value";
  EXPECT_EQ(r["compiled_actual"], "0x22222222") << "what the replay wrote";
  EXPECT_EQ(r["pc"], hex(game("g_patch") + kPatchStoreOffset - 4)) << "the JR whose delay slot stored";
  char want[64];
  std::snprintf(want, sizeof want, "W4:%08X=11111111", game("g_add"));
  EXPECT_EQ(r["trace"], Json::array({want}));
}

TEST_F(Lockstep, RecordOnlyCountsSegmentsAndFindsNothing) {
  break_word(game("g_add"), kAddiu100);
  ls_func_set_window(0, 10);
  ls_func_set_record_only(1);
  call("g_add", 1, 0);
  call("g_add", 2, 0);
  const Json r = func_report();
  EXPECT_EQ(r["found"], 0);
  EXPECT_EQ(r["kind"], "none");
  EXPECT_EQ(r["segments_checked"], 2);
}

TEST_F(Lockstep, FunctionOutsideTheWindowIsSkipped) {
  ls_func_set_window(5, 10);  // the machine is at frame 0
  call("g_add", 1, 0);
  const Json r = func_report();
  EXPECT_EQ(r["segments_checked"], 0);
  EXPECT_EQ(r["skipped_disabled"], 1);
}

TEST_F(Lockstep, UnchangedFunctionsAgree) {
  ls_func_set_window(0, 10);
  call("g_add", 9, 0);
  call("g_patch", 0x24820007, 0);  // writes the compiled word back over g_add
  const Json r = func_report();
  EXPECT_EQ(r["found"], 0);
  EXPECT_EQ(r["segments_checked"], 2);
}

// A replay that leaves RAM (here: g_leaf returning into the BIOS ROM while
// the recorded call ended elsewhere) stops there instead of running words
// the interpreter cannot fetch.
TEST_F(Lockstep, ReplayLeavingRamIsReportedNotRun) {
  constexpr uint32_t kRom = 0xBFC00100;
  ls_func_set_window(0, 10);
  ctx.gpr[kPsxRegRA] = kRom;
  ls_func_enter(game("g_leaf"), &ctx);
  ls_at_leader(game("g_leaf"), &ctx);
  ctx.pc = kReturnHere;  // what the live call is taken to have ended at
  ls_func_exit(game("g_leaf"), &ctx, 1);
  const Json r = func_report();
  EXPECT_EQ(r["found"], 1);
  EXPECT_EQ(r["kind"], "unsupported");
  EXPECT_EQ(r["pc"], hex(kRom));
  EXPECT_EQ(r["steps"], 2);
  EXPECT_EQ(g_ls_mode, 0);
}

TEST_F(Lockstep, BlockCheckerFindsTheBrokenStoreAtTheNextLeader) {
  break_word(game("g_patch") + kPatchStoreOffset, kSwA1);
  ls_set_window(0, 10);
  ctx.gpr[4] = 0x24820007;  // _start(word, x): the compiled word, stored by g_patch
  ctx.gpr[5] = 5;
  ctx.gpr[kPsxRegRA] = kReturnHere;
  psx_dispatch_call(&ctx, game("_start"), kReturnHere);

  const Json r = block_report();
  EXPECT_EQ(r["found"], 1);
  EXPECT_EQ(r["kind"], "write-val");
  EXPECT_EQ(r["block"], hex(game("g_patch")));
  EXPECT_EQ(r["addr"], hex(game("g_add")));
  EXPECT_EQ(r["interp_expected"], "0x24820007");
  EXPECT_EQ(r["compiled_actual"], "0x00000005") << "a1 = x";
  EXPECT_GE(r["blocks_checked"], 2) << "_start's first block, then g_patch";
  EXPECT_EQ(g_ls_mode, 0);
}

}  // namespace
}  // namespace vtest
