// The function-entry probe: recent ring, per-frame profile, and the two stack
// guards stopping runaway recursion on the main thread and on a fiber.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "debug/debug_server.h"
#include "platform/fiber.h"
#include "tests/support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;

Json profile() {
  std::vector<char> text(65536);
  const int n = ce_profile_json(text.data(), static_cast<int>(text.size()));
  return Json::parse(std::string(text.data(), static_cast<size_t>(n)));
}

// Each level enters the probe with about 1 KiB more stack in use.
__attribute__((noinline)) uint32_t recurse(uint32_t depth, uint32_t key) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  // The whole block escapes: clang otherwise keeps only the byte it uses.
  asm volatile("" : : "r"(pad) : "memory");
  debug_server_log_call_entry(key + depth);
  if (depth == 0) return static_cast<uint32_t>(pad[0]);
  return recurse(depth - 1, key) + static_cast<uint32_t>(pad[0]);
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_probe_reset();
    s_frame_count = 0;
  }
  void TearDown() override { debug_probe_reset(); }
};

TEST_F(Probe, RecentRingKeepsTheLast64Keys) {
  for (uint32_t k = 1; k <= 70; ++k) debug_server_log_call_entry(k);
  EXPECT_EQ(g_psx_recent_fn_i, 70u);
  EXPECT_EQ(g_psx_recent_fn[69 & 63], 70u);
  EXPECT_EQ(g_psx_recent_fn[6], 71u - 64u);
}

TEST_F(Probe, FrameProfile) {
  s_frame_count = 5;
  debug_server_log_call_entry(1);
  EXPECT_EQ(debug_probe_ce_seq(), 0u);  // the first frame is only being counted
  Json p = profile();
  EXPECT_EQ(p["cur_frame"], 5);
  EXPECT_EQ(p["cur_entries"], 1);
  ASSERT_EQ(p["frames"].size(), 1u);

  debug_probe_reset();
  for (uint64_t f = 0; f < 600; ++f) {
    s_frame_count = f;
    debug_server_log_call_entry(0x80010000u);
    debug_server_log_call_entry(0x80010010u);
  }
  EXPECT_EQ(debug_probe_ce_seq(), 599u);
  p = profile();
  ASSERT_EQ(p["frames"].size(), 512u);
  EXPECT_EQ(p["frames"][0]["f"], 88);
  EXPECT_EQ(p["frames"][511]["f"], 599);
  EXPECT_EQ(p["frames"][0]["e"], 2);
  EXPECT_EQ(p["trip"]["base"], "0x0");
  // A second read does not advance the ring.
  EXPECT_EQ(profile(), p);

  // Depth: a deeper entry in the frame becomes the frame's maximum.
  s_frame_count = 1000;
  recurse(40, 0x80020000u);
  p = profile();
  EXPECT_GE(p["cur_max_kb"].get<int>(), 40);
  EXPECT_EQ(p["frames"][511]["mf"], "0x80020000");

  // A small buffer still ends the text properly.
  char small[200];
  const int n = ce_profile_json(small, sizeof small);
  EXPECT_LT(n, 200);
  EXPECT_EQ(std::string(small, static_cast<size_t>(n)).substr(static_cast<size_t>(n) - 2), "]}");
}

TEST_F(Probe, KibGuardSwitchValuesThatLeaveItOff) {
  for (const char* value : {"0", "-5", ""}) {
    vtest::ScopedEnv env("PSX_STACK_GUARD_KB", value);
    debug_probe_reset();
    recurse(300, 0x1000u);  // 300 KiB on an 8 MiB main stack: no trip
    EXPECT_EQ(g_psx_recursion_func, 0u) << value;
  }
}

TEST_F(Probe, CpuRecordAndThreadKinds) {
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(debug_guest_ra(), 0u);
  CPUState cpu{};
  cpu.gpr[31] = 0x80012345u;
  cpu.gpr[29] = 0x801FFF00u;
  debug_server_set_cpu(&cpu);
  EXPECT_EQ(debug_guest_ra(), 0x80012345u);
  EXPECT_EQ(debug_guest_sp(), 0x801FFF00u);
  debug_server_set_cpu(nullptr);
  const std::pair<uint32_t, const char*> kinds[] = {{1, "save"},          {11, "fiber_done"}, {14, "unknown"},
                                                    {24, "syscall3_enter_in_exc"}, {33, "deferred_switch_stale"},
                                                    {0, "unknown"}};
  for (const auto& [code, name] : kinds) EXPECT_STREQ(thread_kind_name(code), name) << code;
}

// ---- Guards, each in its own process through the fatal stop

using ProbeDeathTest = Probe;

TEST_F(ProbeDeathTest, KibGuardTripsOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vtest::TempDir dir;
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        setenv("PSX_STACK_GUARD_KB", "256", 1);
        recurse(400, 0x80030000u);
      },
      ::testing::ExitedWithCode(1), "PSX_STACK_GUARD_KB early trip");
}

PlatformFiber* s_main_fiber = nullptr;
void deep_fiber(void*) {
  recurse(1000, 0x80040000u);
  fiber_switch(s_main_fiber);
}

TEST_F(ProbeDeathTest, NativeGuardTripsOnAFiber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vtest::TempDir dir;
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        unsetenv("PSX_STACK_GUARD_KB");
        s_main_fiber = fiber_convert_thread(nullptr);
        PlatformFiber* fiber = fiber_create(256 * 1024, deep_fiber, nullptr);
        fiber_switch(fiber);
      },
      ::testing::ExitedWithCode(1), "native stack guard tripped");
}

TEST_F(Probe, NativeGuardLeavesRoomOnAFiberAlone) {
  // 100 KiB deep on a 1 MiB fiber: far from the last quarter.
  unsetenv("PSX_STACK_GUARD_KB");
  s_main_fiber = fiber_convert_thread(nullptr);
  PlatformFiber* fiber = fiber_create(1024 * 1024, [](void*) {
    recurse(100, 0x80050000u);
    fiber_switch(s_main_fiber);
  }, nullptr);
  fiber_switch(fiber);
  EXPECT_EQ(g_psx_recursion_func, 0u);
  EXPECT_GE(profile()["cur_max_kb"].get<int>(), 100);
  fiber_delete(fiber);
  fiber_delete(s_main_fiber);
}

}  // namespace
