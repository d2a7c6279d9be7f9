// The lockstep commands over a generated function broken on purpose (see
// tests/overlay/lockstep_machine.h).
#include <string>
#include <vector>

#include "tests/debug/debug_server_host.h"
#include "tests/overlay/lockstep_machine.h"

namespace vtest {
namespace {

using Json = DebugServerHost::Json;

constexpr uint32_t kAddiu100 = 0x24820064;  // ADDIU v0, a0, 100 (compiled: 7)

// Runs g_add with one word changed, so that the interpreter and the generated code disagree on a
// known value. Each test sets a window through the protocol, calls g_add and reads the report
// back.
class LockstepCommands : public LockstepMachine {
 protected:
  void SetUp() override {
    LockstepMachine::SetUp();
    s_frame_count = 0;
    ASSERT_TRUE(server_.start());
    break_word(game("g_add"), kAddiu100);
  }
  void TearDown() override {
    server_.stop();
    LockstepMachine::TearDown();
  }
  void call_add(uint32_t a0) {
    ctx.gpr[4] = a0;
    ctx.gpr[kPsxRegRA] = kReturnHere;
    // The comparison needs the generated code to run, so the changed word must not have switched
    // g_add over to plain interpretation.
    ASSERT_NE(psx_game_text_native_ok(game("g_add")), 0) << "g_add runs as generated code";
    EXPECT_EQ(dirty_ram_dispatch(&ctx, game("g_add"), kReturnHere), 1);
  }
  DebugServerHost server_;
};

TEST_F(LockstepCommands, WindowFromTheCommandFindsTheDivergence) {
  // Only "lo": nothing changes, the checker stays off.
  EXPECT_EQ(server_.request_json(R"({"cmd":"lockstep_func","lo":0})")["lockstep_func"]["found"], 0);
  // No window is set yet, so this call must not be counted as a checked segment.
  call_add(5);
  EXPECT_EQ(server_.request_json(R"({"cmd":"lockstep_func"})")["lockstep_func"]["segments_checked"], 0);

  const Json armed = server_.request_json(R"({"cmd":"lockstep_func","id":2,"lo":0,"hi":10})");
  EXPECT_EQ(armed["lockstep_func"]["window"], Json::array({0, 10}));
  call_add(5);
  const Json r = server_.request_json(R"({"cmd":"lockstep_func","id":3})")["lockstep_func"];
  EXPECT_EQ(r["found"], 1) << r.dump();
  EXPECT_EQ(r["kind"], "gpr");
  // Register 2 is v0, which holds the result.
  EXPECT_EQ(r["reg"], 2);
  char expected[16];
  // The interpreter follows the changed word: (5 + 100) * 2 is 210, or 0x000000D2. The generated
  // code still adds 7.
  std::snprintf(expected, sizeof expected, "0x%08X", (5u + 100u) * 2u);
  EXPECT_EQ(r["interp_expected"], expected);
}

TEST_F(LockstepCommands, RecordOnlyFromTheCommandCountsWithoutFinding) {
  server_.request(R"({"cmd":"lockstep_func","lo":0,"hi":10,"record_only":1})");
  call_add(1);
  call_add(2);
  const Json r = server_.request_json(R"({"cmd":"lockstep_func"})")["lockstep_func"];
  // Both calls diverge, but in this mode they are counted and not reported as a finding.
  EXPECT_EQ(r["found"], 0);
  EXPECT_EQ(r["segments_checked"], 2);
  // The block checker's window and flag from its own command.
  const Json block = server_.request_json(R"({"cmd":"lockstep","id":4,"lo":2,"hi":3,"record_only":0})");
  EXPECT_EQ(DebugServerHost::keys_of(block), (std::vector<std::string>{"id", "ok", "lockstep"}));
  EXPECT_TRUE(block["lockstep"].is_object());
}

}  // namespace
}  // namespace vtest
