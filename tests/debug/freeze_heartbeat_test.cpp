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
#include "debug/debug_server_thread.h"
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
    s_frame_count = 0;
  }
  void TearDown() override {
    freeze_heartbeat_reset();
    debug_server_set_cpu(nullptr);
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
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

TEST_F(FreezeDump, TraceSectionsCarryTheirRings) {
  ThreadTraceRecord thread{};
  thread.kind = 1;
  debug_thread_trace_test_append(thread);
  RestoreTraceRecord restore{};
  restore.kind = 2;
  restore.jmp = 5;
  debug_restore_trace_test_append(restore);
  freeze_heartbeat_fatal_dump("rings");
  const std::vector<fs::path> files = dumps(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  const Json j = Json::parse(vtest::read_file(files[0]));
  ASSERT_EQ(j["thread_trace"].size(), 1u);
  EXPECT_EQ(j["thread_trace"][0]["name"], thread_kind_name(1));
  ASSERT_EQ(j["restore_trace"].size(), 1u);
  EXPECT_EQ(j["restore_trace"][0]["name"], "rfe_escape");
  EXPECT_EQ(j["restore_trace"][0]["jmp"], 5);
  EXPECT_TRUE(j["wtrace"].empty());  // no server started: no ring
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

TEST(FreezeClassifier, KindsOfStall) {
  struct Case {
    uint64_t frames;       // frames advanced between the two samples
    bool same;             // function, store pc and interpreted count unchanged
    uint64_t reentries;    // exception re-entry blocks added
    int kind;
  };
  const Case cases[] = {
      {0, false, 0, 1},                  // hard_freeze
      {5, false, 0, 3},                  // slow_frames
      {9, false, 0, 3},
      {12, true, 0, 5},                  // spin_freeze
      {9, true, 0, 3},
      {12, false, 0, 0},                 // healthy
      {1, false, 20001, 2},              // reentry_storm, function changing or not
      {1, true, 20001, 2},
      {2, false, 40000, 3},              // 20,000 per frame is not above the limit
  };
  for (const Case& c : cases) {
    HeartbeatRecord then{};
    then.frame = 100;
    then.cur_fn = 0x80010000u;
    HeartbeatRecord now = then;
    now.frame += c.frames;
    now.exc_re += c.reentries;
    if (!c.same) now.cur_fn += 4;
    EXPECT_EQ(freeze_classify(now, then), c.kind) << c.frames << " " << c.same << " " << c.reentries;
  }
  HeartbeatRecord then{};
  then.frame = 10;
  HeartbeatRecord now{};
  now.frame = 9;  // the count went back
  EXPECT_EQ(freeze_classify(now, then), 1);
}

TEST_F(FreezeDump, OneDumpPerStallAndAHealthyPassRearms) {
  s_frame_count = 1000;
  for (int i = 0; i < 25; ++i) freeze_heartbeat_pass();  // frozen from the start
  ASSERT_EQ(dumps(dir_.path()).size(), 1u);
  const Json j = Json::parse(vtest::read_file(dumps(dir_.path())[0]));
  EXPECT_EQ(j["wedge_kind_name"], "hard_freeze");
  EXPECT_EQ(j["heartbeat_ring"].size(), 20u);
  EXPECT_EQ(j["heartbeat_ring"][0]["frame"], 1000);

  for (int i = 0; i < 20; ++i) {  // healthy: 12 frames a pass, moving code
    s_frame_count += 12;
    g_debug_current_func_addr += 4;
    freeze_heartbeat_pass();
  }
  EXPECT_EQ(dumps(dir_.path()).size(), 1u);
  for (int i = 0; i < 20; ++i) freeze_heartbeat_pass();  // frozen again
  EXPECT_EQ(dumps(dir_.path()).size(), 2u);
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
