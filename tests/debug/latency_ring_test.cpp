// The latency ring: statistics over a window, unstamped marks, wrap.
#include "debug/latency_ring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// The returned length bounds the text given to the parser, so bytes after it in the buffer don't
// matter. Output that isn't valid JSON makes parse throw, which fails the calling test.
Json summary(int window) {
  std::vector<char> text(4096);
  const int n = latency_ring_summary_json(text.data(), static_cast<int>(text.size()), window);
  return Json::parse(std::string(text.data(), static_cast<size_t>(n)));
}

// The buffer is far larger than the summary's because a timeline has one object per frame. The
// wrap test passes a size of 1000 instead to see what happens when the space runs out.
Json timeline(int window, size_t size = 1 << 20) {
  std::vector<char> text(size);
  const int n = latency_ring_dump_json(text.data(), static_cast<int>(text.size()), window);
  return Json::parse(std::string(text.data(), static_cast<size_t>(n)));
}

class Latency : public ::testing::Test {
 protected:
  void SetUp() override { latency_ring_reset(); }
  void TearDown() override { latency_ring_reset(); }
};

TEST_F(Latency, NothingOpened) {
  // No frame has been opened, so this mark has nothing to stamp; it must not create a frame, and
  // the count below stays 0.
  latency_ring_mark(2);
  const Json s = summary(0);
  EXPECT_EQ(s["backend"], "?");
  EXPECT_EQ(s["frames"], 0);
  for (const char* name : {"frame_period", "input_to_swap", "swap_block", "input_to_paced"}) {
    EXPECT_EQ(s[name]["n"], 0) << name;
    EXPECT_EQ(s[name]["p95_us"], 0.0) << name;
  }
  EXPECT_EQ(timeline(0), Json::array());
}

TEST_F(Latency, MarksAndStatistics) {
  latency_ring_set_backend("a-very-long-backend-name");
  latency_ring_set_present_mode(0);
  for (int i = 0; i < 20; ++i) {
    latency_ring_frame_begin();
    latency_ring_mark(1);
    latency_ring_mark(7);  // ignored
    if (i != 5) {
      latency_ring_mark(2);
      latency_ring_mark(3);
    }
  }
  const Json s = summary(0);
  // The name is cut to its first 15 characters.
  EXPECT_EQ(s["backend"], "a-very-long-bac");
  EXPECT_EQ(s["present_mode"], 0);
  EXPECT_EQ(s["frames"], 20);
  // A period needs two frame starts, so 20 frames give 19 periods.
  EXPECT_EQ(s["frame_period"]["n"], 19);
  EXPECT_EQ(s["input_to_swap"]["n"], 19);  // frame 5 never swapped
  EXPECT_EQ(s["input_to_paced"]["n"], 20);
  // With 20 samples the 95th percentile is the largest.
  EXPECT_EQ(s["input_to_paced"]["p95_us"], s["input_to_paced"]["max_us"]);
  EXPECT_LE(s["input_to_paced"]["min_us"].get<double>(), s["input_to_paced"]["p50_us"].get<double>());

  const Json t = timeline(0);
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[0]["input"], 0.0);
  // Frame 5 got mark 1 only. A missing stamp is written as -1, which can't be confused with 0.0, a
  // real time here.
  EXPECT_EQ(t[5]["swap_begin"], -1.0);
  EXPECT_EQ(t[5]["swap_end"], -1.0);
  EXPECT_GE(t[19]["input"].get<double>(), t[18]["input"].get<double>());
  EXPECT_EQ(timeline(3).size(), 3u);
  // A window of 3 takes the newest three of frames 0 to 19 and lists them oldest first: 17, 18,
  // 19.
  EXPECT_EQ(timeline(3)[0]["f"], 17);
}

TEST_F(Latency, WrappedRingListsOnlyHeldFrames) {
  for (int i = 0; i < 5000; ++i) latency_ring_frame_begin();
  const Json t = timeline(6000);
  ASSERT_EQ(t.size(), 4096u);
  // Frames 0 to 903 were overwritten, so the list starts at 904 even though the window asks for
  // 6000.
  EXPECT_EQ(t[0]["f"], 5000 - 4096);
  // A short buffer stops early and still closes the array.
  EXPECT_LT(timeline(6000, 1000).size(), 20u);
}

}  // namespace
