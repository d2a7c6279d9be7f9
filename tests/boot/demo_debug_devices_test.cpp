// The device commands against the demo on the real machine, served by a
// debug server the test starts: the serial port's byte trace and the pad
// status while the demo reads its pads, and the card transactions and sector
// reads once it has saved its block and read it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/card_read_summary.h"
#include "debug/debug_server.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "guest/demo/demo_result.h"
#include "tests/support/debug_client.h"
#include "tests/support/demo_machine.h"
#include "tests/support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kLookFrame = 60;  // the pads have been read every blank by then

CPUState s_cpu;
uint16_t s_port = 0;
Json s_trace;
Json s_pads;

// A request served by polling as the emulation thread does.
Json request_json(const std::string& line) {
  using namespace std::chrono_literals;
  auto reply = std::async(std::launch::async, [line] { return vtest::debug_request(s_port, line); });
  while (reply.wait_for(1ms) != std::future_status::ready) debug_server_poll();
  return Json::parse(reply.get());
}

void on_blank(int frame) {
  if (frame != kLookFrame) return;
  s_trace = request_json(R"({"cmd":"sio_trace","id":1,"count":64})");
  s_pads = request_json(R"({"cmd":"pad_status","id":2})");
}

uint32_t result(int index) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * index, 4);
  return w;
}

TEST(DemoDebugDevices, PadAndCardTrafficThroughTheServer) {
  vtest::TempDir dir;
  const MemcardSlotConfig slots[2] = {{nullptr, 1}, {nullptr, 0}};
  memcard_init_slots(dir.path().c_str(), slots);
  card_read_summary_reset();
  for (int attempt = 0; attempt < 5 && s_port == 0; ++attempt) {
    const uint16_t port = vtest::debug_free_port();
    if (port != 0 && debug_server_init(port) == 0) s_port = port;
  }
  ASSERT_NE(s_port, 0) << "no loopback port to listen on";
  vtest::set_demo_frame_hook(+[](int frame) {
    if (frame == 1) {
      sio_set_pad_connected(0, 1);
      sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
    }
    sio_set_pad_state_slot(0, 0xFFFF);
    on_blank(frame);
  });
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false));
  vtest::set_demo_frame_hook(nullptr);
  ASSERT_EQ(result(DEMO_R_DONE), uint32_t{DEMO_DONE});

  // A pad poll opens with 01h 42h; the digital pad answers 41h 5Ah.
  ASSERT_FALSE(s_trace.empty()) << "the run ended before the look";
  const uint64_t total = s_trace["total"];
  EXPECT_GE(total, 10u);
  EXPECT_EQ(s_trace["count"], std::min<uint64_t>(total, 64));
  int polls = 0;
  const Json& entries = s_trace["entries"];
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    if (entries[i]["tx"] == "0x01" && entries[i + 1]["tx"] == "0x42" && entries[i + 1]["rx"] == "0x41") ++polls;
  }
  EXPECT_GE(polls, 2);
  EXPECT_EQ(s_pads["slot0"]["connected"], 1);
  EXPECT_EQ(s_pads["slot0"]["analog"], false);
  EXPECT_EQ(s_pads["pad"], "0xFFFF");
  EXPECT_EQ(s_pads["override"], -1);

  // The save: a write of the save sector closed well, then its read.
  EXPECT_EQ(result(DEMO_R_CARD_EVENTS), 0x00040004u) << "write and read done";
  const Json txns = request_json(R"({"cmd":"card_txn_dump","id":3,"count":65536,"slot":0})");
  EXPECT_EQ(txns["open"], false);
  bool wrote = false;
  bool read = false;
  char sector[8];
  std::snprintf(sector, sizeof sector, "0x%04X", DEMO_SAVE_SECTOR);
  for (const Json& t : txns["entries"]) {
    if (t["sector"] != sector || t["end_reason"] != "success") continue;
    wrote = wrote || t["cmd"] == "0x57";
    read = read || t["cmd"] == "0x52";
  }
  EXPECT_TRUE(wrote) << txns.dump();
  EXPECT_TRUE(read) << txns.dump();
  const Json summary = request_json(R"({"cmd":"card_read_summary","id":4})");
  bool save_read = false;
  for (const Json& r : summary["entries"]) save_read = save_read || r["sector"] == DEMO_SAVE_SECTOR;
  EXPECT_TRUE(save_read) << summary.dump();
  const Json state = request_json(R"({"cmd":"sio_state","id":5})");
  EXPECT_GT(state["mc_read_done"].get<int>(), 0);
  debug_server_shutdown();
}

}  // namespace
