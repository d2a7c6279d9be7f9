// The write-trace commands through the protocol: the range table with its
// presets, the ranged ring, the boot store with its summary, the all-writes
// and trans rings, filled through the test appends.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_server_commands.h"
#include "debug/debug_server_wtrace.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/debug/debug_trace_test_util.h"

namespace {

using vtest::Json;
using vtest::json_keys;

std::string error_of(const Json& j) { return j.value("error", std::string()); }

// Defaults describe a four-byte write by the CPU: w is 4 and dma_ch is -1, because 0 would name a
// real channel. The remaining registers stay zero.
WriteTraceRecord write_record(uint64_t seq, uint32_t addr, uint32_t value, uint32_t frame) {
  WriteTraceRecord r{};
  r.seq = seq;
  r.addr = addr;
  r.new_val = value;
  r.frame = frame;
  r.w = 4;
  r.dma_ch = -1;
  return r;
}

// Before any server start-up the stores do not exist.
TEST(WriteTraceBeforeStart, DumpsRefuseAndStatsCountZero) {
  // Returns the module to its state before start-up, so the test also holds when server tests have
  // already run in this process.
  debug_wtrace_reset();
  // The handlers are called directly, because going through a running server would create the very
  // stores whose absence is tested. Each dump has its own error text.
  const struct {
    void (*handler)(int, const char*);
    const char* error;
  } dumps[] = {
      {handle_wtrace_dump, "trace not initialized"},
      {handle_wtrace_boot_dump, "boot trace not initialized"},
      {handle_wtrace_boot_summary, "boot trace not initialized"},
      {handle_wtrace_all_dump, "wtrace_all not initialized"},
      {handle_wtrace_trans_dump, "wtrace_trans not initialized"},
  };
  for (const auto& d : dumps) {
    EXPECT_EQ(vtest::direct_reply(d.handler, "{}"), "{\"id\":1,\"ok\":false,\"error\":\"" + std::string(d.error) + "\"}\n");
  }
  // Statistics do not need the store: they answer with zero counts and the fixed capacity, so a
  // client can ask at any time. Resetting a store that does not exist also succeeds.
  EXPECT_EQ(vtest::direct_reply(handle_wtrace_boot_stats, "{}"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,\"ranges\":0,"
            "\"full\":false}\n");
  EXPECT_EQ(vtest::direct_reply(handle_wtrace_reset, "{}"), "{\"id\":1,\"ok\":true}\n");
  EXPECT_EQ(Json::parse(vtest::direct_reply(handle_wtrace_all_stats, "{}"))["total"], 0);
}

// The write-trace state is dropped before each server start, and the start then rebuilds it.
class WriteTrace : public vtest::DebugServer {
 protected:
  // The order matters: the base SetUp starts the server, which creates the stores and loads the
  // preset ranges, and a reset after it would throw them away.
  void SetUp() override {
    debug_wtrace_reset();
    DebugServer::SetUp();
  }
};

TEST_F(WriteTrace, StartLoadsThePresetsAndEmptyStores) {
  const Json ranges = request_json(R"({"cmd":"wtrace_ranges","id":2})");
  EXPECT_EQ(json_keys(ranges), (std::vector<std::string>{"id", "ok", "count", "ranges"}));
  // Stops the test before the table is indexed. Slots 0, 11 and 21 then sample the start, middle
  // and end of the 22 presets.
  ASSERT_EQ(ranges["count"], 22);
  ASSERT_EQ(ranges["ranges"].size(), 22u);
  EXPECT_EQ(ranges["ranges"][0], Json::parse(R"({"slot":0,"lo":"0x00079EB0","hi":"0x00079EC0"})"));
  EXPECT_EQ(ranges["ranges"][11], Json::parse(R"({"slot":11,"lo":"0x000074B8","hi":"0x000074C0"})"));
  EXPECT_EQ(ranges["ranges"][21], Json::parse(R"({"slot":21,"lo":"0x00007260","hi":"0x00007270"})"));

  // The ranged ring, the boot store and the trans ring each report their own range count, 22, 1
  // and 1, while the all-writes ring has none. The boot store speaks of stored and full where the
  // rings give an oldest sequence, since it does not wrap.
  const struct {
    const char* request;
    const char* reply;
  } goldens[] = {
      {R"({"cmd":"wtrace_stats","id":3})",
       R"({"id":3,"ok":true,"total":0,"capacity":262144,"oldest_seq":0,"newest_seq":0,"ranges":22})"},
      {R"({"cmd":"wtrace_dump","id":4})", R"({"id":4,"ok":true,"total":0,"available":0,"entries":[],"emitted":0})"},
      {R"({"cmd":"wtrace_boot_stats","id":5})",
       R"({"id":5,"ok":true,"total":0,"stored":0,"capacity":262144,"newest_seq":0,"ranges":1,"full":false})"},
      {R"({"cmd":"wtrace_boot_dump","id":6})", R"({"id":6,"ok":true,"total":0,"stored":0,"entries":[],"emitted":0})"},
      {R"({"cmd":"wtrace_boot_summary","id":7})",
       R"({"id":7,"ok":true,"total":0,"stored":0,"distinct":0,"overflow":false,"entries":[]})"},
      {R"({"cmd":"wtrace_all_stats","id":8})",
       R"({"id":8,"ok":true,"total":0,"capacity":4194304,"oldest_seq":0,"newest_seq":0})"},
      {R"({"cmd":"wtrace_all_dump","id":9})", R"({"id":9,"ok":true,"total":0,"available":0,"entries":[],"emitted":0})"},
      {R"({"cmd":"wtrace_trans_stats","id":10})",
       R"({"id":10,"ok":true,"total":0,"capacity":1048576,"oldest_seq":0,"newest_seq":0,"ranges":1})"},
      {R"({"cmd":"wtrace_trans_dump","id":11})",
       R"({"id":11,"ok":true,"total":0,"available":0,"entries":[],"emitted":0})"},
  };
  for (const auto& g : goldens) EXPECT_EQ(request(g.request), std::string(g.reply) + "\n") << g.request;
}

TEST_F(WriteTrace, RangeTableEdits) {
  // The presets fill slots 0 to 21, so a new range goes to 22. Addresses are stored without their
  // segment bits, 0x80010000 as 0x00010000.
  EXPECT_EQ(request(R"({"cmd":"wtrace_arm","id":1,"lo":"0x80010000","hi":"0x80010010"})"),
            "{\"id\":1,\"ok\":true,\"slot\":22,\"lo\":\"0x00010000\",\"hi\":\"0x00010010\"}\n");
  // The bare 16 is taken by value and the text "20" as hex, which makes the range 0x10 to 0x20.
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_add","lo":16,"hi":"20"})")["slot"], 23);
  // Repeating a range does not merge it with the first: it takes slot 24, which is why the filling
  // loop below begins at 25.
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_add","lo":16,"hi":"20"})")["lo"], "0x00000010");
  // A refused request must not use up a slot. The count of 64 after the loop depends on that.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"wtrace_arm","hi":"20"})")), "missing lo");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"wtrace_arm","lo":"20"})")), "missing hi");
  // Slots 25 to 63 are 39 more ranges, which brings the table exactly to its limit of 64.
  for (int slot = 25; slot < 64; ++slot) request(R"({"cmd":"wtrace_arm","lo":"0","hi":"4"})");
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_stats"})")["ranges"], 64);
  // A full table is refused before the arguments are looked at.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"wtrace_arm"})")), "max ranges reached");

  // Removing a slot closes the gap by moving the later ones down, so slot numbers a client has
  // kept from earlier replies go out of date.
  EXPECT_EQ(request(R"({"cmd":"wtrace_disarm","id":2,"slot":0})"), "{\"id\":2,\"ok\":true}\n");
  const Json ranges = request_json(R"({"cmd":"wtrace_ranges"})");
  EXPECT_EQ(ranges["count"], 63);
  EXPECT_EQ(ranges["ranges"][0]["lo"], "0x00079DF0");  // preset 1 moved down
  // This range was armed in slot 22 and now sits in 21.
  EXPECT_EQ(ranges["ranges"][21]["lo"], "0x00010000");
  // With 63 ranges left the last valid slot is 62, so 63 is the first one out of bounds. A missing
  // slot is refused too and does not fall back to 0.
  for (const char* bad : {R"({"cmd":"wtrace_del","slot":63})", R"({"cmd":"wtrace_del","slot":-1})",
                          R"({"cmd":"wtrace_disarm"})"}) {
    EXPECT_EQ(error_of(request_json(bad)), "invalid slot") << bad;
  }

  request(R"({"cmd":"wtrace_disarm_all"})");
  // Slot numbering starts again at 0 once the table is empty.
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_arm","lo":"100","hi":"200"})")["slot"], 0);
  // wtrace_range replaces the whole table. Both bounds become 0x100 once the segment bits are
  // gone, and a range whose ends are equal covers nothing, so the table ends up empty although the
  // reply is ok.
  EXPECT_EQ(request(R"({"cmd":"wtrace_range","id":3,"lo":"0x80000100","hi":"0x100"})"),
            "{\"id\":3,\"ok\":true,\"lo\":\"0x00000100\",\"hi\":\"0x00000100\"}\n");
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_ranges"})")["count"], 0);
  // With a real span the same command leaves exactly one range, in slot 0.
  request(R"({"cmd":"wtrace_range","lo":"100","hi":"200"})");
  EXPECT_EQ(request(R"({"cmd":"wtrace_ranges","id":4})"),
            "{\"id\":4,\"ok\":true,\"count\":1,\"ranges\":[{\"slot\":0,\"lo\":\"0x00000100\",\"hi\":\"0x00000200\"}]}\n");
}

// Hex-text members read hexadecimal after an optional prefix, a bare number
// as its value; number members take base prefixes, decimal without one.
TEST_F(WriteTrace, ArgumentForms) {
  // Six spellings of lo run through one command. The segment bits of 0xA0000010 are dropped after
  // parsing, and text with no hex digits reads as 0 without an error.
  const struct {
    const char* lo;
    const char* stored;
  } hex_forms[] = {
      {R"("0x10")", "0x00000010"}, {R"("0X10")", "0x00000010"}, {R"("10")", "0x00000010"},
      {"16", "0x00000010"},        {R"("0xA0000010")", "0x00000010"}, {R"("zz")", "0x00000000"},
  };
  for (const auto& f : hex_forms) {
    request(R"({"cmd":"wtrace_disarm_all"})");
    const Json j = request_json(std::string(R"({"cmd":"wtrace_arm","lo":)") + f.lo + R"(,"hi":"0x20"})");
    EXPECT_EQ(j["lo"], f.stored) << f.lo;
  }
  // Sequences 0 to 19 all exist in the ring, so each start below falls on a held record and the
  // first entry shows how seq_lo was read.
  for (uint64_t i = 0; i < 20; ++i) debug_wtrace_trans_test_append(WriteTransRecord{i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The text "10" means ten here, although the same text means 0x10 as a hex member. "1A" stops at
  // the letter and gives 1.
  const struct {
    const char* seq_lo;
    uint64_t first;
  } number_forms[] = {{"16", 16}, {R"("16")", 16}, {R"("0x10")", 16}, {R"("0X10")", 16}, {R"("10")", 10}, {R"("1A")", 1}};
  for (const auto& f : number_forms) {
    const Json j = request_json(std::string(R"({"cmd":"wtrace_trans_dump","count":1,"seq_lo":)") + f.seq_lo + "}");
    ASSERT_EQ(j["entries"].size(), 1u) << f.seq_lo;
    EXPECT_EQ(j["entries"][0]["seq"], f.first) << f.seq_lo;
  }
}

// 22 is the first slot past the presets, an off-by-one bound check would accept it and shorten the
// table.
TEST_F(WriteTrace, PresetDisarmPastTheCountIsRefused) {
  EXPECT_EQ(error_of(request_json(R"({"cmd":"wtrace_disarm","slot":22})")), "invalid slot");
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_ranges"})")["count"], 22);
}

TEST_F(WriteTrace, DumpFiltersAndOrders) {
  // Addresses rise by 4 from 0x1000 and frames by 1 from 100, so each filter picks a run that can
  // be worked out by hand.
  for (uint32_t i = 0; i < 10; ++i) debug_wtrace_test_append(write_record(i, 0x1000 + 4 * i, i, 100 + i));
  const Json all = request_json(R"({"cmd":"wtrace_dump","id":1})");
  EXPECT_EQ(json_keys(all), (std::vector<std::string>{"id", "ok", "total", "available", "entries", "emitted"}));
  EXPECT_EQ(all["emitted"], 10);
  EXPECT_EQ(json_keys(all["entries"][0]),
            (std::vector<std::string>{"seq", "addr", "old", "new", "ra", "func", "pc", "cpu_pc", "sp", "v0", "v1", "a0",
                                      "a1", "a2", "a3", "t0", "t1", "frame", "w", "dma_ch"}));
  // Record 3 sits at 0x1000 + 4 * 3 = 0x100C.
  EXPECT_EQ(all["entries"][3]["addr"], "0x0000100C");
  EXPECT_EQ(all["entries"][3]["dma_ch"], -1);

  // The upper address is exclusive and the upper frame inclusive: 0x1008 up to 0x1010 keeps
  // records 2 and 3, and frame_hi 101 keeps frames 100 and 101. A frame_lo of -1 sets no lower
  // limit. Counts of 0 and below are raised to 1, unlike in the thread trace, where they give
  // nothing.
  const struct {
    const char* args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {R"("addr_lo":"0x80001008","addr_hi":"0x1010")", {2, 3}},
      {R"("frame_lo":105)", {5, 6, 7, 8, 9}},
      {R"("frame_lo":-1,"frame_hi":101)", {0, 1}},
      {R"("newest":1,"count":3)", {9, 8, 7}},
      {R"("count":0)", {0}},
      {R"("count":-5,"newest":1)", {9}},
  };
  for (const auto& c : cases) {
    const Json j = request_json(std::string(R"({"cmd":"wtrace_dump",)") + c.args + "}");
    // The sequences are collected in reply order, so the comparison checks the direction of the
    // walk as well as the selection.
    std::vector<uint64_t> seqs;
    for (const Json& e : j["entries"]) seqs.push_back(e["seq"]);
    EXPECT_EQ(seqs, c.seqs) << c.args;
    EXPECT_EQ(j["emitted"], c.seqs.size());
  }
}

TEST_F(WriteTrace, WrappedStaleAndClearedSlotsAreSkipped) {
  // Five records more than the ring holds, so sequences 0 to 4 are overwritten and 5 is the oldest
  // left.
  for (uint64_t i = 0; i < kWtraceSize + 5; ++i) debug_wtrace_test_append(write_record(i, 0x2000, 0, 0));
  Json stats = request_json(R"({"cmd":"wtrace_stats"})");
  EXPECT_EQ(stats["total"], kWtraceSize + 5);
  EXPECT_EQ(stats["oldest_seq"], 5);
  EXPECT_EQ(stats["newest_seq"], kWtraceSize + 4);
  // Without newest this dump begins at the oldest held record, even with a small count.
  Json oldest = request_json(R"({"cmd":"wtrace_dump","count":2})");
  EXPECT_EQ(oldest["available"], kWtraceSize);
  EXPECT_EQ(oldest["entries"][0]["seq"], 5);
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_dump","count":1,"newest":1})")["entries"][0]["seq"], kWtraceSize + 4);

  // A slot holding another sequence than its position asks for is stale.
  debug_wtrace_test_append(write_record(3, 0x2000, 0, 0));
  // The stale record sits at the newest position, one past kWtraceSize + 4. The walk steps over it
  // and still returns two entries, so the count applies to records shown and not to slots visited.
  const Json newest = request_json(R"({"cmd":"wtrace_dump","count":2,"newest":1})");
  EXPECT_EQ(newest["entries"][0]["seq"], kWtraceSize + 4);
  EXPECT_EQ(newest["entries"][1]["seq"], kWtraceSize + 3);

  request(R"({"cmd":"wtrace_clear"})");
  EXPECT_EQ(request(R"({"cmd":"wtrace_dump","id":7})"),
            "{\"id\":7,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_ranges"})")["count"], 22);  // the table is kept
}

TEST_F(WriteTrace, FreezeSectionsListTheHeldTail) {
  for (uint32_t i = 0; i < 5; ++i) debug_wtrace_test_append(write_record(i, 0x3000 + i, i, i));
  // Position 5 now holds sequence 99, so it is stale for the section writer too.
  debug_wtrace_test_append(write_record(99, 0x3000, 0, 0));  // stale
  // A tail of three covers positions 3, 4 and 5, and the stale one is dropped without a
  // replacement. The section's record also leaves out dma_ch, which the dump command includes.
  const Json wtrace = vtest::section_json(debug_wtrace_json, 3);
  ASSERT_EQ(wtrace.size(), 2u);
  EXPECT_EQ(wtrace[0]["seq"], 3);
  EXPECT_EQ(json_keys(wtrace[0]),
            (std::vector<std::string>{"seq", "addr", "old", "new", "ra", "func", "pc", "cpu_pc", "sp", "v0", "v1", "a0",
                                      "a1", "a2", "a3", "t0", "t1", "frame", "w"}));
  for (uint32_t i = 0; i < 4; ++i) debug_wtrace_all_test_append(WriteAllRecord{i, 0x10 * i, i, 0, 0, i, 2});
  // The limit far exceeds the four records held, and the writer must stop at what exists.
  const Json all = vtest::section_json(debug_wtrace_all_json, 262144);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], Json::parse(R"({"seq":3,"addr":"0x00000030","new":"0x00000003","pc":"0x00000000",)"
                                R"("ra":"0x00000000","frame":3,"w":2})"));
}

TEST_F(WriteTrace, BootSummaryFoldsOneAddress) {
  // The values are chosen so the aggregates differ: a zero first, a repeat, then a smaller value.
  // All four have sequence 0, which the boot store accepts because it keeps records in order of
  // arrival.
  for (uint32_t value : {0x00u, 0xFFu, 0xFFu, 0x12u}) {
    debug_wtrace_boot_test_append(write_record(0, 0x7514, value, 1));
  }
  const Json j = request_json(R"({"cmd":"wtrace_boot_summary","id":1})");
  EXPECT_EQ(j["distinct"], 1);
  EXPECT_EQ(j["overflow"], false);
  const Json& e = j["entries"][0];
  EXPECT_EQ(e["writes"], 4);
  // The first nonzero write is the second one, so first_nonzero_new is 0xFF and not the opening 0.
  EXPECT_EQ(e["nonzero_writes"], 3);
  EXPECT_EQ(e["first_nonzero_new"], "0x000000FF");
  EXPECT_EQ(e["min_new"], "0x00000000");
  EXPECT_EQ(e["max_new"], "0x000000FF");
  // 0x00 | 0xFF | 0xFF | 0x12 stays 0xFF, since 0x12 adds no new bits.
  EXPECT_EQ(e["or_new"], "0x000000FF");
  EXPECT_EQ(e["has_ff"], true);
  EXPECT_EQ(e["has_ffff"], false);
  // The opening value counts as a transition and a repeat does not, so 0x00, 0xFF, 0xFF, 0x12 fold
  // to three.
  EXPECT_EQ(e["transitions"], Json::parse(R"(["0x00000000","0x000000FF","0x00000012"])"));
  EXPECT_EQ(e["transition_count"], 3);
  const std::vector<std::string> keys = json_keys(e);
  EXPECT_EQ(keys.front(), "addr");
  // The first_nonzero members come in the middle of the tail and can be absent, so their place
  // before the transitions is pinned here.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"first_nonzero_seq", "first_nonzero_new", "first_nonzero_pc",
                                      "first_nonzero_frame", "transitions", "transition_count"}));
}

TEST_F(WriteTrace, BootSummaryLimits) {
  // Ten changes after the first value: eight values held, eleven counted.
  for (uint32_t v = 0; v <= 10; ++v) debug_wtrace_boot_test_append(write_record(v, 0x100, v, 0));
  // A second address, whose single write is zero, serves both the limit on addresses and the check
  // for missing members at the end.
  debug_wtrace_boot_test_append(write_record(11, 0x200, 0, 0));
  // The upper address is exclusive, so 0x200 is left out and one entry remains.
  Json j = request_json(R"({"cmd":"wtrace_boot_summary","addr_hi":"0x200"})");
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["entries"][0]["transitions"].size(), 8u);
  EXPECT_EQ(j["entries"][0]["transition_count"], 11);

  // A max_addrs of 0 is raised to 1. The first address fills the table and the second sets
  // overflow, without being counted in distinct.
  for (const char* max : {R"("max_addrs":1)", R"("max_addrs":0)"}) {
    j = request_json(std::string(R"({"cmd":"wtrace_boot_summary",)") + max + "}");
    EXPECT_EQ(j["distinct"], 1) << max;
    EXPECT_EQ(j["overflow"], true) << max;
  }
  // A large limit is accepted, and both addresses now fit, so overflow is false again.
  j = request_json(R"({"cmd":"wtrace_boot_summary","max_addrs":5000})");
  EXPECT_EQ(j["distinct"], 2);
  EXPECT_EQ(j["overflow"], false);
  // An address whose writes are all zero carries no first_nonzero members.
  EXPECT_FALSE(j["entries"][1].contains("first_nonzero_seq"));
}

TEST_F(WriteTrace, BootStoreFillsOnce) {
  // Unlike the rings, this store keeps its first records: the three past the end are counted in
  // the total but not stored.
  for (uint32_t i = 0; i < kWtraceBootSize + 3; ++i) debug_wtrace_boot_test_append(write_record(i, 0x100, i, 0));
  const Json stats = request_json(R"({"cmd":"wtrace_boot_stats"})");
  EXPECT_EQ(stats["total"], kWtraceBootSize + 3);
  EXPECT_EQ(stats["stored"], kWtraceBootSize);
  EXPECT_EQ(stats["newest_seq"], kWtraceBootSize + 2);
  EXPECT_EQ(stats["full"], true);
  // The count of 0 is raised to 1, and the newest stored record is kWtraceBootSize - 1, although
  // newest_seq in the statistics runs on to kWtraceBootSize + 2.
  const Json one = request_json(R"({"cmd":"wtrace_boot_dump","count":0,"newest":1})");
  ASSERT_EQ(one["entries"].size(), 1u);
  EXPECT_EQ(one["entries"][0]["seq"], kWtraceBootSize - 1);
  EXPECT_FALSE(one["entries"][0].contains("dma_ch"));
  // The reset empties the store so it can fill again, but leaves its one range in place.
  request(R"({"cmd":"wtrace_boot_reset"})");
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_boot_stats"})")["full"], false);
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_boot_stats"})")["ranges"], 1);
}

TEST_F(WriteTrace, AllWritesRingWrapsAndFilters) {
  // Addresses repeat every 256 records, so one address matches at evenly spaced sequences. The two
  // extra records push the oldest held sequence to 2.
  for (uint64_t i = 0; i < kWtraceAllSize + 2; ++i) {
    debug_wtrace_all_test_append(WriteAllRecord{i, static_cast<uint32_t>(i & 0xFF), 0, 0, 0, 0, 1});
  }
  const Json stats = request_json(R"({"cmd":"wtrace_all_stats"})");
  EXPECT_EQ(stats["oldest_seq"], 2);
  // 0x10 up to but not including 0x11 is a single address. It is written at sequences 0x10, 0x110
  // and so on, and the walk from the old end returns the first two.
  const Json j = request_json(R"({"cmd":"wtrace_all_dump","count":2,"addr_lo":"0x10","addr_hi":"0x11"})");
  EXPECT_EQ(j["available"], kWtraceAllSize);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["seq"], 0x10);
  EXPECT_EQ(j["entries"][1]["seq"], 0x110);
  EXPECT_EQ(json_keys(j["entries"][0]), (std::vector<std::string>{"seq", "addr", "new", "pc", "ra", "frame", "w"}));
  request(R"({"cmd":"wtrace_all_reset"})");
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_all_dump"})")["available"], 0);
}

TEST_F(WriteTrace, TransDumpWindowsAndStaleSlots) {
  for (uint64_t i = 0; i < 6; ++i) {
    WriteTransRecord r{};
    // The record is stored at its position in order of arrival, so position 4 ends up holding
    // sequence 99.
    r.seq = i == 4 ? 99 : i;  // slot 4 holds a stale record
    r.addr = 0x500;
    debug_wtrace_trans_test_append(r);
  }
  // A forward dump starts at seq_lo and gives nothing when that lies past the end. With newest the
  // walk runs back from the end to sequence 0, and seq_lo does not cut it short. A count of 2
  // skips the stale slot and still finds 5 and 3. The filters begin with a comma because they are
  // joined straight after the command name.
  const struct {
    const char* args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {R"()", {0, 1, 2, 3, 5}},
      {R"(,"seq_lo":2)", {2, 3, 5}},
      {R"(,"seq_lo":"0x2")", {2, 3, 5}},
      {R"(,"seq_lo":"2")", {2, 3, 5}},
      {R"(,"seq_lo":7)", {}},
      {R"(,"seq_lo":3,"newest":1)", {5, 3, 2, 1, 0}},
      {R"(,"count":2,"newest":1)", {5, 3}},
      {R"(,"addr_lo":"0x501")", {}},
  };
  for (const auto& c : cases) {
    const Json j = request_json(std::string(R"({"cmd":"wtrace_trans_dump")") + c.args + "}");
    std::vector<uint64_t> seqs;
    for (const Json& e : j["entries"]) seqs.push_back(e["seq"]);
    EXPECT_EQ(seqs, c.seqs) << c.args;
    // The total counts appended records, so the stale one is included and no filter changes it.
    EXPECT_EQ(j["total"], 6);
  }
  const Json one = request_json(R"({"cmd":"wtrace_trans_dump","count":1})");
  EXPECT_EQ(json_keys(one["entries"][0]),
            (std::vector<std::string>{"seq", "addr", "old", "new", "pc", "func", "ra", "sp", "s0", "s1", "s2", "s3",
                                      "stk20", "stk40", "frame", "w"}));
  request(R"({"cmd":"wtrace_trans_reset"})");
  EXPECT_EQ(request_json(R"({"cmd":"wtrace_trans_stats"})")["total"], 0);
}

}  // namespace
