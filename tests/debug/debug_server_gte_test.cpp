// The GTE commands through the protocol: the registers of the published CPU
// and the four histories wrapped unchanged, with their clamps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/gte.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Executes real GTE commands on a CPU state that the fixture owns, which fills the histories, then
// reads registers and histories back through the server. The server sees that state by pointer, so
// it has to be published before a state request and withdrawn before the fixture goes away.
// Histories are filtered by the frame that was current at execution, so the tests set the frame
// count before each batch.
constexpr uint32_t kRtps = 0x180001, kIntpl = 0x980011;

class GteCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    std::memset(&cpu_, 0, sizeof cpu_);
    gte_diag_reset();
    gte_ws_reset();
    gte_reset();
    // An identity rotation: 0x1000 is 1.0 in the 4.12 format, and control words 0, 2 and 4 hold
    // the diagonal in their low halves. Words 7 and 26 are the Z translation and the projection
    // distance.
    cpu_.gte_ctrl[0] = 0x1000;
    cpu_.gte_ctrl[2] = 0x1000;
    cpu_.gte_ctrl[4] = 0x1000;
    cpu_.gte_ctrl[7] = 1000;
    cpu_.gte_ctrl[26] = 1000;
    DebugServer::SetUp();
  }
  // The server stops first, then the pointer is dropped, because cpu_ is destroyed with the
  // fixture.
  void TearDown() override {
    DebugServer::TearDown();
    debug_server_set_cpu(nullptr);
  }
  void rtps(int n) {
    for (int i = 0; i < n; ++i) {
      // The input vertex changes with i, so records differ. The last value stays in the register:
      // rtps(3) leaves 2 there.
      cpu_.gte_data[0] = static_cast<uint32_t>(i);
      gte_execute(&cpu_, kRtps);
    }
  }
  CPUState cpu_{};
};

TEST_F(GteCommands, State) {
  debug_server_set_cpu(nullptr);
  // Without a published CPU the command reports an error and must not read registers.
  EXPECT_EQ(request_json(R"({"cmd":"gte_state"})")["error"], "no cpu");
  debug_server_set_cpu(&cpu_);
  rtps(3);
  const Json j = request_json(R"({"cmd":"gte_state"})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "gte_exec", "gte_ctrl", "gte_data"}));
  EXPECT_EQ(j["gte_exec"], 3);
  ASSERT_EQ(j["gte_ctrl"].size(), 32u);
  ASSERT_EQ(j["gte_data"].size(), 32u);
  EXPECT_EQ(j["gte_ctrl"][0], "0x00001000");
  EXPECT_EQ(j["gte_ctrl"][26], "0x000003E8");
  EXPECT_EQ(j["gte_data"][0], "0x00000002");
}

TEST_F(GteCommands, HistoriesAreWrapped) {
  s_frame_count = 4;
  // More than the 512 entries one reply may carry, all in frame 4. The single command in frame 5
  // then makes the frame filter return exactly one.
  rtps(600);
  for (int i = 0; i < 3; ++i) gte_execute(&cpu_, kIntpl);
  s_frame_count = 5;
  rtps(1);

  struct Case {
    const char* request;
    const char* array;
    // Negative when the number is not fixed here; such a case only checks that emitted matches the
    // length of the array.
    int emitted;
  };
  // The counts 0 and 1000 are clamped to 1 and 512. Of the three interpolation records, offset -5
  // acts as 0 and returns all three, while offset 2 skips two and returns one.
  const Case cases[] = {
      {R"({"cmd":"gte_ring_dump","count":0})", "entries", 1},
      {R"({"cmd":"gte_ring_dump","count":1000})", "entries", 512},
      {R"({"cmd":"gte_ring_dump","frame":5})", "entries", 1},
      {R"({"cmd":"gte_intpl_dump","offset":-5})", "entries", 3},
      {R"({"cmd":"gte_intpl_dump","offset":2})", "entries", 1},
      {R"({"cmd":"gte_latch_dump","count":1000})", "entries", -1},
      {R"({"cmd":"gte_frame_stats","frames":600})", "frames", -1},
  };
  for (const Case& c : cases) {
    const Json j = request_json(c.request);
    ASSERT_TRUE(j["ok"].get<bool>()) << c.request;
    if (c.emitted >= 0) {
      EXPECT_EQ(j["emitted"], c.emitted) << c.request;
    }
    EXPECT_EQ(j[c.array].size(), j["emitted"].get<size_t>()) << c.request;
  }
  EXPECT_EQ(json_keys(request_json(R"({"cmd":"gte_ring_dump"})")),
            (std::vector<std::string>{"id", "ok", "total", "emitted", "entries"}));
  const Json intpl = request_json(R"({"cmd":"gte_intpl_dump","offset":-5})");
  EXPECT_EQ(json_keys(intpl), (std::vector<std::string>{"id", "ok", "total", "emitted", "offset", "entries"}));
  // The reply reports the clamped offset, not the -5 that was asked for.
  EXPECT_EQ(intpl["offset"], 0);
  EXPECT_EQ(intpl["total"], 3);
  EXPECT_EQ(json_keys(request_json(R"({"cmd":"gte_latch_dump"})")),
            (std::vector<std::string>{"id", "ok", "latch_total", "emitted", "entries"}));
  EXPECT_EQ(json_keys(request_json(R"({"cmd":"gte_frame_stats"})")),
            (std::vector<std::string>{"id", "ok", "emitted", "frames"}));

  // The newest record first by default, the oldest with newest 0.
  const Json newest = request_json(R"({"cmd":"gte_ring_dump","count":1})");
  const Json oldest = request_json(R"({"cmd":"gte_ring_dump","count":1,"newest":0})");
  EXPECT_NE(newest["entries"][0], oldest["entries"][0]);
}

}  // namespace
