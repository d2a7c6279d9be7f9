// The starvation watchdog: quiet until the first heartbeat, off with a zero
// time-out, not fooled by a host stall, and ending a starved run with its dump.
#include "debug/starvation_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Checks every millisecond, as the clock would while the guest runs.
void check_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    starvation_watchdog_check();
    std::this_thread::sleep_for(1ms);
  }
}

class Starvation : public ::testing::Test {
 protected:
  void SetUp() override { starvation_ring_reset(); }
  void TearDown() override { starvation_ring_reset(); }
};

TEST_F(Starvation, DumpShowsTheLastRecords) {
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 0) {
      starvation_ring_pc_sample();
    } else {
      starvation_ring_record(1, 0x42, 0xFF, 0x1003, 0x0005, 1, -3, 1, 0, 7, 2, 9, 1, 3, 4, 0, 1);
    }
  }
  vtest::TempDir dir;
  const std::string path = (dir.path() / "dump.jsonl").string();
  EXPECT_EQ(starvation_ring_dump(path.c_str()), 1);
  std::istringstream lines(vtest::read_file(path));
  std::vector<Json> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(Json::parse(line));
  ASSERT_EQ(rows.size(), 16385u);
  EXPECT_EQ(rows[0]["meta"]["total"], 20000);
  EXPECT_EQ(rows[0]["meta"]["shown"], 16384);
  EXPECT_EQ(rows[1]["seq"], 3616);
  EXPECT_EQ(rows[1]["kind"], "PC_SAMPLE");
  EXPECT_EQ(rows[2]["kind"], "TX_WRITE");
  EXPECT_EQ(rows[2]["tx"], "0x42");
  EXPECT_EQ(rows[2]["shift_rem"], -3);
  EXPECT_EQ(rows[2]["tx_rdy"], 1);
  EXPECT_EQ(rows[2]["tx_em"], 1);
  EXPECT_EQ(rows.back()["seq"], 19999);
}

// The heartbeat the watchdog holds, read from its dump's head line (the dump
// is written here, once, so the watchdog has not written one before).
uint64_t dumped_heartbeat(const vtest::TempDir& dir) {
  const std::filesystem::path path = dir.path() / "check.jsonl";
  EXPECT_EQ(starvation_ring_dump(path.string().c_str()), 1);
  std::istringstream lines(vtest::read_file(path));
  std::string head;
  std::getline(lines, head);
  return Json::parse(head)["meta"]["last_heartbeat_us"].get<uint64_t>();
}

TEST_F(Starvation, QuietWithoutAHeartbeatOrWithTimeoutZero) {
  vtest::TempDir dir;
  vtest::ScopedCwd cwd(dir.path());
  vtest::ScopedEnv env("PSX_STARVATION_TIMEOUT_US", "20000");
  check_for(60ms);  // no heartbeat yet
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "starvation_dump.jsonl"));
  EXPECT_EQ(dumped_heartbeat(dir), 0u) << "the checks made up a heartbeat";
  starvation_ring_reset();
  vtest::ScopedEnv off("PSX_STARVATION_TIMEOUT_US", "0");
  const uint64_t beat = starvation_watchdog_heartbeat();
  check_for(60ms);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "starvation_dump.jsonl"));
  // Switched off, the checks neither end the run nor touch the heartbeat.
  EXPECT_EQ(dumped_heartbeat(dir), beat);
}

TEST_F(Starvation, AHostStallIsNotAStarvedRun) {
  vtest::TempDir dir;
  vtest::ScopedCwd cwd(dir.path());
  vtest::ScopedEnv env("PSX_STARVATION_TIMEOUT_US", "40000");
  const uint64_t beat = starvation_watchdog_heartbeat();
  starvation_watchdog_check();
  std::this_thread::sleep_for(120ms);  // the whole process stood still
  starvation_watchdog_check();
  check_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "starvation_dump.jsonl"));
  // The check after the stall starts the count again from then.
  EXPECT_GE(dumped_heartbeat(dir), beat + 120000);
}

TEST(StarvationDeathTest, StarvedRunEndsWithCodeTwo) {
  GTEST_FLAG_SET(death_test_style, "fast");
  vtest::TempDir dir;
  EXPECT_EXIT(
      {
        vtest::ScopedCwd cwd(dir.path());
        setenv("PSX_STARVATION_TIMEOUT_US", "20000", 1);
        starvation_ring_reset();
        starvation_watchdog_heartbeat();
        // Back-to-back checks: a loaded machine cannot stretch their gaps
        // into what would look like a host stall.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) starvation_watchdog_check();
      },
      ::testing::ExitedWithCode(2), "starvation_watchdog: [0-9]+ us without heartbeat");
  EXPECT_FALSE(vtest::read_file(dir.path() / "starvation_dump.jsonl").empty());
}

}  // namespace
