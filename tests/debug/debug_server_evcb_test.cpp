// The event-control-block snapshot over a table laid out in guest RAM, the
// walk ring and the I_MASK write ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_evcb.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/debug/debug_trace_test_util.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Checks the debug server's event-block snapshot, its ring of walk records and its trace of
// interrupt-mask writes, mostly by sending JSON lines and comparing the replies. The fixture
// resets guest memory and the rings, hands the server a CPU state and then starts it. A test lays
// out a table, appends records or writes the mask register, and the next request reads back what
// that left behind.
constexpr uint32_t kIMask = 0x1F801074;

TEST(EvcbBeforeStart, WalkRingIsNotAllocated) {
  debug_evcb_reset();  // as before any start-up
  EXPECT_EQ(vtest::direct_reply(handle_evcb_walk_dump, "{}"),
            "{\"id\":1,\"ok\":false,\"error\":\"evcb ring not allocated\"}\n");
}

class EventBlocks : public vtest::DebugServer {
 protected:
  void SetUp() override {
    memory_reset();
    cpu_ = CPUState{};
    debug_server_set_cpu(&cpu_);
    // The reset has to come before the base set-up: after a bare reset the walk dump answers that
    // its ring is not allocated, and the start-up that follows provides the ring.
    debug_evcb_reset();
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    // cpu_ dies with the fixture, so the server is stopped first and its pointer to cpu_ is then
    // dropped.
    debug_server_set_cpu(nullptr);
  }
  // A table of `bytes` at `base` whose block i holds class 0xF0000000 + i.
  static void layout(uint32_t base, uint32_t bytes) {
    psx_write_word(0x80000120, base);
    psx_write_word(0x80000124, bytes);
    // Blocks are 28 bytes, and only whole ones inside the 2 MiB of RAM are written. Base
    // 0x801FFFEC gives offset 0x1FFFEC, and adding 28 passes 0x200000, so not even block 0 is laid
    // out.
    for (uint32_t i = 0; i < 32 && (base & 0x1FFFFF) + 28 * i + 28 <= 0x200000; ++i) {
      const uint32_t at = 0x80000000u + (base & 0x1FFFFF) + 28 * i;
      psx_write_word(at, 0xF0000000u + i);
      psx_write_word(at + 4, 0x2000);
      psx_write_word(at + 16, 0x80010000u + i);
    }
  }
  Json snapshot() { return request_json(R"({"cmd":"evcb_snapshot","id":1})")["snapshot"]; }

  CPUState cpu_{};
};

TEST_F(EventBlocks, SnapshotNeedsTheCpu) {
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(request(R"({"cmd":"evcb_snapshot","id":2})"), "{\"id\":2,\"ok\":false,\"error\":\"no cpu ptr\"}\n");
}

TEST_F(EventBlocks, SnapshotReadsTheKernelTable) {
  // 100 bytes hold three whole blocks (84 bytes); the 16 left over do not count as an entry.
  layout(0x80008000, 100);
  psx_write_word(0x80007514, 77);
  psx_write_byte(0x8000755A, 0xAB);
  psx_write_word(0x800075C0, 0x12345678);
  cpu_.gpr[4] = 0x11;
  cpu_.gpr[5] = 0x22;
  cpu_.gpr[2] = 0x33;
  // The value needs more than 32 bits; the reply carries just the low 32, so frame reads 9.
  s_frame_count = 0x100000009ull;
  const std::string reply = request(R"({"cmd":"evcb_snapshot","id":1})");
  EXPECT_EQ(reply.substr(0, reply.find('\n') + 1), "{\"id\":1,\"ok\":true,\"snapshot\":\n");
  EXPECT_EQ(reply.substr(reply.size() - 6), "]}\n}\n\n");
  const Json s = Json::parse(reply)["snapshot"];
  EXPECT_EQ(json_keys(s), (std::vector<std::string>{"seq", "fn_entry_seq", "tag", "evcb_base", "evcb_total_bytes",
                                                    "entry_count", "a0", "a1", "v0", "counter_7514", "flag_755A",
                                                    "flag_75C0", "frame", "entries"}));
  EXPECT_EQ(s["seq"], 18446744073709551615ull);
  EXPECT_EQ(s["tag"], "entry");
  EXPECT_EQ(s["evcb_base"], "0x80008000");
  EXPECT_EQ(s["entry_count"], 3);
  EXPECT_EQ(s["a1"], "0x00000022");
  EXPECT_EQ(s["counter_7514"], 77);
  EXPECT_EQ(s["flag_755A"], "0x000000AB");
  EXPECT_EQ(s["flag_75C0"], "0x12345678");
  EXPECT_EQ(s["frame"], 9);
  ASSERT_EQ(s["entries"].size(), 3u);
  EXPECT_EQ(s["entries"][2], Json::parse(R"({"i":2,"class":"0xF0000002","status":"0x00002000","spec":"0x00000000",
      "mode":"0x00000000","fhandler":"0x80010002"})"));
}

TEST_F(EventBlocks, EntryCountFollowsTheTableSize) {
  // 923 bytes are 32 blocks and 27 spare bytes; 924 make 33 blocks, which the limit of 32 cuts.
  const struct {
    uint32_t base, bytes, count;
    bool zeros;
  } cases[] = {
      {0x80008000, 0, 0, false},
      {0x80008000, 27, 0, false},
      {0x80008000, 923, 32, false},
      {0x80008000, 924, 32, false},
      {0x80008000, 0x10000, 32, false},
      // The table starts 20 bytes before the end of RAM: nothing is read.
      {0x801FFFEC, 56, 2, true},
  };
  for (const auto& c : cases) {
    memory_reset();
    layout(c.base, c.bytes);
    const Json s = snapshot();
    EXPECT_EQ(s["entry_count"], c.count) << c.bytes;
    ASSERT_EQ(s["entries"].size(), c.count) << c.bytes;
    if (c.count > 0) {
      EXPECT_EQ(s["entries"][0]["class"], c.zeros ? "0x00000000" : "0xF0000000") << c.bytes;
    }
  }
}

TEST_F(EventBlocks, WalkRing) {
  EXPECT_EQ(request(R"({"cmd":"evcb_walk_stats","id":1})"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
            "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}\n\n");
  EXPECT_EQ(request(R"({"cmd":"evcb_walk_dump","id":2})"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[\n]}\n\n");
  // 4100 records overrun the 4096 slots by four. The totals still count them all, 2050 being the
  // even ones with tag 0, while a dump reaches only the newest 4096; count 2 yields 4098 and then
  // 4099.
  for (uint32_t i = 0; i < 4100; ++i) {
    EvcbSnapshot s{};
    s.seq = i;
    s.tag = static_cast<uint8_t>(i % 2);
    s.entry_count = 1;
    debug_evcb_walk_test_append(s);
  }
  Json j = request_json(R"({"cmd":"evcb_walk_dump","count":2})");
  EXPECT_EQ(j["total"], 4100);
  EXPECT_EQ(j["entry_count"], 2050);
  EXPECT_EQ(j["shown"], 2);
  ASSERT_EQ(j["snapshots"].size(), 2u);
  EXPECT_EQ(j["snapshots"][0]["seq"], 4098);
  EXPECT_EQ(j["snapshots"][1]["tag"], "exit");
  EXPECT_EQ(j["snapshots"][1]["entries"].size(), 1u);
  EXPECT_EQ(request_json(R"({"cmd":"evcb_walk_dump","count":0})")["shown"], 1);
  EXPECT_EQ(request_json(R"({"cmd":"evcb_walk_dump","count":99999})")["shown"], 4096);
}

TEST_F(EventBlocks, ImaskTraceWindows) {
  EXPECT_EQ(request(R"({"cmd":"imask_trace","id":1})"),
            "{\"id\":1,\"ok\":true,\"bit7_sets\":0,\"bit7_clears\":0,\"total\":0,\"count\":0,\"entries\":[\n]}\n\n");
  // Ten writes: bit 7 set by the odd ones, cleared by the even ones after them.
  for (uint32_t i = 0; i < 10; ++i) psx_write_word(kIMask, i % 2 == 1 ? 0x80 | i : i);
  // A count of 0 is raised to 1, which leaves the last write: 8 before it, 0x80 | 9 = 0x89 after.
  Json j = request_json(R"({"cmd":"imask_trace","count":0})");
  EXPECT_EQ(j["total"], 10);
  EXPECT_EQ(j["count"], 1);
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["entries"][0], Json::parse(R"({"old":"0x008","new":"0x089","func":"0x00000000","pc":"0x00000000",)"
                                         R"("w":32,"b7s":1,"b7c":0,"exc":0})"));
  // The count picks the window first and only_b7c filters inside it: of writes 6 to 9, just 6 and
  // 8 clear bit 7, so two entries come back while count stays 4.
  j = request_json(R"({"cmd":"imask_trace","count":4,"only_b7c":1})");
  EXPECT_EQ(j["count"], 4);
  EXPECT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["bit7_sets"], 5);
  EXPECT_EQ(j["bit7_clears"], 4);
  // Bit 7 was already set by 0x89, so this write is neither a set nor a clear, and the window of
  // one has nothing to show.
  psx_write_word(kIMask, 0x80);
  j = request_json(R"({"cmd":"imask_trace","count":1,"only_b7c":1})");
  EXPECT_EQ(j["count"], 1);
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_EQ(request_json(R"({"cmd":"imask_trace","count":100})")["entries"].size(), 11u);
}

}  // namespace
