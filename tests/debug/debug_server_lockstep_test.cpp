// The lockstep commands over a generated function broken on purpose (the
// self-patching game text, guest/tests/smc_game.S): a changed word is blessed
// into the text's reference image, so the generated code still does what was
// compiled while the interpreter's replay runs the word now in RAM.
#include <string>
#include <vector>

#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_handoff.h"
#include "overlay/dirty_ram_lockstep.h"
#include "overlay/dirty_ram_slice.h"
#include "tests/core/dispatch_fixture.h"
#include "tests/debug/debug_server_host.h"

namespace vtest {
namespace {

using Json = DebugServerHost::Json;

constexpr uint32_t kAddiu100 = 0x24820064;  // ADDIU v0, a0, 100 (compiled: 7)

class LockstepCommands : public DispatchMachine {
 protected:
  void SetUp() override {
    DispatchMachine::SetUp();
    dirty_ram_interp_reset();
    dirty_ram_exec_reset();
    dirty_ram_handoff_reset();
    dirty_ram_lockstep_reset();
    leaders_ = std::make_unique<ScopedEnv>("PSX_LOCKSTEP_LEADERS", "1");
    dirty_ram_slice_reset();
    s_frame_count = 0;
    ASSERT_TRUE(server_.start());
    const uint32_t add = game("g_add");
    put_ram(add, kAddiu100);
    dirty_ram_text_bless(add & kRamMask, reinterpret_cast<const uint8_t*>(&kAddiu100), 4);
  }
  void TearDown() override {
    server_.stop();
    dirty_ram_lockstep_reset();
    leaders_.reset();
    dirty_ram_slice_reset();
    DispatchMachine::TearDown();
  }
  void call_add(uint32_t a0) {
    ctx.gpr[4] = a0;
    ctx.gpr[kPsxRegRA] = kReturnHere;
    ASSERT_NE(psx_game_text_native_ok(game("g_add")), 0) << "g_add runs as generated code";
    EXPECT_EQ(dirty_ram_dispatch(&ctx, game("g_add"), kReturnHere), 1);
  }
  DebugServerHost server_;
  std::unique_ptr<ScopedEnv> leaders_;
};

TEST_F(LockstepCommands, WindowFromTheCommandFindsTheDivergence) {
  // Only "lo": nothing changes, the checker stays off.
  EXPECT_EQ(server_.request_json(R"({"cmd":"lockstep_func","lo":0})")["lockstep_func"]["found"], 0);
  call_add(5);
  EXPECT_EQ(server_.request_json(R"({"cmd":"lockstep_func"})")["lockstep_func"]["segments_checked"], 0);

  const Json armed = server_.request_json(R"({"cmd":"lockstep_func","id":2,"lo":0,"hi":10})");
  EXPECT_EQ(armed["lockstep_func"]["window"], Json::array({0, 10}));
  call_add(5);
  const Json r = server_.request_json(R"({"cmd":"lockstep_func","id":3})")["lockstep_func"];
  EXPECT_EQ(r["found"], 1) << r.dump();
  EXPECT_EQ(r["kind"], "gpr");
  EXPECT_EQ(r["reg"], 2);
  char expected[16];
  std::snprintf(expected, sizeof expected, "0x%08X", (5u + 100u) * 2u);
  EXPECT_EQ(r["interp_expected"], expected);
}

TEST_F(LockstepCommands, RecordOnlyFromTheCommandCountsWithoutFinding) {
  server_.request(R"({"cmd":"lockstep_func","lo":0,"hi":10,"record_only":1})");
  call_add(1);
  call_add(2);
  const Json r = server_.request_json(R"({"cmd":"lockstep_func"})")["lockstep_func"];
  EXPECT_EQ(r["found"], 0);
  EXPECT_EQ(r["segments_checked"], 2);
  // The block checker's window and flag from its own command.
  const Json block = server_.request_json(R"({"cmd":"lockstep","id":4,"lo":2,"hi":3,"record_only":0})");
  EXPECT_EQ(DebugServerHost::keys_of(block), (std::vector<std::string>{"id", "ok", "lockstep"}));
  EXPECT_TRUE(block["lockstep"].is_object());
}

}  // namespace
}  // namespace vtest
