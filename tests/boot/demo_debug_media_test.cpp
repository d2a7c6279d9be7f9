// The device commands against the demo on the real machine, with a debug
// server the test starts: interrupts and timers asked from the blank hook
// while the demo runs, and after its end the CD-ROM histories of its disc
// reads, the SPU voices of its sound phase and the MDEC after its movie.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "debug/debug_server.h"
#include "devices/audio_trace.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "guest/demo/demo_result.h"
#include "tests/support/debug_client.h"
#include "tests/support/demo_machine.h"

namespace {

using Json = nlohmann::ordered_json;

CPUState s_cpu;
// Zero means no server is listening; the start loop, and SetUp before each test, rely on that.
uint16_t s_port = 0;
// Stays null if the run ends before blank 60, which the is_object check catches.
Json s_irq_mid;    // irq_state at blank 60
Json s_timers_mid; // timers_state at blank 60

// Sends one request and polls as the emulation thread until its reply came.
Json ask(const std::string& line) {
  using namespace std::chrono_literals;
  // The client blocks until its answer arrives, and the answer is only produced by polling on this
  // thread, so the request has to wait on another one. A direct call here would never return.
  auto reply = std::async(std::launch::async, [line] { return vtest::debug_request(s_port, line); });
  while (reply.wait_for(1ms) != std::future_status::ready) debug_server_poll();
  const std::string text = reply.get();
  // Parsing without exceptions lets a malformed reply be reported with its text, cut to 2000
  // characters; the caller still gets the discarded value and goes on to its own checks.
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << text.substr(0, 2000);
  return j;
}

void on_blank(int frame) {
  if (frame == 60) {
    s_irq_mid = ask(R"({"id":1,"cmd":"irq_state"})");
    s_timers_mid = ask(R"({"id":2,"cmd":"timers_state"})");
  }
}

class DemoDebugMedia : public ::testing::Test {
 protected:
  // The sound devices are set up before the boot so that the run's events are recorded. The
  // machine runs once, to its end, and the server stays up afterwards, so the tests question the
  // state the run left behind.
  static void SetUpTestSuite() {
    spu_init();
    audio_trace_init();
    // A port found free can be taken before the server binds it, hence up to five tries with a new
    // port each time.
    for (int attempt = 0; attempt < 5 && s_port == 0; ++attempt) {
      const uint16_t port = vtest::debug_free_port();
      if (port != 0 && debug_server_init(port) == 0) s_port = port;
    }
    debug_server_set_cpu(&s_cpu);
    vtest::set_demo_frame_hook(on_blank);
    s_ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_CUE);
    vtest::set_demo_frame_hook(nullptr);
  }
  static void TearDownTestSuite() {
    debug_server_shutdown();
    debug_server_set_cpu(nullptr);
  }
  // A fatal failure here keeps the test body from running, so no test sends a request to port 0.
  void SetUp() override {
    ASSERT_NE(s_port, 0);
    ASSERT_TRUE(s_ran);
  }
  static bool s_ran;
};
bool DemoDebugMedia::s_ran = false;

TEST_F(DemoDebugMedia, InterruptsAndTimersWhileTheDemoRuns) {
  ASSERT_TRUE(s_irq_mid.is_object());
  EXPECT_EQ(s_irq_mid["ok"], true);
  const auto word = [](const Json& j) { return std::stoul(j.get<std::string>(), nullptr, 16); };
  // All three words come from one reply, so they describe the same moment: status 0x5 under mask
  // 0x4 must give pending 0x4.
  EXPECT_EQ(word(s_irq_mid["pending"]), word(s_irq_mid["i_stat"]) & word(s_irq_mid["i_mask"]));
  EXPECT_NE(s_irq_mid["cop0_sr"], "0x00000000");
  ASSERT_EQ(s_timers_mid["timers"].size(), 3u);

  const Json v = ask(R"({"id":3,"cmd":"vblank_rate"})");
  EXPECT_GE(v["delivered"].get<uint64_t>(), 60u);
  // Exact equality with the live counter works because the machine has stopped and no more blanks
  // are delivered between the request and the comparison.
  EXPECT_EQ(v["delivered"], g_vblank_deliver_count);
  const Json ctx = ask(R"({"id":4,"cmd":"irqctx_ring","count":5})");
  EXPECT_EQ(ctx["total"], g_irqctx_seq);
  // With fewer than five records the ring gives what it has: 3 recorded means 3 emitted, 900
  // recorded means 5.
  EXPECT_EQ(ctx["emitted"].get<uint64_t>(), std::min<uint64_t>(g_irqctx_seq, 5));
  EXPECT_EQ(ask(R"({"id":5,"cmd":"cycles_to_next_event"})")["ok"], true);
}

TEST_F(DemoDebugMedia, CdromHistoriesShowTheDiscReads) {
  const Json state = ask(R"({"id":1,"cmd":"cdrom_state"})");
  EXPECT_EQ(state["has_disc"], 1);
  EXPECT_GT(state["seq"].get<uint64_t>(), 0u);

  const Json sectors = ask(R"({"id":2,"cmd":"cdrom_sector_history","count":8192})");
  ASSERT_GT(sectors["emitted"].get<int>(), 16);
  int delivered = 0;
  for (const Json& e : sectors["entries"]) delivered += e["data_delivered"].get<int>();
  EXPECT_GT(delivered, 0) << "no sector reached the data FIFO";
  // The LBA filter finds the newest sector again.
  const int lba = sectors["entries"][0]["lba"];
  const Json one = ask(R"({"id":3,"cmd":"cdrom_sector_history","count":1,"lba":)" + std::to_string(lba) + "}");
  ASSERT_EQ(one["emitted"], 1);
  // The newest sector overall is also the newest one at its own address, so the filtered reply
  // must carry the same sequence number even if that address was read several times.
  EXPECT_EQ(one["entries"][0]["seq"], sectors["entries"][0]["seq"]);

  const Json cmds = ask(R"({"id":4,"cmd":"cdrom_command_history","count":8192})");
  bool setloc = false, read = false;
  for (const Json& e : cmds["entries"]) {
    setloc = setloc || e["cmd"] == "0x02";
    // 0x02 is Setloc; a read may be started by either ReadN (0x06) or ReadS (0x1B), so one of the
    // two is enough.
    read = read || e["cmd"] == "0x06" || e["cmd"] == "0x1B";
  }
  EXPECT_TRUE(setloc);
  EXPECT_TRUE(read);

  const Json dma = ask(R"({"id":5,"cmd":"dma_cdrom_history","newest":1,"count":4})");
  ASSERT_GT(dma["emitted"].get<int>(), 0);
  EXPECT_GT(dma["entries"][0]["moved_words"].get<int>(), 0);
  EXPECT_EQ(ask(R"({"id":6,"cmd":"cdrom_trace_dump","count":3})")["emitted"], 3);
}

TEST_F(DemoDebugMedia, SoundPhaseVoicesAndEvents) {
  const Json v = ask(R"({"id":1,"cmd":"spu_voices"})");
  ASSERT_EQ(v["voices"].size(), 24u);
  EXPECT_EQ(v["voices"][DEMO_LOOP_VOICE]["active"], 1) << "the looped sample still plays";
  const Json e = ask(R"({"id":2,"cmd":"spu_events","count":4096})");
  EXPECT_GT(e["total"].get<uint64_t>(), 0u);
  bool keyon = false;
  for (const Json& ev : e["events"]) keyon = keyon || ev["kind"] == "KEYON";
  // The reply covers at most 4096 events. With 5000 recorded, the key-on may lie outside them, so
  // its absence counts as a failure only when the whole history fits.
  EXPECT_TRUE(keyon || e["total"].get<uint64_t>() > 4096u);
}

TEST_F(DemoDebugMedia, MdecAfterTheMovie) {
  const Json s = ask(R"({"id":1,"cmd":"mdec_state"})");
  EXPECT_GT(s["trace_total"].get<uint64_t>(), 0u);
  const Json f = ask(R"({"id":2,"cmd":"fmv_state"})");
  EXPECT_GT(f["mdec_decode_count"].get<int>(), 0);
  // The reply is checked against the decoder's own counter, which no longer moves once the run is
  // over.
  EXPECT_EQ(f["mdec_decode_count"], mdec_get_decode_count());
  const Json t = ask(R"({"id":3,"cmd":"mdec_trace","count":4096,"seq_lo":0})");
  int decodes = 0;
  // The comparison adds one for each matching event.
  for (const Json& ev : t["entries"]) decodes += ev["kind"] == "decode_done";
  EXPECT_GT(decodes, 0);
}

}  // namespace
