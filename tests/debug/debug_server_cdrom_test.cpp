// CD-ROM and DMA commands through the protocol, against the real controller
// driven by short port scripts over a cooked image the test writes.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "app/frame_loop.h"
#include "app/run_settings.h"
#include "core/dma.h"
#include "core/memory.h"
#include "devices/cdrom.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using Keys = std::vector<std::string>;

// The controller's four byte-wide ports. What ports 1 to 3 do depends on the index written to port
// 0, so the helpers below return it to 0 when they are done.
constexpr uint32_t kP0 = 0x1F801800u, kP1 = 0x1F801801u, kP2 = 0x1F801802u, kP3 = 0x1F801803u;
constexpr uint32_t kSectors = 24;

// Valid for 0 to 99, one decimal digit in each half: 42 becomes 0x42.
uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }
// Keeps the low 8 bits of the sum. The first byte differs for each of the 24 sectors, so a single
// byte shows which sector was delivered.
uint8_t user_byte(uint32_t sector, uint32_t i) { return static_cast<uint8_t>(sector * 13 + i * 7); }

// Sectors hold user data only, 2048 bytes each with no headers, so sector k starts at byte 2048 *
// k.
std::string cooked_image() {
  std::string s;
  for (uint32_t k = 0; k < kSectors; ++k) {
    for (uint32_t i = 0; i < 2048; ++i) s += static_cast<char>(user_byte(k, i));
  }
  return s;
}

class CdromCommands : public vtest::DebugServer {
 protected:
  // The devices are set up before the server starts. The instant rate of 32 matters to later
  // tests, which expect to read that number back.
  void SetUp() override {
    memory_reset();
    dma_init();
    cdrom_set_speed(1);
    cdrom_set_game_speed(1);
    cdrom_set_instant_rate(32);
    cdrom_init(image_.c_str());
    // The DMA rings are cleared here, but the controller's own rings are not, so a test that needs
    // those empty clears them itself.
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
    i_stat = 0;
    DebugServer::SetUp();
  }

  // Steps the controller to its next interrupt (or `limit` cycles).
  void next(uint64_t limit = 100000000) {
    // Bit 2 of i_stat is the CD-ROM interrupt. Jumping straight to the next expected interrupt
    // avoids stepping through millions of idle cycles.
    for (uint64_t spent = 0; spent < limit && (i_stat & 4u) == 0;) {
      uint32_t step = cdrom_cycles_to_irq(0xFFFFFFFFu);
      // No interrupt is on its way, so waiting longer would not help; the helper returns with the
      // bit clear.
      if (step == 0xFFFFFFFFu) return;
      // A distance of 0 would not advance the controller or use up the limit, so the loop takes at
      // least one cycle.
      if (step == 0) step = 1;
      cdrom_advance(step);
      spent += step;
    }
    // Drops the pending bit so that the next call waits for a new interrupt and does not return at
    // once on this one.
    i_stat &= ~4u;
  }
  // With index 1 selected, writing 0x1F to port 3 acknowledges the interrupt flags. The controller
  // holds back its next interrupt until this is done, and index 0 is restored for the calls that
  // follow.
  void ack() {
    cdrom_write(kP0, 1);
    cdrom_write(kP3, 0x1F);
    cdrom_write(kP0, 0);
  }
  // One full command: parameters go in before the command byte, because writing that byte starts
  // execution. Then it waits for the interrupt, empties the response while status bit 5 says there
  // is more, and acknowledges.
  void exchange(uint8_t c, std::initializer_list<uint8_t> params = {}) {
    cdrom_write(kP0, 0);
    for (uint8_t p : params) cdrom_write(kP2, p);
    cdrom_write(kP1, c);
    next();
    while (cdrom_read(kP0) & 0x20) cdrom_read(kP1);
    ack();
  }
  // Setloc to `lba`, ReadN, and `sectors` sectors taken by DMA channel 3.
  void read_sectors(uint32_t lba, int sectors) {
    // Bit 15 of DPCR enables DMA channel 3; without it the transfers below would not start.
    dma_write(kDmaDpcrPort, dma_get_dpcr() | 0x8000u);
    exchange(0x0E, {0x80});
    // Disc addresses count from the start of the two-second lead-in, 2 * 75 = 150 sectors before
    // LBA 0.
    const uint32_t abs = lba + 150;
    // Minutes, seconds and frames, each in BCD. LBA 3 is absolute sector 153, which gives 0, 2 and
    // 3.
    exchange(0x02, {bcd(abs / 4500), bcd(abs % 4500 / 75), bcd(abs % 75)});
    exchange(0x06);
    for (int k = 0; k < sectors; ++k) {
      next();
      ack();
      // Asks the controller to make the sector available on its data port, which has to happen
      // before DMA can read it.
      cdrom_write(kP3, 0x80);
      // Each sector goes 0x800 bytes after the previous one, so three sectors end at 0x11800, the
      // address the DMA state reports later.
      dma_write(0x1F8010B0u, 0x10000 + 0x800 * k);
      dma_write(0x1F8010B4u, 0);
      dma_write(0x1F8010B8u, 0x11000000u);
      // A 2048-byte sector is 512 words, so this lets the transfer finish before the next sector
      // is awaited.
      dma_advance(512);
    }
    exchange(0x09);  // Pause
  }

  vtest::TempDir dir_;
  // The initialiser uses dir_, so it must stay declared after it; members are built in declaration
  // order.
  const std::string image_ = dir_.write_file("cooked.iso", cooked_image()).string();
};

TEST_F(CdromCommands, RingsThatWereNeverWrittenAnswerEmpty) {
  // Starting the controller may already have left entries, so its three rings are emptied to get
  // the state the test needs.
  cdrom_debug_clear_trace();
  cdrom_debug_clear_command_history();
  cdrom_debug_clear_sector_history();
  for (const char* cmd : {"cdrom_sector_history", "cdrom_command_history", "cdrom_trace_dump", "dma_trace_dump",
                          "dma_cdrom_history"}) {
    SCOPED_TRACE(cmd);
    const Json j = request_json(std::string(R"({"id":3,"cmd":")") + cmd + "\"}");
    // All five dumps share one reply layout, which is why a single loop can check them.
    EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "total", "oldest", "entries", "emitted"}));
    EXPECT_EQ(j["total"], 0);
    EXPECT_EQ(j["oldest"], 0);
    EXPECT_TRUE(j["entries"].empty());
    EXPECT_EQ(j["emitted"], 0);
  }
  for (const char* cmd : {"cdrom_sector_history_clear", "cdrom_command_history_clear", "cdrom_trace_clear",
                          "dma_trace_clear"}) {
    EXPECT_EQ(request(std::string(R"({"id":5,"cmd":")") + cmd + "\"}"), "{\"id\":5,\"ok\":true}\n") << cmd;
  }
}

TEST_F(CdromCommands, AReadShowsInStateHistoriesAndDmaRings) {
  // The read happens entirely in frame 7 and the requests in frame 9, so the frame filters below
  // have a clear boundary.
  s_frame_count = 7;
  read_sectors(3, 3);
  s_frame_count = 9;

  const Json state = request_json(R"({"id":1,"cmd":"cdrom_state"})");
  EXPECT_EQ(json_keys(state),
            (Keys{"id",           "ok",           "seq",           "has_disc",        "index",
                  "stat",         "request",      "irq_enable",    "irq_flag",        "mode",
                  "param_count",  "response_read", "response_count", "sector_available", "sector_read_pos",
                  "sector_size",  "reading",      "read_paused",   "read_msf",        "read_cmd",
                  "read_delay",   "read_hold_cycles", "read_hold_events", "int1_pended", "int1_lost",
                  "int1_pending_now", "filter_file", "filter_channel", "muted",         "seek_msf",
                  "setloc_pending", "pending",     "last_sector",   "i_stat"}));
  EXPECT_EQ(state["has_disc"], 1);
  EXPECT_EQ(state["mode"], "0x80");
  EXPECT_EQ(state["reading"], 0);
  // The position of LBA 3 after the 150-sector offset, as plain numbers. The last sector read is
  // 5, the third one from there.
  EXPECT_EQ(state["seek_msf"], (Json::array({0, bcd(2), bcd(3)})));
  EXPECT_EQ(state["last_sector"]["lba"], 5);
  EXPECT_EQ(state["last_sector"]["size"], 2048);
  // A null buffer asks only for the running total, which the state reply gives as its sequence
  // number.
  EXPECT_EQ(state["seq"], cdrom_debug_get_trace(nullptr));

  // Newest first; "lba" as hex text, with a prefix, and as a bare decimal number.
  const Json all = request_json(R"({"id":2,"cmd":"cdrom_sector_history"})");
  ASSERT_EQ(all["emitted"], 3);
  EXPECT_EQ(all["entries"][0]["lba"], 5);
  EXPECT_EQ(all["entries"][2]["lba"], 3);
  EXPECT_EQ(all["entries"][0]["frame"], 7);
  EXPECT_EQ(all["entries"][0]["bytes_len"].get<int>() * 2, all["entries"][0]["hex"].get<std::string>().size());
  // Sector 5 starts with 65 and 72, which are 0x41 and 0x48.
  EXPECT_EQ(all["entries"][0]["hex"].get<std::string>().substr(0, 4), "4148");  // user_byte(5, 0..1)
  for (const char* lba : {R"("4")", R"("0x4")", "4"}) {
    const Json one = request_json(std::string(R"({"id":3,"cmd":"cdrom_sector_history","lba":)") + lba + "}");
    ASSERT_EQ(one["emitted"], 1) << lba;
    EXPECT_EQ(one["entries"][0]["lba"], 4);
  }
  // As quoted text this is hexadecimal, sector 16, which was not read.
  EXPECT_EQ(request_json(R"({"id":4,"cmd":"cdrom_sector_history","lba":"10"})")["emitted"], 0);
  EXPECT_EQ(request_json(R"({"id":4,"cmd":"cdrom_sector_history","count":1})")["emitted"], 1);

  // Setmode, Setloc, ReadN, Pause, newest first.
  const Json cmds = request_json(R"({"id":5,"cmd":"cdrom_command_history"})");
  ASSERT_GE(cmds["emitted"].get<int>(), 4);
  EXPECT_EQ(cmds["entries"][0]["cmd"], "0x09");
  EXPECT_EQ(cmds["entries"][1]["cmd"], "0x06");
  EXPECT_EQ(cmds["entries"][2]["cmd"], "0x02");
  EXPECT_EQ(cmds["entries"][2]["kind"], "exec");
  EXPECT_EQ(cmds["entries"][2]["params"], (Json::array({"0x00", "0x02", "0x03"})));
  // A reversed frame range matches nothing.
  EXPECT_EQ(request_json(R"({"id":6,"cmd":"cdrom_command_history","frame_lo":9,"frame_hi":8})")["emitted"], 0);
  // The commands were all issued in frame 7, so a lower bound of 8 excludes them. An upper bound
  // of 7 on the next line keeps them all, so that bound is inclusive.
  EXPECT_EQ(request_json(R"({"id":6,"cmd":"cdrom_command_history","frame_lo":8})")["emitted"], 0);
  EXPECT_EQ(request_json(R"({"id":6,"cmd":"cdrom_command_history","frame_hi":"7"})")["emitted"], cmds["emitted"]);

  // Three CD-ROM transfers, oldest first; "newest" with a count picks the last ones.
  const Json dma = request_json(R"({"id":7,"cmd":"dma_cdrom_history"})");
  ASSERT_EQ(dma["emitted"], 3);
  EXPECT_EQ(dma["entries"][0]["lba"], 3);
  EXPECT_EQ(dma["entries"][0]["start_addr"], "0x00010000");
  EXPECT_EQ(dma["entries"][0]["moved_words"], 512);
  EXPECT_EQ(dma["entries"][0]["first_words"].size(), 16u);
  EXPECT_EQ(dma["entries"][0]["completed"], 1);
  const Json last = request_json(R"({"id":8,"cmd":"dma_cdrom_history","newest":1,"count":1})");
  ASSERT_EQ(last["emitted"], 1);
  EXPECT_EQ(last["entries"][0]["lba"], 5);
  // Without "newest" a count keeps the oldest transfers, LBA 3 and 4.
  EXPECT_EQ(request_json(R"({"id":8,"cmd":"dma_cdrom_history","count":2})")["entries"][1]["lba"], 4);

  const Json trace = request_json(R"({"id":9,"cmd":"dma_trace_dump"})");
  // Each of the three transfers leaves at least a start and a completion.
  ASSERT_GE(trace["emitted"].get<int>(), 6);
  std::vector<std::string> kinds;
  for (const Json& e : trace["entries"]) {
    // The trace covers other channels too, so only channel 3, the CD-ROM's, is checked for order.
    if (e["ch"] == 3) kinds.push_back(e["kind"]);
  }
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "start");
  EXPECT_EQ(kinds[1], "complete");

  const Json st = request_json(R"({"id":10,"cmd":"dma_state"})");
  EXPECT_EQ(json_keys(st), (Keys{"id", "ok", "dpcr", "dicr", "channels"}));
  ASSERT_EQ(st["channels"].size(), 7u);
  EXPECT_EQ(st["channels"][3]["madr"], "0x00011800");
  EXPECT_EQ(json_keys(st["channels"][6]),
            (Keys{"ch", "madr", "bcr", "chcr", "active", "remaining_words", "cycles_accum"}));
}

TEST_F(CdromCommands, ACommandWithSixteenParametersFitsItsReply) {
  cdrom_debug_clear_command_history();
  // The largest frame number prints with the most digits. Together with sixteen parameters it
  // makes a very long entry, and a count of 1 leaves no unused room from other entries.
  s_frame_count = 0xFFFFFFFFu;
  cdrom_write(kP0, 0);
  for (int i = 0; i < 16; ++i) cdrom_write(kP2, 0xF0u + static_cast<uint32_t>(i));
  cdrom_write(kP1, 0x0E);
  // The controller is not stepped first, so this reads the entry recorded when the command byte
  // was written.
  const Json j = request_json(R"({"id":1,"cmd":"cdrom_command_history","count":1})");
  ASSERT_EQ(j["emitted"], 1);
  EXPECT_EQ(j["entries"][0]["param_count"], 16);
  EXPECT_EQ(j["entries"][0]["params"].size(), 16u);
  EXPECT_EQ(j["entries"][0]["params"][15], "0xFF");
}

TEST_F(CdromCommands, SectorDumpClampsOffsetAndLength) {
  read_sectors(2, 1);
  struct Case {
    const char* args;
    int offset;
    int len;
  };
  // Offsets are held to 0 to 2048 and the length to what remains, so 2046 leaves 2 bytes and 2048
  // leaves none. A length of 0 becomes 1, and numbers may also come as quoted text, in hex or
  // decimal.
  const Case cases[] = {
      {R"("offset":0,"len":4)", 0, 4},     {R"("offset":-9,"len":2)", 0, 2},  {R"("offset":2046)", 2046, 2},
      {R"("offset":2048)", 2048, 0},       {R"("len":0)", 0, 1},               {R"("len":5000)", 0, 2048},
      {R"("offset":"0x10","len":"3")", 16, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json j = request_json(std::string(R"({"id":1,"cmd":"cdrom_sector_dump",)") + c.args + "}");
    EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "current", "last", "offset", "len", "hex"}));
    EXPECT_EQ(j["offset"], c.offset);
    EXPECT_EQ(j["len"], c.len);
    const std::string hex = j["hex"];
    // The hex text must match the reported length exactly, two digits a byte.
    ASSERT_EQ(hex.size(), static_cast<size_t>(2 * c.len));
    if (c.len > 0) {
      char first[3];
      // At offset 16 of sector 2 the byte is 26 + 112 = 138, so the text should begin with 8a.
      std::snprintf(first, sizeof first, "%02x", user_byte(2, static_cast<uint32_t>(c.offset)));
      EXPECT_EQ(hex.substr(0, 2), first);
    }
  }
}

TEST_F(CdromCommands, TraceDumpWrapsAndFiltersWithinTheNewestWindow) {
  cdrom_debug_clear_trace();
  s_frame_count = 1;
  // More writes than the ring holds, so it wraps. They alternate between index 0 and 1 and all
  // belong to frame 1.
  for (int i = 0; i < 70000; ++i) cdrom_write(kP0, static_cast<uint32_t>(i & 1));
  s_frame_count = 2;
  for (int i = 0; i < 4; ++i) cdrom_write(kP0, 1);
  const uint64_t total = cdrom_debug_get_trace(nullptr);
  // A lower bound, since the controller may record more than one entry for a write.
  ASSERT_GE(total, 70004u);
  // The count picks the window before the frame filter runs: of the newest 10 entries, only the
  // last 4 are from frame 2.
  const Json j = request_json(R"({"id":1,"cmd":"cdrom_trace_dump","count":10,"frame_lo":2})");
  EXPECT_EQ(j["total"], total);
  EXPECT_EQ(j["oldest"], total - kCdromTraceSize);
  ASSERT_EQ(j["emitted"], 4);
  EXPECT_EQ(j["entries"][0]["seq"], total - 4);
  EXPECT_EQ(j["entries"][0]["kind"], "write");
  EXPECT_EQ(j["entries"][0]["addr"], "0x1F801800");
  EXPECT_EQ(j["entries"][0]["frame"], 2);
  // Small counts: whole entries, never a reply cut inside one.
  for (int count : {1, 2, 3, 7}) {
    const Json few = request_json(R"({"id":4,"cmd":"cdrom_trace_dump","count":)" + std::to_string(count) + "}");
    EXPECT_EQ(few["emitted"], count);
    // Whatever the count, the window ends at the newest entry.
    EXPECT_EQ(few["entries"].back()["seq"], total - 1);
  }
  // A count past the ring starts at the oldest held entry.
  const Json big = request_json(R"({"id":2,"cmd":"cdrom_trace_dump","count":100000,"frame_hi":1})");
  EXPECT_EQ(big["entries"][0]["seq"], total - kCdromTraceSize);
  // Entries stop once the reply's budget (360 bytes an entry) is spent.
  EXPECT_GT(big["emitted"].get<int>(), 50000);
  // The frame filter drops only the last few entries, which the reply does not reach, so the list
  // runs without gaps from the oldest one and its end follows from the number emitted.
  EXPECT_EQ(big["entries"].back()["seq"], total - kCdromTraceSize + big["emitted"].get<int>() - 1);

  cdrom_debug_clear_trace();
  EXPECT_EQ(request_json(R"({"id":3,"cmd":"cdrom_trace_dump"})")["total"], 0);
}

TEST_F(CdromCommands, SettersAndTheirRepliesWithTheTrailingEmptyLine) {
  // Without "n" the command only reports the rate, here the 32 chosen in SetUp. With it the rate
  // is set: 0x40 is 64, and 99999 is cut to 4096.
  EXPECT_EQ(request(R"({"id":1,"cmd":"cdrom_instant_rate"})"), "{\"id\":1,\"ok\":true,\"instant_max_per_frame\":32}\n\n");
  EXPECT_EQ(request(R"({"id":2,"cmd":"cdrom_instant_rate","n":"0x40"})"),
            "{\"id\":2,\"ok\":true,\"instant_max_per_frame\":64}\n\n");
  EXPECT_EQ(request_json(R"({"id":3,"cmd":"cdrom_instant_rate","n":99999})")["instant_max_per_frame"], 4096);
  EXPECT_EQ(request(R"({"id":4,"cmd":"cd_overwrite"})"),
            "{\"id\":4,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,\"frame\":0},"
            "\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}\n\n");

  // Starts switched on, so the 0 sent later has something to turn off and the global variable
  // shows that it took effect.
  g_turbo_loads_enabled = 1;
  const std::string reply = request(R"({"id":5,"cmd":"turbo_loads","n":2})");
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(reply.substr(reply.size() - 2), "\n\n");
  const Json j = Json::parse(reply);
  EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "enabled", "load_active", "game_started", "turbo_frames"}));
  EXPECT_EQ(j["enabled"], 1);
  EXPECT_EQ(request_json(R"({"id":6,"cmd":"turbo_loads","n":0})")["enabled"], 0);
  EXPECT_EQ(g_turbo_loads_enabled, 0);
  // Asking without "n" leaves the switch as the previous request set it.
  EXPECT_EQ(request_json(R"({"id":7,"cmd":"turbo_loads"})")["enabled"], 0);
}

TEST_F(CdromCommands, BurstsArriveAsLinesWithAnEmptyLineAfter) {
  // Read just before the request, because bursts from earlier tests in the same process may
  // already be counted.
  const uint32_t total = cdrom_get_burst_total();
  const std::string reply = request(R"({"id":1,"cmd":"cdrom_bursts","count":0})");
  const std::string head = "{\"id\":1,\"ok\":true,\"total\":" + std::to_string(total) +
                           ",\"instant_max_per_frame\":32,\"bursts\":[\n";
  ASSERT_EQ(reply.substr(0, head.size()), head);
  EXPECT_EQ(reply.substr(reply.size() - 4), "]}\n\n");
  const Json j = Json::parse(reply);
  // A count of 0 does not mean the whole list: at most one burst comes back, and none if none was
  // recorded.
  EXPECT_LE(j["bursts"].size(), 1u);
  for (const Json& b : j["bursts"]) {
    EXPECT_EQ(json_keys(b), (Keys{"start_frame", "end_frame", "frames", "ms", "sectors", "rate", "divisor"}));
    // Both end frames are included, so a burst from frame 5 to 7 lasts 3 frames.
    EXPECT_EQ(b["frames"].get<int>(), b["end_frame"].get<int>() - b["start_frame"].get<int>() + 1);
  }
}

}  // namespace
