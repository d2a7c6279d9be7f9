// The direct function entry and exit rings, their filter and the machine
// core's function trace and unknown-dispatch ring through the protocol.
// The direct rings have no writer in this system; tests fill them through
// the test appends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/fntrace.h"
#include "debug/crash_trace.h"
#include "debug/debug_fn_trace.h"
#include "debug/freeze_heartbeat.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Checks two sets of trace rings through the debug protocol: the direct entry and exit rings, and
// the machine core's function trace with its log of unknown dispatches. Both fixtures clear their
// ring state and then start the server; a test fills the rings in process, sends JSON requests and
// checks the replies. Records in the direct rings store a running number whose low bits choose the
// slot, so several tests depend on that number matching the position. Range ends are exclusive in
// the dumps.
std::string error_of(const Json& j) { return j.value("error", std::string()); }

// The other fields follow from seq, so a reply can be checked against its number: record 19 gets
// exit_seq 119, ra 0x80010013 and frame 1. Fields not set here stay zero.
FnEntryRecord entry(uint64_t seq, uint32_t func) {
  FnEntryRecord r{};
  r.seq = seq;
  r.exit_seq = seq + 100;
  r.func = func;
  r.ra = 0x80010000u + static_cast<uint32_t>(seq);
  r.depth = 3;
  r.frame = static_cast<uint32_t>(seq / 10);
  return r;
}

class FnTrace : public vtest::DebugServer {
 protected:
  void SetUp() override {
    // Both traces live outside the fixture and would carry one test's records into the next.
    debug_fn_trace_reset();
    fntrace_reset();
    DebugServer::SetUp();
  }
  void append_entries(uint64_t n, uint32_t func = 0x80020000u) {
    // Each record is numbered with the total at that moment, which is the position it is about to
    // take; readers skip a record whose number does not fit. Reading the total on each pass lets a
    // second call carry on where the first stopped.
    for (uint64_t i = 0; i < n; ++i) debug_fn_entry_test_append(entry(debug_fn_entry_total(), func));
  }
};

TEST_F(FnTrace, StatsFilterAndClear) {
  const std::string stats = request(R"({"cmd":"fn_stats","id":4})");
  EXPECT_EQ(stats,
            "{\"id\":4,\"ok\":true,\"entry_total\":0,\"exit_total\":0,\"stack_top\":0,\"unmatched_returns\":0,"
            "\"stack_overflows\":0,\"tail_calls\":0,\"entry_capacity\":262144,\"exit_capacity\":262144,"
            "\"filter_lo\":\"0x00000000\",\"filter_hi\":\"0xFFFFFFFF\",\"active\":0,\"direct_seen\":0,"
            "\"direct_no_cpu\":0,\"direct_filtered\":0}\n\n");
  // Only "lo": "hi" keeps its value; the reply ends with an extra line break.
  EXPECT_EQ(request(R"({"cmd":"fn_filter","id":1,"lo":"0x80010000"})"),
            "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0xFFFFFFFF\",\"active\":1}\n\n");
  // 2147614720 is 0x80020000 in decimal: bounds may be JSON numbers or hex strings. lo keeps the
  // value from the request before.
  EXPECT_EQ(request(R"({"cmd":"fn_filter","hi":2147614720})"),
            "{\"id\":0,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"active\":1}\n\n");
  EXPECT_EQ(request(R"({"cmd":"fn_disable"})"), "{\"id\":0,\"ok\":true,\"active\":0}\n\n");
  append_entries(5);
  debug_fn_exit_test_append(FnExitRecord{0, 0, 0x80020000u, 1, 2, 0, 0});
  EXPECT_EQ(request_json(R"({"cmd":"fn_stats"})")["entry_total"], 5);
  EXPECT_EQ(request(R"({"cmd":"fn_clear","id":2})"), "{\"id\":2,\"ok\":true}\n");
  const Json after = request_json(R"({"cmd":"fn_stats"})");
  EXPECT_EQ(after["entry_total"], 0);
  EXPECT_EQ(after["exit_total"], 0);
  EXPECT_EQ(after["filter_lo"], "0x80010000") << "clearing keeps the filter";
  EXPECT_TRUE(request_json(R"({"cmd":"fn_entry_tail"})")["entries"].empty());
}

TEST_F(FnTrace, EmptyRingsAnswerEmpty) {
  EXPECT_EQ(request(R"({"cmd":"fn_entry_dump","id":3})"),
            "{\"id\":3,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(request(R"({"cmd":"fn_exit_dump"})"),
            "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(request(R"({"cmd":"fn_entry_tail"})"), "{\"id\":0,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}\n");
}

TEST_F(FnTrace, EntryDumpWindowsFiltersAndClamps) {
  // Records 0 to 9 belong to 0x80020000 and 10 to 19 to 0x80030000, so the count and the first
  // record show which range was applied.
  append_entries(10, 0x80020000u);
  append_entries(10, 0x80030000u);
  const Json all = request_json(R"({"cmd":"fn_entry_dump"})");
  EXPECT_EQ(json_keys(all), (std::vector<std::string>{"id", "ok", "total", "oldest", "seq_lo", "seq_hi", "entries",
                                                      "emitted"}));
  EXPECT_EQ(all["emitted"], 20);
  EXPECT_EQ(json_keys(all["entries"][0]),
            (std::vector<std::string>{"seq", "func", "ra", "a0", "a1", "a2", "a3", "t1", "s0", "s1", "s2", "s3",
                                      "depth", "frame", "exit_seq"}));
  EXPECT_EQ(all["entries"][0]["func"], "0x80020000");
  EXPECT_EQ(all["entries"][19]["exit_seq"], 119);

  struct Case {
    const char* args;
    int emitted;
    int first_seq;
  };
  // Both ranges leave out their upper end: 5 to 0xC gives 5 through 11, seven records, and equal
  // address bounds give none. Address strings are read as hex with or without 0x. A count of 0 is
  // raised to 1.
  const Case cases[] = {
      {R"("seq_lo":5,"seq_hi":"0xC")", 7, 5},
      {R"("addr_lo":"0x80030000")", 10, 10},
      {R"("addr_lo":"80020000","addr_hi":"80030000")", 10, 0},
      {R"("addr_lo":"0x80020000","addr_hi":"0x80020000")", 0, -1},
      {R"("count":0)", 1, 0},
      {R"("seq_hi":100)", 20, 0},
  };
  for (const Case& c : cases) {
    const Json j = request_json(std::string(R"({"cmd":"fn_entry_dump",)") + c.args + "}");
    EXPECT_EQ(j["emitted"], c.emitted) << c.args;
    // seq is an eight-digit hex string inside the entries, unlike the plain numbers in the header;
    // -1 marks a case with no first record to look at.
    if (c.first_seq >= 0) {
      EXPECT_EQ(j["entries"][0]["seq"], Json(std::string("0x") + (c.first_seq == 0 ? "00000000" : c.first_seq == 5 ? "00000005" : "0000000A"))) << c.args;
    }
  }
  EXPECT_EQ(request_json(R"({"cmd":"fn_entry_dump","seq_hi":100})")["seq_hi"], 20) << "seq_hi is cut to the total";
  append_entries(3000);
  // The total is now 3020, so 2048 is the dump's own limit and not a lack of records.
  EXPECT_EQ(request_json(R"({"cmd":"fn_entry_dump","count":5000})")["emitted"], 2048);

  // The tail: the newest records, oldest first, without depth and exit_seq.
  const Json tail = request_json(R"({"cmd":"fn_entry_tail","count":3})");
  EXPECT_EQ(tail["emitted"], 3);
  EXPECT_EQ(json_keys(tail["entries"][0]), (std::vector<std::string>{"seq", "func", "ra", "a0", "a1", "a2", "a3", "t1",
                                                                     "s0", "s1", "s2", "s3", "frame"}));
  EXPECT_EQ(request_json(R"({"cmd":"fn_entry_tail","count":0})")["emitted"], 1);
}

TEST_F(FnTrace, StaleSlotsAreSkipped) {
  append_entries(4);
  // Record 4's slot still holds something else: an overwritten slot.
  debug_fn_entry_test_append(entry(262144 + 4, 0x80020000u));
  // The stray record took position 4, so this one is numbered 5 and the matching records are 0, 1,
  // 2, 3 and 5. 262148 also maps to slot 4, so only the stored number tells it from record 4.
  append_entries(1);
  for (const char* cmd : {R"({"cmd":"fn_entry_dump"})", R"({"cmd":"fn_entry_tail"})"}) {
    const Json j = request_json(cmd);
    EXPECT_EQ(j["emitted"], 5) << cmd;
    for (const Json& e : j["entries"]) EXPECT_NE(e["seq"], "0x00040004") << cmd;
  }
  debug_fn_exit_test_append(FnExitRecord{0, 7, 0x80020000u, 1, 2, 1, 0});
  // Position 1 holds number 9, so the exit dump drops it by the same check and shows record 0
  // alone.
  debug_fn_exit_test_append(FnExitRecord{9, 7, 0x80020000u, 1, 2, 1, 0});
  const Json exits = request_json(R"({"cmd":"fn_exit_dump"})");
  EXPECT_EQ(exits["emitted"], 1);
  EXPECT_EQ(exits["entries"][0], Json::parse(R"({"seq":0,"entry_seq":7,"func":"0x80020000","v0":"0x00000001",)"
                                             R"("v1":"0x00000002","depth":1,"frame":0})"));
}

TEST_F(FnTrace, WrappedRingKeepsTheNewest) {
  // Ten more than the ring holds: records 0 to 9 are overwritten, slot 9 now holding 262153, and a
  // seq_lo of 0 is raised to the oldest one left, 10.
  append_entries(262144 + 10);
  const Json j = request_json(R"({"cmd":"fn_entry_dump","seq_lo":0,"count":2})");
  EXPECT_EQ(j["oldest"], 10);
  EXPECT_EQ(j["seq_lo"], 10);
  EXPECT_EQ(j["entries"][0]["seq"], "0x0000000A");
  FnEntryRecord r{};
  EXPECT_FALSE(debug_fn_entry_get(9, &r));
  EXPECT_TRUE(debug_fn_entry_get(10, &r));
}

TEST_F(FnTrace, FilterFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* lo;
    const char* hi;
    int active;
  };
  const Case cases[] = {
      {"0x80010000 - 0x80020000", "0x80010000", "0x80020000", 1},
      {"16\t;\t32", "0x00000010", "0x00000020", 1},
      {"0x20,0x10", "0x00000000", "0xFFFFFFFF", 0},  // low must be below high
      {"0x10 0x20", "0x00000000", "0xFFFFFFFF", 0},  // no separator
      {"0x10:", "0x00000000", "0xFFFFFFFF", 0},
  };
  for (const Case& c : cases) {
    // The variable is read at start-up, so the server restarts on the same port with it set. A
    // rejected text yields the full range with active 0, even though the case before it had set
    // 0x10 to 0x20.
    debug_server_shutdown();
    vtest::ScopedEnv env("PSX_FN_FILTER", c.value);
    ASSERT_EQ(debug_server_init(port_), 0);
    const Json j = request_json(R"({"cmd":"fn_stats"})");
    EXPECT_EQ(j["filter_lo"], c.lo) << c.value;
    EXPECT_EQ(j["filter_hi"], c.hi) << c.value;
    EXPECT_EQ(j["active"], c.active) << c.value;
  }
}

TEST_F(FnTrace, FreezeDumpSection) {
  vtest::TempDir dir;
  // The dump goes to the current directory, so the test moves into an empty one, where the loop
  // below can find no other file.
  vtest::ScopedCwd cwd(dir.path());
  freeze_heartbeat_reset();
  append_entries(2);
  debug_fn_entry_test_append(entry(7, 0x80020000u));  // stale: not record 2
  append_entries(1);
  freeze_heartbeat_fatal_dump("fn");
  std::filesystem::path file;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) file = e.path();
  const Json j = Json::parse(vtest::read_file(file));
  const Json& section = j["fn_entry"];
  ASSERT_EQ(section.size(), 3u);
  EXPECT_EQ(json_keys(section[0]),
            (std::vector<std::string>{"seq", "func", "ra", "a0", "a1", "a2", "a3", "t1", "frame"}));
  EXPECT_EQ(section[0]["seq"], 0);
  // Record 3 follows 0 and 1 directly; the slot in between holds number 7 and is left out.
  EXPECT_EQ(section[2]["seq"], 3);
  freeze_heartbeat_reset();
}

// ---- Function trace of the machine core

class Fntrace : public vtest::DebugServer {
 protected:
  void SetUp() override {
    fntrace_reset();
    DebugServer::SetUp();
  }
  // Writes the ring directly in place of the machine core: record i gets i as its frame and
  // 0x80010000 + 4 * i as its target. The mask gives the right slot only for a ring size that is a
  // power of two, and the sequence must end at n for the dumps to see n records.
  static void fill(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      g_fntrace_ring[i & (kFntraceRingSize - 1)] =
          FntraceRecord{static_cast<uint32_t>(i), 0x80010000u + 4u * static_cast<uint32_t>(i), 1, 2, 3, 4, 5, 6, 7};
    }
    g_fntrace_seq = n;
  }
};

TEST_F(Fntrace, ArmList) {
  EXPECT_EQ(error_of(request_json(R"({"cmd":"fntrace_arm"})")), "missing target");
  EXPECT_EQ(request(R"({"cmd":"fntrace_arm","id":1,"target":"0x80010000"})"),
            "{\"id\":1,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n");
  EXPECT_EQ(request_json(R"({"cmd":"fntrace_arm","target":"80010000"})")["armed"], 1) << "armed once";
  // With one target armed, 31 more fit. The last eight of this loop and 0x80090000 after it meet a
  // full list: the count stays 32 and the first target keeps its place.
  for (uint32_t i = 1; i < 40; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, R"({"cmd":"fntrace_arm","target":"0x%08X"})", 0x80010000u + 4 * i);
    request(line);
  }
  EXPECT_EQ(request_json(R"({"cmd":"fntrace_arm","target":"0x80090000"})")["armed"], 32);
  const Json armed = request_json(R"({"cmd":"fntrace_armed"})");
  EXPECT_EQ(armed["count"], 32);
  EXPECT_EQ(armed["targets"][0], "0x80010000");
  // Target 0 empties the list instead of being armed, and its reply has no target or armed field.
  EXPECT_EQ(request(R"({"cmd":"fntrace_arm","id":2,"target":"0"})"), "{\"id\":2,\"ok\":true}\n");
  EXPECT_EQ(request(R"({"cmd":"fntrace_armed"})"), "{\"id\":0,\"ok\":true,\"count\":0,\"targets\":[]}\n");
  request(R"({"cmd":"fntrace_arm","target":"0x80010000"})");
  EXPECT_EQ(request(R"({"cmd":"fntrace_arm_clear"})"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(fntrace_arm_count(), 0);
}

TEST_F(Fntrace, DumpWalks) {
  fill(15);
  const Json back = request_json(R"({"cmd":"fntrace_dump"})");
  EXPECT_EQ(json_keys(back), (std::vector<std::string>{"id", "ok", "total", "available", "seq_lo", "seq_hi",
                                                       "target_lo", "target_hi", "armed", "entries", "emitted"}));
  EXPECT_EQ(back["emitted"], 15);
  EXPECT_EQ(back["entries"][0]["frame"], 14) << "newest first";
  EXPECT_EQ(back["seq_lo"], 0);
  EXPECT_EQ(back["seq_hi"], 0);
  // Giving a sequence range turns the walk round to oldest first and cuts seq_hi 20 to the total
  // of 15, which leaves 10 to 14.
  const Json fwd = request_json(R"({"cmd":"fntrace_dump","seq_lo":10,"seq_hi":20})");
  EXPECT_EQ(fwd["seq_lo"], 10);
  EXPECT_EQ(fwd["seq_hi"], 15);
  ASSERT_EQ(fwd["emitted"], 5);
  EXPECT_EQ(fwd["entries"][0]["frame"], 10);
  EXPECT_EQ(json_keys(fwd["entries"][0]),
            (std::vector<std::string>{"seq", "target", "ra", "a0", "a1", "a2", "a3", "s3", "sp", "frame"}));
  const Json range = request_json(R"({"cmd":"fntrace_dump","target_lo":"0x80010008","target_hi":"0x80010010"})");
  EXPECT_EQ(range["emitted"], 2) << "target_hi is excluded";
  EXPECT_EQ(request_json(R"({"cmd":"fntrace_dump","count":3})")["emitted"], 3);
  EXPECT_EQ(request(R"({"cmd":"fntrace_clear"})"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(request_json(R"({"cmd":"fntrace_dump"})")["total"], 0);
}

TEST_F(Fntrace, UnknownDispatchLogAndFixedReplies) {
  for (int i = 0; i < 30; ++i) {
    // Count-table slots 0, 4 and 2.
    const uint32_t phys = i < 20 ? 0x00010000u : (i < 25 ? 0x00020010u : 0x00030008u);
    psx_unknown_dispatch_record(0x80000000u | phys, phys, 0x80001000u, 0, 0);
  }
  // tail switches the reply from the per-address summary to single records, and 100 is cut to the
  // 30 there are.
  const Json tail = request_json(R"({"cmd":"unknown_dispatch_log","tail":100})");
  EXPECT_EQ(json_keys(tail), (std::vector<std::string>{"id", "ok", "total", "unique", "tail", "entries"}));
  EXPECT_EQ(tail["tail"], 30);
  EXPECT_EQ(tail["entries"].size(), 30u);
  EXPECT_EQ(json_keys(tail["entries"][0]),
            (std::vector<std::string>{"seq", "addr", "phys", "ra", "a0", "a1", "frame"}));

  // 0x00030008 was recorded after 0x00020010 but has slot 2 against slot 4, so it comes first at
  // the equal count of 5.
  const std::string summary = request(R"({"cmd":"unknown_dispatch_log","id":5})");
  EXPECT_EQ(summary,
            "{\"id\":5,\"ok\":true,\"total\":30,\"unique\":3,\"summary\":[{\"phys\":\"0x00010000\",\"count\":20},"
            "{\"phys\":\"0x00030008\",\"count\":5},{\"phys\":\"0x00020010\",\"count\":5}]}\n")
      << "falling counts; equal counts by lower slot";
  // The table now holds the ring's histogram again: the same answer.
  psx_unknown_dispatch_record(0x80040000u, 0x00040000u, 0, 0, 0);
  const Json again = request_json(R"({"cmd":"unknown_dispatch_log"})");
  EXPECT_EQ(again["unique"], 4);
  EXPECT_EQ(again["summary"].size(), 4u);
  // Still 20 and not 40: a second summary must not add to the counts of the first.
  EXPECT_EQ(again["summary"][0]["count"], 20);

  EXPECT_EQ(request(R"({"cmd":"dispatch_stats"})"),
            "{\"id\":0,\"ok\":true,\"static_hits\":0,\"miss_total\":31,\"miss_unique\":4}\n");
  EXPECT_EQ(request(R"({"cmd":"dispatch_check","addr":"0x80010000"})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x80010000\",\"found\":false,\"total\":0}\n\n");
  EXPECT_EQ(request(R"({"cmd":"dispatch_check"})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x00000000\",\"found\":true,\"total\":0}\n\n");
  // The answer is fixed: 9 is asked for and count 0 comes back, even after 31 unknown dispatches.
  const std::string fixed = request(R"({"cmd":"dispatch_tail","id":6,"count":9})");
  EXPECT_EQ(fixed, "{\"id\":6,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n");
  std::string joined = fixed;
  joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
  EXPECT_EQ(Json::parse(joined)["addrs"], Json::array());
}

}  // namespace
