// The boundary probe: per-frame summaries, the detail ring, its report and
// the trip.
#include "overlay/dirty_ram_xprobe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/temp_dir.h"

namespace vtest {
namespace {

using Json = nlohmann::json;

// Feeds made-up crossings to the boundary probe and checks what it counts per frame, what it keeps
// in the detail ring and when it ends the process. The frame number and call depth are the globals
// s_frame_count and g_mixed_depth, which the tests set by hand and the fixture zeroes before and
// after. Results are read from the ring itself or from the report, parsed as JSON; asking for the
// report also adds the frame in progress to the summary.
constexpr uint32_t k954 = 0x8001A954;
// A target the probe does not watch: its events reach the detail ring only when forced.
constexpr uint32_t kPlain = 0x80150000;

class Xprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    dirty_ram_xprobe_reset();
    s_frame_count = 0;
    g_mixed_depth = 0;
  }
  void TearDown() override {
    g_mixed_depth = 0;
    s_frame_count = 0;
  }
  // A report cut short would not parse and Json::parse would throw, hence the 1 MiB buffer.
  static Json report() {
    std::vector<char> buf(1 << 20);
    const int n = dirty_ram_xprobe_json(buf.data(), static_cast<int>(buf.size()));
    return Json::parse(std::string(buf.data(), static_cast<size_t>(n)));
  }
  // By default a forced event of kind 5, which the report shows as BR; kind 4 shows as DD. The
  // 0x1234 comes back as the ds field.
  static void event(uint32_t target, int kind = 5, int force = 1) {
    xprobe_event(0x80150100, kind, 0, target, 0x1234, 0x801FFF00, 0x80150200, force);
  }
};

TEST_F(Xprobe, ReportBeforeAnyEventIsEmpty) {
  const Json r = report();
  EXPECT_EQ(r["tripped"], 0);
  // 0xFFFFFFFF stands for no frame yet, since 0 is a real frame number.
  EXPECT_EQ(r["trip_frame"], 4294967295u);
  EXPECT_EQ(r["first_depth_frame"], 4294967295u);
  EXPECT_TRUE(r["watched"].empty());
  EXPECT_TRUE(r["summary"].empty());
  EXPECT_TRUE(r["detail"].empty());
}

TEST_F(Xprobe, FramesAreSummarisedAndTheDepthOutlivesAFrame) {
  s_frame_count = 7;
  event(kPlain);
  g_mixed_depth = 2;  // two compiled calls open across the frame boundary
  event(kPlain);
  s_frame_count = 8;
  // Sent while the depth is still 2, which is why frame 8 reports a dmax of 2 although the calls
  // return before its next event.
  event(k954, 4, 0);  // a watched dispatcher entry starts the frame
  EXPECT_EQ(g_mixed_depth, 2) << "the frame change leaves the open calls counted";
  g_mixed_depth = 0;  // they return
  event(kPlain);

  const Json r = report();
  ASSERT_EQ(r["summary"].size(), 2u) << "frame 7, and frame 8 pushed by the report";
  EXPECT_EQ(r["summary"][0]["f"], 7);
  EXPECT_EQ(r["summary"][0]["cr"], 2);
  EXPECT_EQ(r["summary"][0]["dmax"], 2);
  EXPECT_EQ(r["summary"][1]["f"], 8);
  EXPECT_EQ(r["summary"][1]["a954"], 1);
  EXPECT_EQ(r["summary"][1]["dmax"], 2);
  EXPECT_EQ(r["first_depth_frame"], 7);
  EXPECT_EQ(r["trip_frame"], 8);
  ASSERT_EQ(r["watched"].size(), 1u);
  EXPECT_EQ(r["watched"][0]["op"], "DD");
  EXPECT_EQ(r["watched"][0]["tgt"], "0x8001A954");
  ASSERT_EQ(r["detail"].size(), 4u) << "the unforced dispatch kept for its watched target";
  EXPECT_EQ(r["detail"][0]["op"], "BR");
  EXPECT_EQ(r["detail"][1]["d"], 2);
  EXPECT_EQ(r["detail"][0]["ds"], "0x00001234");
  EXPECT_TRUE(r["detail"][0].contains("ist"));
}

TEST_F(Xprobe, UnforcedEventsToOtherTargetsAreOnlyCounted) {
  event(kPlain, 4, 0);
  event(kPlain, 4, 0);
  EXPECT_EQ(g_xdet_seq, 0u);
  const Json r = report();
  EXPECT_EQ(r["summary"][0]["cr"], 2);
}

TEST_F(Xprobe, OverlayCallNoteRecordsWatchedTargetsOnly) {
  CPUState cpu{};
  cpu.gpr[2] = 0x22;
  cpu.gpr[4] = 0x44;
  dirty_ram_xprobe_call_note(&cpu, kPlain, 0x80150000, 1);
  EXPECT_EQ(g_xdet_seq, 0u);
  dirty_ram_xprobe_call_note(&cpu, 0x80046264, 0x80150000, 1);
  // The low byte of 0x100 is 0, so r4 is recorded (0x44); the code 1 above selects r2 (0x22).
  dirty_ram_xprobe_call_note(&cpu, 0x80046264, 0x80150000, 0x100);
  ASSERT_EQ(g_xdet_seq, 2u);
  EXPECT_EQ(g_xdet[0].kind, 6);
  EXPECT_EQ(g_xdet[0].sub_kind, 21);
  EXPECT_EQ(g_xdet[0].word, 0x22u) << "r2 when the code's low byte is set";
  EXPECT_EQ(g_xdet[1].word, 0x44u) << "else r4";
}

TEST_F(Xprobe, ArmedFrameTripStopsTheRunAfterTheWarmUp) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  dirty_ram_xprobe_arm(100, 0, 3);
  s_frame_count = 2;  // warm-up: never trips
  // 150 events exceed the limit of 100, but frame 2 lies before frame 3, the first that may trip.
  for (int i = 0; i < 150; ++i) event(kPlain);
  s_frame_count = 3;
  // Exactly 100 is still allowed; the 101st event, sent in the child process below, trips. Were it
  // to return, _Exit(3) would fail the expected code of 1.
  for (int i = 0; i < 100; ++i) event(kPlain);
  EXPECT_EXIT(
      {
        event(kPlain);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "xprobe: interp<->compiled boundary onset trip");
}

TEST_F(Xprobe, EnvironmentArmsTheTripAtTheFirstEvent) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv trip("PSX_XPROBE_FRAME_TRIP", "100");
  // The reset follows the variable, so the first event picks the limit up without a call to arm.
  dirty_ram_xprobe_reset();
  // No warm-up applies here: frame 0 itself can trip, again at event 101.
  for (int i = 0; i < 100; ++i) event(kPlain);
  EXPECT_EQ(report()["frame_trip"], 100);
  EXPECT_EXIT(
      {
        event(kPlain);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "per-frame crossings/host-stack over armed threshold");
}

}  // namespace
}  // namespace vtest
