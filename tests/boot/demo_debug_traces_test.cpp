// The trace views on the real machine: the demo booted with the BIOS hooks on
// and a debug server started by the test; requests go out from the blank
// hook, which polls as the emulation thread until each reply is in. The
// kernel's event table, the HLE call ring and the I_MASK writes of the boot
// must show up as the machine made them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "debug/debug_server.h"
#include "tests/support/debug_client.h"
#include "tests/support/demo_machine.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kAskEvery = 30;
constexpr int kLastAsk = 150;

CPUState s_cpu;
uint16_t s_port = 0;
std::vector<Json> s_snapshots;
Json s_hle_status, s_hle_tail, s_imask, s_ctx, s_wtrace_stats;

Json ask(const std::string& line) {
  using namespace std::chrono_literals;
  auto reply = std::async(std::launch::async, [line] { return vtest::debug_request(s_port, line); });
  while (reply.wait_for(1ms) != std::future_status::ready) debug_server_poll();
  return Json::parse(reply.get());
}

void on_blank(int frame) {
  if (frame % kAskEvery != 0 || frame > kLastAsk) return;
  s_snapshots.push_back(ask(R"({"cmd":"evcb_snapshot"})"));
  if (frame != kLastAsk) return;
  s_hle_status = ask(R"({"cmd":"hle_dump"})");
  s_hle_tail = ask(R"({"cmd":"hle_dump","tail":4})");
  s_imask = ask(R"({"cmd":"imask_trace","count":4})");
  s_ctx = ask(R"({"cmd":"thread_ctx_ring"})");
  s_wtrace_stats = ask(R"({"cmd":"wtrace_stats"})");
}

TEST(DemoDebugTraces, ViewsShowTheBootedMachine) {
  for (int attempt = 0; attempt < 5 && s_port == 0; ++attempt) {
    const uint16_t port = vtest::debug_free_port();
    if (port != 0 && debug_server_init(port) == 0) s_port = port;
  }
  ASSERT_NE(s_port, 0);
  debug_server_set_cpu(&s_cpu);
  vtest::set_demo_frame_hook(on_blank);
  const bool ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, true);
  vtest::set_demo_frame_hook(nullptr);
  debug_server_shutdown();
  debug_server_set_cpu(nullptr);
  ASSERT_TRUE(ran);
  ASSERT_EQ(s_snapshots.size(), size_t{kLastAsk / kAskEvery}) << "the run ended early";

  // The kernel's table of 16 blocks, one of them opened by the demo.
  bool opened = false;
  for (const Json& reply : s_snapshots) {
    const Json& s = reply["snapshot"];
    EXPECT_EQ(s["evcb_base"], "0x8000E330");
    EXPECT_EQ(s["evcb_total_bytes"], 16 * 28);
    ASSERT_EQ(s["entries"].size(), 16u);
    for (const Json& e : s["entries"]) opened = opened || e["class"] != "0x00000000";
  }
  EXPECT_TRUE(opened);

  EXPECT_EQ(s_hle_status["backend"], "HLE (LLE fallback)");
  EXPECT_GT(s_hle_status["total"].get<uint64_t>(), 0u);
  ASSERT_FALSE(s_hle_tail["entries"].empty());
  EXPECT_EQ(s_hle_tail["entries"].back()["seq"].get<uint64_t>() + 1, s_hle_tail["total"].get<uint64_t>());

  EXPECT_GT(s_imask["total"].get<int>(), 0);
  ASSERT_FALSE(s_imask["entries"].empty());
  EXPECT_EQ(s_imask["entries"].size(), s_imask["count"].get<size_t>());

  EXPECT_EQ(s_ctx["ok"], true);
  EXPECT_EQ(s_wtrace_stats["ranges"], 22);
  EXPECT_EQ(s_wtrace_stats["total"], 0);  // no writer in this system
}

}  // namespace
