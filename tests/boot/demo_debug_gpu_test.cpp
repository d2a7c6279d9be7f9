// The demo booted with a debug server the test started: from its vertical
// blanks, as the frame loop would poll, a client asks for the GPU's state,
// the GP0 packets of a drawn frame and the GTE's registers and histories.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "devices/spu.h"
#include "guest/demo/demo_result.h"
#include "tests/support/debug_client.h"
#include "tests/support/demo_machine.h"

namespace {

using Json = nlohmann::ordered_json;

CPUState s_cpu;
uint16_t s_port = 0;

// One request from inside the run: the client waits on its own thread while
// this (the emulation) thread polls.
Json ask(const std::string& line) {
  using namespace std::chrono_literals;
  auto reply = std::async(std::launch::async, [line] { return vtest::debug_request(s_port, line); });
  while (reply.wait_for(1ms) != std::future_status::ready) debug_server_poll();
  return Json::parse(reply.get());
}

struct Seen {
  Json state;         // gpu_state once the display is on
  Json frame_dump;    // the first frame with GP0 packets
  Json gte_ring;      // the first projections
  Json gte_state;
  Json gte_frames;
};
Seen s_seen;

void on_blank(int frame) {
  // The frame loop numbers presented frames; the GPU stamps its packets with it.
  s_frame_count = static_cast<uint64_t>(frame);
  if (s_seen.state.is_null()) {
    Json state = ask(R"({"cmd":"gpu_state","id":1})");
    if (state["width"].get<int>() > 0 && state["disabled"] == 0 && state["gp0_writes"].get<uint64_t>() > 0) {
      s_seen.state = state;
    }
  }
  if (s_seen.frame_dump.is_null()) {
    Json dump = ask(R"({"cmd":"gpu_frame_dump","frame":)" + std::to_string(frame - 1) + "}");
    if (dump["count"].get<int>() > 0) s_seen.frame_dump = dump;
  }
  if (s_seen.gte_ring.is_null()) {
    Json ring = ask(R"({"cmd":"gte_ring_dump","count":4})");
    if (ring["total"].get<uint64_t>() > 0) {
      s_seen.gte_ring = ring;
      s_seen.gte_state = ask(R"({"cmd":"gte_state"})");
      s_seen.gte_frames = ask(R"({"cmd":"gte_frame_stats","frames":8})");
    }
  }
}

TEST(DemoDebugGpu, GpuStateFrameDumpAndGteRings) {
  for (int attempt = 0; attempt < 5 && s_port == 0; ++attempt) {
    const uint16_t port = vtest::debug_free_port();
    if (port != 0 && debug_server_init(port) == 0) s_port = port;
  }
  ASSERT_NE(s_port, 0);
  debug_server_set_cpu(&s_cpu);
  spu_init();
  vtest::set_demo_frame_hook(on_blank);
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_ISO));
  vtest::set_demo_frame_hook(nullptr);
  debug_server_shutdown();

  ASSERT_FALSE(s_seen.state.is_null()) << "the display never came on";
  EXPECT_TRUE(s_seen.state["ok"].get<bool>());
  EXPECT_EQ(s_seen.state["id"], 1);
  EXPECT_GT(s_seen.state["height"].get<int>(), 0);
  EXPECT_EQ(s_seen.state["draw_area"].size(), 4u);

  ASSERT_FALSE(s_seen.frame_dump.is_null()) << "no frame with GP0 packets";
  const Json& entries = s_seen.frame_dump["entries"];
  ASSERT_EQ(entries.size(), s_seen.frame_dump["count"].get<size_t>());
  for (const Json& e : entries) {
    ASSERT_EQ(e["op"].get<std::string>().size(), 4u);
    EXPECT_LE(e["w"].size(), 12u);
  }

  ASSERT_FALSE(s_seen.gte_ring.is_null()) << "the demo projected nothing";
  EXPECT_GE(s_seen.gte_ring["emitted"].get<int>(), 1);
  EXPECT_EQ(s_seen.gte_ring["entries"].size(), s_seen.gte_ring["emitted"].get<size_t>());
  EXPECT_GT(s_seen.gte_state["gte_exec"].get<uint64_t>(), 0u);
  EXPECT_EQ(s_seen.gte_state["gte_ctrl"].size(), 32u);
  EXPECT_GE(s_seen.gte_frames["emitted"].get<int>(), 1);
}

}  // namespace
