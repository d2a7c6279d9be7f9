// The fatal freeze dump: written once, never while another dump is being
// written, never over an earlier dump, and by the fatal stop itself.
#include "debug/freeze_heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "tests/support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::vector<fs::path> dumps(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) out.push_back(e.path());
  }
  return out;
}

class FreezeDump : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_reset();
    freeze_heartbeat_reset();
    debug_server_set_cpu(nullptr);
  }
  void TearDown() override {
    freeze_heartbeat_reset();
    debug_server_set_cpu(nullptr);
  }
  vtest::TempDir dir_;
  vtest::ScopedCwd cwd_{dir_.path()};
};

TEST_F(FreezeDump, FatalDumpOnceWithItsSections) {
  CPUState cpu{};
  cpu.pc = 0x80011234u;
  cpu.gpr[2] = 0xABCDu;
  debug_server_set_cpu(&cpu);
  memory_get_scratchpad_ptr()[1] = 0x7F;
  s_frame_count = 321;

  freeze_heartbeat_fatal_dump("boom");
  freeze_heartbeat_fatal_dump("again");
  const std::vector<fs::path> files = dumps(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("psx_freeze_dump_psx-runtime_", 0), 0u);
  const Json j = Json::parse(vtest::read_file(files[0]));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "backend");
  EXPECT_EQ(j["frame_count"], 321);
  EXPECT_EQ(j["wedge_kind"], 4);
  EXPECT_EQ(j["wedge_kind_name"], "fatal");
  EXPECT_EQ(j["caps"]["frames"], 3600);
  for (const char* section : {"heartbeat_ring", "wtrace_all", "wtrace", "frame_history", "sio_pc_trace", "thread_trace",
                              "restore_trace", "fn_entry", "dirty_block", "main_stack", "main_stack_samples"}) {
    ASSERT_TRUE(j.contains(section)) << section;
    EXPECT_TRUE(j[section].is_array()) << section;
  }
  EXPECT_EQ(keys.back(), "scratchpad");
  EXPECT_EQ(j["cpu"]["pc"], "0x80011234");
  EXPECT_EQ(j["cpu"]["gpr"][2], "0x0000ABCD");
  const std::string pad = j["scratchpad"];
  EXPECT_EQ(pad.size(), 2048u);
  EXPECT_EQ(pad.substr(0, 4), "007f");
}

TEST_F(FreezeDump, DumpsOfOneSecondDoNotOverwriteEachOther) {
  freeze_heartbeat_fatal_dump("one");
  freeze_heartbeat_reset();
  freeze_heartbeat_fatal_dump("two");
  EXPECT_EQ(dumps(dir_.path()).size(), 2u);
}

TEST_F(FreezeDump, NoFatalDumpWhileAnotherIsBeingWritten) {
  freeze_heartbeat_hold_dump_for_tests(1);
  freeze_heartbeat_fatal_dump("busy");
  freeze_heartbeat_hold_dump_for_tests(0);
  EXPECT_TRUE(dumps(dir_.path()).empty());
}

TEST(FreezeDumpDeathTest, TheFatalStopWritesTheDump) {
  // A forked child (no threads run here) shares the parent's temporary folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  vtest::TempDir dir;
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        psx_fatal_halt("test fatal");
      },
      ::testing::ExitedWithCode(1), "test fatal");
  ASSERT_EQ(dumps(dir.path()).size(), 1u);
  EXPECT_EQ(Json::parse(vtest::read_file(dumps(dir.path())[0]))["wedge_kind_name"], "fatal");
}

}  // namespace
