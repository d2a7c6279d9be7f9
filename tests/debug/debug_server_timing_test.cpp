// Interrupt, timer and cycle-watch commands through the protocol, and the
// cycle watch's capture called as the dispatcher's hook calls it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using Keys = std::vector<std::string>;

// Interrupt registers, timers, the watch and the stored CPU pointer are globals shared by the
// tests, so each test starts from a known machine state before the server comes up.
class TimingCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    memory_reset();
    dma_init();
    timers_init();
    debug_cyc_watch_reset();
    // With no CPU stored, the first irq_state test can see the zero replies, whatever ran earlier.
    debug_server_set_cpu(nullptr);
    psx_cycle_count = 1000;
    DebugServer::SetUp();
  }
  // The pointer is dropped again because a test may have stored the address of a local CPUState,
  // which is gone once its body returns. A watch left armed would also carry over.
  void TearDown() override {
    DebugServer::TearDown();
    debug_server_set_cpu(nullptr);
    debug_cyc_watch_reset();
  }
  // The dispatcher reaching `addr` at cycle `at`, as its hook reports it.
  static void reach(uint32_t addr, uint64_t at) {
    // The capture takes just the address and reads the time from the global counter, so the
    // counter has to be moved first.
    psx_cycle_count = at;
    // The armed flag is tested at the call site, so a disarmed watch is never entered.
    if (g_cyc_watch_armed) debug_cyc_watch_capture(addr);
  }
};

TEST_F(TimingCommands, IrqStateReadsTheCpuBitsOnlyOnceACpuIsStored) {
  // Pending is the overlap of status and mask: 0x0D & 0x05 = 0x05, so bit 3 is raised but masked
  // out of the result.
  i_stat = 0x0Du;
  i_mask = 0x05u;
  const Json none = request_json(R"({"id":1,"cmd":"irq_state"})");
  EXPECT_EQ(json_keys(none),
            (Keys{"id", "ok", "i_stat", "i_mask", "pending", "cop0_sr", "IEc", "IM2", "BEV", "dpcr", "dicr"}));
  EXPECT_EQ(none["pending"], "0x00000005");
  EXPECT_EQ(none["cop0_sr"], "0x00000000");
  EXPECT_EQ(none["IEc"], 0);
  EXPECT_EQ(none["IM2"], 0);
  EXPECT_EQ(none["BEV"], 0);
  // This value comes from dma_init in SetUp. It does not depend on a CPU, so it is reported even
  // while the cop0 fields read 0.
  EXPECT_EQ(none["dpcr"], "0x07654321");

  CPUState cpu{};
  // Register 12 of cop0 is the status register. 0x00400401 sets bit 0, bit 10 and bit 22, which
  // come back as IEc, IM2 and BEV.
  cpu.cop0[12] = 0x00400401u;
  debug_server_set_cpu(&cpu);
  const Json j = request_json(R"({"id":2,"cmd":"irq_state"})");
  EXPECT_EQ(j["cop0_sr"], "0x00400401");
  EXPECT_EQ(j["IEc"], 1);
  EXPECT_EQ(j["IM2"], 1);
  EXPECT_EQ(j["BEV"], 1);
}

TEST_F(TimingCommands, CountersAndNextEvents) {
  const Json v = request_json(R"({"id":1,"cmd":"vblank_rate"})");
  EXPECT_EQ(json_keys(v),
            (Keys{"id", "ok", "cycle_paced_raise", "delivered", "pollhack_raise", "doff_min", "doff_max", "doff_cnt"}));
  EXPECT_EQ(v["delivered"], g_vblank_deliver_count);

  // With all interrupts masked no source can be due, and each reports 4294967295, the largest
  // 32-bit value, in place of a distance.
  i_mask = 0;
  const Json none = request_json(R"({"id":2,"cmd":"cycles_to_next_event"})");
  EXPECT_EQ(json_keys(none),
            (Keys{"id", "ok", "i_stat", "i_mask", "cycles_to_next_event", "timers", "cdrom", "dma", "sio"}));
  for (const char* k : {"timers", "cdrom", "dma", "sio"}) EXPECT_EQ(none[k], 4294967295u) << k;

  // Counter 1 with its target interrupt 100 cycles away.
  timers_write(0x1F801118u, 100);
  // Bits 3 and 4 of the mode make the counter restart at its target and raise its interrupt there.
  timers_write(0x1F801114u, 0x0018u);
  // Counter 1 raises interrupt bit 5. Without this mask bit the distance would stay at the
  // no-event value, as above.
  i_mask = 1u << 5;
  EXPECT_EQ(request_json(R"({"id":3,"cmd":"cycles_to_next_event"})")["timers"], 100);

  const Json t = request_json(R"({"id":4,"cmd":"timers_state"})");
  ASSERT_EQ(t["timers"].size(), 3u);
  EXPECT_EQ(json_keys(t["timers"][1]), (Keys{"ch", "counter", "mode", "target", "irq_line", "frac"}));
  EXPECT_EQ(t["timers"][1]["ch"], 1);
  // Target and counter are sent as numbers, while the mode is sent as hex text. The counter is
  // still 0 because nothing in this test advances the cycles.
  EXPECT_EQ(t["timers"][1]["target"], 100);
  EXPECT_EQ(t["timers"][1]["mode"].get<std::string>().substr(0, 2), "0x");
  EXPECT_EQ(t["timers"][1]["counter"], 0);
}

TEST_F(TimingCommands, IrqContextRingCountsFramesAndSkipsStaleSlots) {
  // The ring is filled by hand, with frames 10 to 12 and a distinct epc each. The command does not
  // see the records until the shared sequence is set to 3 after the loop.
  for (uint64_t n = 0; n < 3; ++n) {
    IrqContextRecord& r = g_irqctx_ring[n];
    r = IrqContextRecord{};
    r.seq = n;
    r.frame = static_cast<uint32_t>(10 + n);
    r.epc = 0x80010000u + static_cast<uint32_t>(n);
  }
  g_irqctx_seq = 3;
  const Json j = request_json(R"({"id":1,"cmd":"irqctx_ring","count":10})");
  EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "total", "entries", "emitted"}));
  ASSERT_EQ(j["emitted"], 3);
  EXPECT_EQ(json_keys(j["entries"][0]),
            (Keys{"seq", "cycle", "frame", "vblank", "d44", "cdrom_active", "dma_depth", "sr", "istat", "imask",
                  "take_pc", "real_epc", "exit_pc", "exit_reason", "same_thread", "restored", "v1_exit", "v1_saved",
                  "ra_exit", "ra_saved", "redirects", "entry_sp", "pump_site"}));
  // The record's epc field appears in the reply as real_epc. The third entry has n = 2, hence the
  // final digit.
  EXPECT_EQ(j["entries"][2]["real_epc"], "0x80010002");
  // Both frame bounds are inclusive, so 11 to 11 keeps one record. A count of 1 keeps the newest,
  // sequence 2.
  EXPECT_EQ(request_json(R"({"id":2,"cmd":"irqctx_ring","frame_lo":11,"frame_hi":11})")["emitted"], 1);
  EXPECT_EQ(request_json(R"({"id":3,"cmd":"irqctx_ring","count":1})")["entries"][0]["seq"], 2);

  // A slot whose stored sequence is not its position's is not shown.
  g_irqctx_ring[1].seq = 1 + kIrqContextRingSize;
  // The altered sequence is one full lap ahead and maps to the same slot, so the slot index alone
  // could not tell the two apart. Two of the three records remain.
  EXPECT_EQ(request_json(R"({"id":4,"cmd":"irqctx_ring"})")["emitted"], 2);
  // Putting the sequence back to 0 empties the reply although the records are still in memory,
  // since the sequence decides how much is listed.
  g_irqctx_seq = 0;
  EXPECT_EQ(request(R"({"id":5,"cmd":"irqctx_ring"})"), "{\"id\":5,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}\n");
}

TEST_F(TimingCommands, D44RingShowsTheStoresToTheWatchedWord) {
  EXPECT_EQ(request(R"({"id":1,"cmd":"d44_ring"})"), "{\"id\":1,\"ok\":true,\"total\":0,\"entries\":[]}\n");
  // Forty stores overfill a reply of 32 entries, so sequences 0 to 7 fall away and the list starts
  // at 8. The store of v has sequence v - 1, and the last one replaces 39 (0x27) with 40 (0x28).
  for (uint32_t v = 1; v <= 40; ++v) psx_write_word(0x80079D44u, v);
  const Json j = request_json(R"({"id":2,"cmd":"d44_ring"})");
  EXPECT_EQ(j["total"], 40);
  ASSERT_EQ(j["entries"].size(), 32u);
  EXPECT_EQ(json_keys(j["entries"][0]),
            (Keys{"seq", "frame", "old", "new", "store_pc", "dma_depth", "dma_ch", "dma_madr", "dma_bcr"}));
  EXPECT_EQ(j["entries"][0]["seq"], 8);
  EXPECT_EQ(j["entries"][31]["old"], "0x00000027");
  EXPECT_EQ(j["entries"][31]["new"], "0x00000028");
}

TEST_F(TimingCommands, CycWatchArguments) {
  EXPECT_EQ(request(R"({"id":1,"cmd":"cyc_watch"})"), "{\"id\":1,\"ok\":false,\"error\":\"cyc_watch requires pc\"}\n");
  // A refused request must leave the watch disarmed.
  EXPECT_FALSE(g_cyc_watch_armed);
  struct Case {
    const char* args;
    const char* anchor;
    const char* anchor_phys;
    const char* end_phys;
    int region;
    int max_hits;
  };
  // Text addresses are read as hex with or without a prefix, while a bare 65536 is taken by value,
  // 0x00010000. The physical form drops the segment bits, so 80010000 and A0010000 agree. The hit
  // limit is 16 when absent and is held within 1 to 1024, so 5000 becomes 1024 and 0 becomes 1.
  // Giving an end turns the watch into a region watch.
  const Case cases[] = {
      {R"("pc":"80010000")", "0x80010000", "0x00010000", "0x00000000", 0, 16},
      {R"("pc":"0x80010000","n":5000)", "0x80010000", "0x00010000", "0x00000000", 0, 1024},
      {R"("pc":65536,"n":0)", "0x00010000", "0x00010000", "0x00000000", 0, 1},
      {R"("pc":"A0010000","end":"80010040","n":"0x20")", "0xA0010000", "0x00010000", "0x00010040", 1, 32},
  };
  // Each pass arms over the watch of the previous pass without a clear, so every setting must be
  // replaced, including the end and region of an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json j = request_json(std::string(R"({"id":2,"cmd":"cyc_watch",)") + c.args + "}");
    EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "anchor", "anchor_phys", "end", "end_phys", "region", "max_hits"}));
    EXPECT_EQ(j["anchor"], c.anchor);
    EXPECT_EQ(j["anchor_phys"], c.anchor_phys);
    EXPECT_EQ(j["end_phys"], c.end_phys);
    EXPECT_EQ(j["region"], c.region);
    EXPECT_EQ(j["max_hits"], c.max_hits);
    EXPECT_TRUE(g_cyc_watch_armed);
  }
}

TEST_F(TimingCommands, PointWatchRecordsArrivalsOncePerCycleAndDisarms) {
  // A limit of three lets the test see the watch fill up and switch itself off.
  request(R"({"id":1,"cmd":"cyc_watch","pc":"80010000","n":3})");
  reach(0x80010000u, 5000);
  reach(0x00010000u, 5000);  // the same address in the same cycle: once
  // Another address is not a hit, even on a new cycle.
  reach(0x80020000u, 5100);
  // The third address form matches as well, because the comparison is made on physical addresses.
  reach(0xA0010000u, 6000);
  // This is the third recorded hit, which reaches the limit and disarms. The arrival at 8000 then
  // leaves no trace.
  reach(0x80010000u, 7000);
  EXPECT_FALSE(g_cyc_watch_armed);
  reach(0x80010000u, 8000);

  // The hits stay readable after the watch has disarmed, and each entry shows the physical address
  // whichever form arrived.
  const std::string reply = request(R"({"id":2,"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(reply,
            "{\"id\":2,\"ok\":true,\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\",\"end\":\"0x00000000\","
            "\"end_phys\":\"0x00000000\",\"region\":0,\"armed\":0,\"max_hits\":3,\"hits\":3,\"entries\":[\n"
            "{\"hit_index\":0,\"pc\":\"0x00010000\",\"cycles\":5000}\n"
            ",{\"hit_index\":1,\"pc\":\"0x00010000\",\"cycles\":6000}\n"
            ",{\"hit_index\":2,\"pc\":\"0x00010000\",\"cycles\":7000}\n"
            "]}\n");

  EXPECT_EQ(request(R"({"id":3,"cmd":"cyc_watch_clear"})"), "{\"id\":3,\"ok\":true}\n");
  const Json cleared = request_json(R"({"id":4,"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(cleared["hits"], 0);
  EXPECT_EQ(cleared["anchor"], "0x00000000");
  EXPECT_EQ(cleared["max_hits"], 3);  // kept
  EXPECT_TRUE(cleared["entries"].empty());
}

// A region watch needs the anchor first and then the end, and one such pair makes one hit whose
// cycles are the difference between the two arrivals.
TEST_F(TimingCommands, RegionWatchMeasuresFromAnchorToEnd) {
  request(R"({"id":1,"cmd":"cyc_watch","pc":"80010000","end":"80010100","n":2})");
  reach(0x80010100u, 100);  // the end before the anchor: nothing
  reach(0x80010000u, 1000);
  reach(0x80010000u, 1200);  // the anchor again inside the region: nothing
  // The first pair gives 1500 - 1000 = 500. Had the arrival at 1200 restarted the measurement,
  // this would be 300.
  reach(0x80010100u, 1500);
  EXPECT_TRUE(g_cyc_watch_armed);
  reach(0x80010000u, 2000);
  EXPECT_TRUE(g_cyc_watch_armed);  // the end not reached yet
  // The second pair, 2250 - 2000 = 250, meets the limit of two, so the watch disarms on the
  // closing arrival and not on the opening one.
  reach(0x80010100u, 2250);
  EXPECT_FALSE(g_cyc_watch_armed);
  const Json j = request_json(R"({"id":2,"cmd":"cyc_watch_dump"})");
  EXPECT_EQ(j["region"], 1);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["cycles"], 500);
  // The address stored for a region hit is that of the end, where the hit was made.
  EXPECT_EQ(j["entries"][0]["pc"], "0x00010100");
  EXPECT_EQ(j["entries"][1]["cycles"], 250);

  // Anchor and end equal: every second arrival closes a region.
  request(R"({"id":3,"cmd":"cyc_watch","pc":"80030000","end":"80030000"})");
  // The pairs are 100 to 150 and 400 to 470, giving 50 and 70. The arrival at 900 opens a third
  // region that never closes, so two hits are counted and the watch, with its default limit of 16,
  // stays armed. The two hits of the earlier watch are gone.
  for (uint64_t at : {100u, 150u, 400u, 470u, 900u}) reach(0x80030000u, at);
  const Json same = request_json(R"({"id":4,"cmd":"cyc_watch_dump"})");
  ASSERT_EQ(same["hits"], 2);
  EXPECT_EQ(same["entries"][0]["cycles"], 50);
  EXPECT_EQ(same["entries"][1]["cycles"], 70);
  EXPECT_EQ(same["armed"], 1);
}

}  // namespace
