// The register read trace, watchpoints, the RAM read watch feeding the
// one-frame access record, and capture_freeze.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_rtrace.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/debug/debug_trace_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// A reply without an error member gives an empty string, so a request that succeeds by surprise
// shows up as a plain mismatch with the expected message.
std::string error_of(const Json& j) { return j.value("error", std::string()); }

// Runs without the fixture and calls the handlers directly, because starting the server would set
// the trace up. Before that, the dump refuses while the stats still answer with a total of 0.
TEST(RegisterReadTraceBeforeStart, DumpRefuses) {
  debug_rtrace_reset();  // as before any start-up
  EXPECT_EQ(vtest::direct_reply(handle_rtrace_dump, "{}"), "{\"id\":1,\"ok\":false,\"error\":\"rtrace not initialized\"}\n");
  EXPECT_EQ(Json::parse(vtest::direct_reply(handle_rtrace_stats, "{}"))["total"], 0);
}

// Clears the memory, the access record, the read watch, the freeze frame and the register trace
// before the base class starts the server. The order matters: start-up arms the default ranges and
// reads the read-watch setting, so a reset after it would wipe what the tests rely on.
class RegisterReads : public vtest::DebugServer {
 protected:
  void SetUp() override {
    memory_reset();
    debug_access_record_reset();
    debug_read_watch_reset();
    g_capture_freeze_frame = 0;
    debug_rtrace_reset();
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    debug_read_watch_reset();
    debug_access_record_reset();
  }
};

TEST_F(RegisterReads, RangesAfterStartAndTheirLimit) {
  EXPECT_EQ(request(R"({"cmd":"rtrace_ranges","id":1})"),
            "{\"id\":1,\"ok\":true,\"count\":2,\"ranges\":[\n"
            "{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"}\n,\n"
            "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n]}\n");
  EXPECT_EQ(request(R"({"cmd":"rtrace_stats","id":2})"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":2}\n");
  // Start-up has taken slots 0 and 1, so six more arms fill the table of eight. The same range is
  // armed each time and still gets a new slot, so duplicates are not merged. The bound sent as
  // 0x9F801100 comes back as 0x1F801100, without its top bit.
  for (int slot = 2; slot < 8; ++slot) {
    const Json j = request_json(R"({"cmd":"rtrace_arm","lo":"0x9F801100","hi":"0x1F801110"})");
    EXPECT_EQ(j["slot"], slot);
    EXPECT_EQ(j["lo"], "0x1F801100");
  }
  EXPECT_EQ(error_of(request_json(R"({"cmd":"rtrace_arm","lo":"1","hi":"2"})")), "max ranges reached");
  EXPECT_EQ(request_json(R"({"cmd":"rtrace_ranges"})")["ranges"].size(), 8u);
}

TEST_F(RegisterReads, ArmNeedsBothBounds) {
  EXPECT_EQ(error_of(request_json(R"({"cmd":"rtrace_arm","hi":"2"})")), "missing lo");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"rtrace_arm","lo":"2"})")), "missing hi");
}

TEST_F(RegisterReads, DumpFiltersWrapsAndClears) {
  EXPECT_EQ(request(R"({"cmd":"rtrace_dump","id":3})"),
            "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n");
  // Three records more than the ring holds overwrite seq 0 to 2, leaving 3 as the oldest. Even
  // seqs carry one address and odd ones the other, and frame equals seq, so each filter has a
  // predictable answer.
  for (uint32_t i = 0; i < kRtraceSize + 3; ++i) {
    RegReadRecord r{};
    r.seq = i;
    r.addr = i % 2 == 0 ? 0x1F801800u : 0x1F801070u;
    r.frame = i;
    debug_rtrace_test_append(r);
  }
  // Entries come oldest first unless newest is set, which walks back from the last record. The
  // count limits matches, not records looked at: two hits on 0x1F801070 are seqs 3 and 5. In the
  // last case frames 0 to 2 are already overwritten, so a frame_hi of 3 leaves seq 3 alone.
  const struct {
    const char* args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {R"("count":2)", {3, 4}},
      {R"("count":2,"newest":1)", {kRtraceSize + 2, kRtraceSize + 1}},
      {R"("count":2,"addr":"0x1F801070")", {3, 5}},
      {R"("count":2,"addr":"0x9F801070")", {}},  // not masked
      {R"("count":3,"frame_lo":10,"frame_hi":11)", {10, 11}},
      {R"("count":0,"frame_hi":3)", {3}},
  };
  for (const auto& c : cases) {
    const Json j = request_json(std::string(R"({"cmd":"rtrace_dump",)") + c.args + "}");
    std::vector<uint64_t> seqs;
    for (const Json& e : j["entries"]) seqs.push_back(e["seq"]);
    EXPECT_EQ(seqs, c.seqs) << c.args;
    // This is what the ring holds, so no filter or count changes it.
    EXPECT_EQ(j["available"], kRtraceSize);
  }
  const Json one = request_json(R"({"cmd":"rtrace_dump","count":1})");
  EXPECT_EQ(json_keys(one["entries"][0]),
            (std::vector<std::string>{"seq", "addr", "val", "func", "pc", "cpu_pc", "ra", "sp", "a0", "a1", "a2", "a3",
                                      "sr", "epc", "i_stat", "i_mask", "frame", "w"}));
  EXPECT_EQ(request_json(R"({"cmd":"rtrace_stats"})")["oldest_seq"], 3);
  request(R"({"cmd":"rtrace_clear"})");
  EXPECT_EQ(request_json(R"({"cmd":"rtrace_dump"})")["total"], 0);
}

// The largest dump still fits the one-line reply limit instead of being
// built and then dropped.
TEST_F(RegisterReads, LargestDumpFitsTheReplyLimit) {
  // Fills the whole ring with registers at their largest values, so that the entries take up as
  // much text as these fields can need.
  for (uint32_t i = 0; i < kRtraceSize; ++i) {
    RegReadRecord r{};
    r.seq = i;
    r.addr = 0xFFFFFFFFu;
    r.val = r.func = r.pc = r.cpu_pc = r.ra = r.sp = r.a0 = r.a1 = r.a2 = r.a3 = 0xFFFFFFFFu;
    r.sr = r.epc = r.i_stat = r.i_mask = r.frame = 0xFFFFFFFFu;
    r.w = 255;
    debug_rtrace_test_append(r);
  }
  const std::string reply = request(R"({"cmd":"rtrace_dump","count":262144})");
  ASSERT_LT(reply.size(), kDebugReplyMax);
  const Json j = Json::parse(reply);
  EXPECT_EQ(j["ok"], true);
  // The dump may stop before the 262144 entries asked for. It must still parse as complete JSON,
  // and emitted must give the number really listed.
  EXPECT_GE(j["emitted"], 100000);
  EXPECT_EQ(j["emitted"], j["entries"].size());
}

TEST_F(RegisterReads, Watchpoints) {
  psx_write_byte(0x80001000, 0x5A);
  EXPECT_EQ(request(R"({"cmd":"watch","id":1,"addr":"0x80001000"})"),
            "{\"id\":1,\"ok\":true,\"slot\":0,\"addr\":\"0x80001000\"}\n");
  // Appending the digit gives 0x80001001 to 0x80001007, which fill slots 1 to 7 after the first
  // watch took slot 0.
  for (int slot = 1; slot < 8; ++slot) {
    EXPECT_EQ(request_json("{\"cmd\":\"watch\",\"addr\":\"0x8000100" + std::to_string(slot) + "\"}")["slot"], slot);
  }
  EXPECT_EQ(error_of(request_json(R"({"cmd":"watch","addr":"0x80002000"})")), "all watchpoint slots full (max 8)");
  EXPECT_EQ(request(R"({"cmd":"unwatch","id":2,"addr":"0x80001003"})"), "{\"id\":2,\"ok\":true}\n");
  // Address 0x80001003 sat in slot 3, and the new watch takes that freed slot again.
  EXPECT_EQ(request_json(R"({"cmd":"watch","addr":"0x80001003"})")["slot"], 3);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"unwatch","addr":"0x80003000"})")), "watchpoint not found");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"watch"})")), "missing addr");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"unwatch"})")), "missing addr");

  // Two watches of one address go one per unwatch.
  request(R"({"cmd":"unwatch","addr":"0x80001006"})");
  request(R"({"cmd":"unwatch","addr":"0x80001007"})");
  // Slots 6 and 7 were just freed, so this watch takes 6 and the next one 7. The address now sits
  // in slots 0, 6 and 7. The first unwatch frees slot 0, which 0x80001008 then takes, two more
  // free the others, and a fourth finds nothing.
  request(R"({"cmd":"watch","addr":"0x80001000"})");
  EXPECT_EQ(request_json(R"({"cmd":"watch","addr":"0x80001000"})")["slot"], 7);
  EXPECT_EQ(request_json(R"({"cmd":"unwatch","addr":"0x80001000"})")["ok"], true);
  EXPECT_EQ(request_json(R"({"cmd":"watch","addr":"0x80001008"})")["slot"], 0);
  EXPECT_EQ(request_json(R"({"cmd":"unwatch","addr":"0x80001000"})")["ok"], true);
  EXPECT_EQ(request_json(R"({"cmd":"unwatch","addr":"0x80001000"})")["ok"], true);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"unwatch","addr":"0x80001000"})")), "watchpoint not found");
}

TEST_F(RegisterReads, WatchRefusesDeviceRegisters) {
  // Reading some device registers has side effects, so a watch on them would disturb the machine.
  // 0xBF801810 is the uncached mirror of 0x1F801810, so the refusal has to see through the segment
  // bits. The watch after the loop gets slot 0, which shows that a refused request uses none.
  for (const char* addr : {"0x1F801800", "0x1F801040", "0xBF801810"}) {
    EXPECT_EQ(error_of(request_json(std::string(R"({"cmd":"watch","addr":")") + addr + "\"}")),
              "address reads device registers")
        << addr;
  }
  // Registers whose read changes nothing may be watched.
  EXPECT_EQ(request_json(R"({"cmd":"watch","addr":"0x1F801070"})")["slot"], 0);
}

TEST_F(RegisterReads, CaptureFreeze) {
  // The rows run in order on one server. Without a frame argument the setting is only reported. A
  // freeze at 11 is still pending at count 10 and holds at count 11, so the freeze frame itself
  // counts as frozen. A frame of 0 switches the freeze off.
  const struct {
    const char* args;
    uint64_t frame_count;
    int freeze, frozen;
  } cases[] = {
      {"", 10, 0, 0},
      {R"(,"frame":5)", 10, 5, 1},
      {R"(,"frame":11)", 10, 11, 0},
      {R"(,"frame":-1)", 11, 11, 1},
      {R"(,"frame":0)", 0x100000000ull, 0, 0},
  };
  for (const auto& c : cases) {
    s_frame_count = c.frame_count;
    const Json j = request_json(std::string(R"({"cmd":"capture_freeze","id":4)") + c.args + "}");
    EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "freeze_frame", "cur_frame", "frozen"}));
    EXPECT_EQ(j["freeze_frame"], c.freeze) << c.args;
    // The reply carries the low 32 bits of the counter, so 0x100000000 is reported as 0.
    EXPECT_EQ(j["cur_frame"], static_cast<uint32_t>(c.frame_count)) << c.args;
    EXPECT_EQ(j["frozen"], c.frozen) << c.args;
  }
}

class ReadWatch : public RegisterReads {
 protected:
  void SetUp() override {
    // The variable must be set before the base SetUp, because the server's start-up reads it.
    // Keeping it in a member leaves it in place for the whole test.
    env_ = std::make_unique<vtest::ScopedEnv>("PSX_READ_WATCH", value_);
    RegisterReads::SetUp();
  }
  const char* value_ = "0x1000,0x1008";
  std::unique_ptr<vtest::ScopedEnv> env_;
};

TEST_F(ReadWatch, WordReadsInTheWindowReachTheArmedFrame) {
  ASSERT_EQ(g_ram_read_watch_active, 1);
  psx_write_word(0x80001004, 0xCAFEF00D);
  // Arms frame 3 only, so the same read at frame 2 must leave no entry.
  request(R"({"cmd":"record_frame","frame":3})");
  s_frame_count = 2;
  psx_read_word(0x80001004);  // not the armed frame
  s_frame_count = 3;
  psx_read_word(0x80001004);
  psx_read_word(0x80001008);  // past the window
  psx_read_half(0x80001000);  // only word reads are watched
  // The guest read path is watched too. The segment bits are dropped, so the entry shows
  // 0x00001000, and the window includes its lower bound.
  psx_guest_read_word(0xA0001000);
  const Json j = request_json(R"({"cmd":"record_frame_dump"})");
  ASSERT_EQ(j["total"], 2);
  EXPECT_EQ(j["entries"][0]["kind"], "ramr");
  EXPECT_EQ(j["entries"][0]["addr"], "0x00001004");
  EXPECT_EQ(j["entries"][0]["val"], "0xCAFEF00D");
  EXPECT_EQ(j["entries"][0]["pc"], "0x00000000");
  EXPECT_EQ(j["entries"][1]["addr"], "0x00001000");
}

// The text is two numbers, hex or decimal, forming a window whose upper bound is excluded. Equal
// bounds such as 16,16 are therefore empty and arm nothing, as do reversed bounds, a single number
// or empty text.
TEST(ReadWatchSwitch, TextForms) {
  const struct {
    const char* value;
    int armed;
  } cases[] = {
      {"0x1000,0x2000", 1}, {"4096,8192", 1}, {"0x2000,0x1000", 0}, {"0x1000", 0}, {"", 0}, {"16,16", 0},
  };
  for (const auto& c : cases) {
    // Drops what the previous row armed, so that a row expected to stay unarmed cannot inherit a
    // 1.
    debug_read_watch_reset();
    vtest::ScopedEnv env("PSX_READ_WATCH", c.value);
    debug_read_watch_start();
    EXPECT_EQ(g_ram_read_watch_active, c.armed) << c.value;
  }
  debug_read_watch_reset();
}

}  // namespace
