// The command table answered through the protocol: the built families answer
// from their own handlers (never "unknown command"), every reply parses, and
// names that share a handler give the same reply.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_loader.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;

// The interpreter, overlay-loader, compile-tier, native-overlay and
// event-ring commands.
const char* const kInterpAndOverlayNames[] = {
    "lockstep", "lockstep_func", "xprobe", "xprobe_arm", "kernel_bless", "dirty_ram_stats", "overlay_interp_hot",
    "static_text_misses", "dirty_ram_unsupported", "dirty_block_log", "dirty_flow_log", "dirty_insn_log",
    "dirty_insn_dump_file", "dirty_block_dump_file", "dirty_break_range", "dirty_break_clear", "dirty_break_state",
    "overlay_dump", "cd_read_log", "overlay_loader_status", "overlay_candidates", "overlay_native_ring",
    "overlay_irq_suppress_on", "overlay_irq_suppress_off", "overlay_irq_ratelimit",
    "overlay_native_event_granularity", "event_ring_dump", "event_ring_tail", "event_ring_clear", "overlay_diff_on",
    "overlay_diff_off", "overlay_shadow_dump", "overlay_shadow_detail", "overlay_fp_dump", "dirty_insn_gate",
    "insn_freeze", "insn_freeze_status", "insn_freeze_target", "insn_freeze_snapshot", "ra_load_watch",
    "overlay_native_on", "overlay_native_off", "overlay_native_block", "overlay_cps_probe", "overlay_capture_dump",
    "autocompile_status", "sljit_status", "sljit_async", "sljit_try", "autocompile_run", "overlay_rescan"};

class CommandTable : public vtest::DebugServer {
 protected:
  void SetUp() override {
    overlay_loader_reset();
    autocompile_reset();
    code_guard_reset();
    gpu_reset_for_tests();  // the software renderer over video memory, as start-up leaves it
    cwd_ = std::make_unique<vtest::ScopedCwd>(dir_.path());
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    cwd_.reset();
    overlay_loader_reset();
  }
  vtest::TempDir dir_;
  std::unique_ptr<vtest::ScopedCwd> cwd_;
};

TEST_F(CommandTable, InterpreterAndOverlayFamiliesAnswerFromTheirHandlers) {
  EXPECT_EQ(std::size(kInterpAndOverlayNames), 51u);
  for (const char* name : kInterpAndOverlayNames) {
    SCOPED_TRACE(name);
    ASSERT_NE(debug_server_find_command(name), nullptr);
    const std::string reply = request(std::string(R"({"cmd":")") + name + R"(","id":31})");
    ASSERT_FALSE(reply.empty());
    const Json j = Json::parse(reply);
    EXPECT_EQ(j["id"], 31);
    EXPECT_NE(j.value("error", std::string()), "unknown command");
  }
}

// Every row of the table on an idle machine with no arguments: each name gets
// one parsable reply for its own id from its own handler. "quit" ends the
// server and "synth_recurse" answers nothing, so both are left out.
TEST_F(CommandTable, EveryNameAnswersFromItsOwnHandler) {
  memory_reset();
  size_t asked = 0;
  for (const DebugCommand* c = debug_server_commands(); c->name != nullptr; ++c) {
    const std::string name = c->name;
    if (name == "quit" || name == "synth_recurse") continue;
    SCOPED_TRACE(name);
    const std::string reply = request(R"({"cmd":")" + name + R"(","id":67})");
    ASSERT_FALSE(reply.empty());
    Json j;
    ASSERT_NO_THROW(j = Json::parse(reply)) << reply.substr(0, 200);
    EXPECT_EQ(j.value("id", -1), name == "ping" ? 0 : 67);  // the I/O thread's fixed pong
    EXPECT_NE(j.value("error", std::string()), "unknown command");
    ++asked;
  }
  EXPECT_EQ(asked, kDebugCommandCount - 2);
}

// Names that share a handler: asked alike, they answer alike.
TEST_F(CommandTable, AliasesReplyAlike) {
  memory_reset();
  size_t pairs = 0;
  for (const DebugCommand* a = debug_server_commands(); a->name != nullptr; ++a) {
    for (const DebugCommand* b = a + 1; b->name != nullptr; ++b) {
      if (a->handler != b->handler || std::strcmp(a->name, "synth_recurse") == 0) continue;
      SCOPED_TRACE(std::string(a->name) + " / " + b->name);
      EXPECT_EQ(request(std::string(R"({"cmd":")") + a->name + R"(","id":9})"),
                request(std::string(R"({"cmd":")") + b->name + R"(","id":9})"));
      ++pairs;
    }
  }
  EXPECT_EQ(pairs, 5u);
}

TEST_F(CommandTable, EveryNameIsInTheTableAndSharedHandlersReplyAlike) {
  size_t n = 0;
  for (const DebugCommand* c = debug_server_commands(); c->name != nullptr; ++c) {
    EXPECT_EQ(debug_server_find_command(c->name), c) << c->name;
    ++n;
  }
  EXPECT_EQ(n, kDebugCommandCount);
  memory_reset();
  EXPECT_EQ(request(R"({"cmd":"read_ram","id":5,"addr":"0x80000010","len":8})"),
            request(R"({"cmd":"dump_ram","id":5,"addr":"0x80000010","len":8})"));
}

}  // namespace
