// The device-register trace ring, the freeze check with its function
// histogram, and the device-register read hook feeding the access record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "core/psx_abi.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_devices.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using Keys = std::vector<std::string>;

// Checks the ring of device-register accesses, the freeze report with its function histogram, and
// the hook that records register reads during one armed frame. Ring records are made by record()
// and appended straight to the trace, then read back through mmio_dump, so sequence, address and
// frame are known in advance. The histogram tests call debug_func_histogram directly with lookup()
// as their source, which reads file-level state that each of them must set first. The read hook
// test drives the real memory functions and steps the global frame counter by hand.
class MmioCommands : public vtest::DebugServer {
 protected:
  // The access record is reset after the server has gone down, so a frame armed by one test does
  // not stay armed for the next.
  void TearDown() override {
    DebugServer::TearDown();
    debug_access_record_reset();
  }
  // val repeats the low 32 bits of seq, and the members not named here stay zero from the value
  // initialisation.
  static MmioTraceRecord record(uint64_t seq, uint32_t addr, uint32_t frame) {
    MmioTraceRecord r{};
    r.seq = seq;
    r.addr = addr;
    r.frame = frame;
    r.val = static_cast<uint32_t>(seq);
    r.w = 4;
    return r;
  }
  // Keeps the order of the reply, so comparing the result checks the direction of the listing as
  // well as its contents.
  static std::vector<uint64_t> seqs(const Json& entries) {
    std::vector<uint64_t> out;
    for (const Json& e : entries) out.push_back(e["seq"].get<uint64_t>());
    return out;
  }
};

// A plain TEST, without the fixture, because no server may have started. The handler is therefore
// called directly between debug_reply_begin and debug_reply_end, and the text is read from the
// reply buffer.
TEST(MmioTrace, DumpBeforeTheServerStartsIsRefused) {
  debug_mmio_trace_reset();
  debug_reply_begin();
  handle_mmio_dump(4, R"({"cmd":"mmio_dump","id":4})");
  debug_reply_end(4);
  EXPECT_EQ(std::string(debug_reply_data(), debug_reply_size()),
            "{\"id\":4,\"ok\":false,\"error\":\"mmio trace not initialized\"}\n");
}

TEST_F(MmioCommands, EmptyAfterStartAndAfterClear) {
  // The same text must come back after start and after a clear, so a clear returns total to 0 as
  // well as dropping the entries.
  const char* kEmpty = "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n";
  EXPECT_EQ(request(R"({"cmd":"mmio_dump","id":1})"), kEmpty);
  debug_mmio_trace_test_append(record(0, 0x1F801040, 0));
  EXPECT_EQ(request_json(R"({"cmd":"mmio_dump","id":1})")["emitted"], 1);
  EXPECT_EQ(request(R"({"cmd":"mmio_clear","id":2})"), "{\"id\":2,\"ok\":true}\n");
  EXPECT_EQ(request(R"({"cmd":"mmio_dump","id":1})"), kEmpty);
}

TEST_F(MmioCommands, FiltersOrderAndStaleSlots) {
  // Even sequences get address 0x1F801040 and odd ones 0x1F801044, and the frame equals the
  // sequence. Each filter below can thus be checked by sequence numbers alone.
  for (uint64_t s = 0; s < 10; ++s) debug_mmio_trace_test_append(record(s, s % 2 ? 0x1F801044 : 0x1F801040, s));
  Json j = request_json(R"({"cmd":"mmio_dump","id":1})");
  EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "total", "available", "entries", "emitted"}));
  EXPECT_EQ(json_keys(j["entries"][0]), (Keys{"seq", "addr", "val", "func", "pc", "cpu_pc", "ra", "sp", "a0", "a1",
                                              "a2", "a3", "sr", "epc", "i_stat", "i_mask", "frame", "w"}));
  EXPECT_EQ(j["emitted"], 10);

  struct Case {
    const char* request;
    std::vector<uint64_t> seqs;
  };
  // A quoted address is read as hex with or without 0x. Both frame bounds are inclusive: 3 to 5
  // gives three records, and frame_hi 1 gives 0 and 1. count keeps the first matches in listing
  // order, which runs from the oldest unless newest is set, when it yields 9, 8, 7. A count of 0
  // is raised to 1.
  const Case cases[] = {
      {R"({"cmd":"mmio_dump","id":2,"addr":"1F801044"})", {1, 3, 5, 7, 9}},
      {R"({"cmd":"mmio_dump","id":2,"addr":"0x1F801040","count":2})", {0, 2}},
      {R"({"cmd":"mmio_dump","id":2,"frame_lo":3,"frame_hi":5})", {3, 4, 5}},
      {R"({"cmd":"mmio_dump","id":2,"frame_hi":1})", {0, 1}},
      {R"({"cmd":"mmio_dump","id":2,"newest":1,"count":3})", {9, 8, 7}},
      {R"({"cmd":"mmio_dump","id":2,"count":0})", {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(seqs(request_json(c.request)["entries"]), c.seqs) << c.request;

  // A slot whose stored sequence is not the one its position expects holds
  // a stale record: it is left out, not passed off as current.
  debug_mmio_trace_test_append(record(3, 0x1F801040, 10));
  // The eleventh append sits at position 10 but carries sequence 3. The other records have frames
  // 0 to 9, so frame_lo 10 leaves this one as the sole candidate, and an empty list shows that the
  // sequence check dropped it. total still counts it.
  j = request_json(R"({"cmd":"mmio_dump","id":3,"frame_lo":10})");
  EXPECT_EQ(j["total"], 11);
  EXPECT_EQ(j["emitted"], 0);
}

TEST_F(MmioCommands, WrappedRingAndTheLargestReplyFitTheReplyLimit) {
  // Five more than the ring holds, so sequences 0 to 4 are overwritten and 5 becomes the oldest.
  const uint64_t total = kMmioTraceSize + 5;
  for (uint64_t s = 0; s < total; ++s) debug_mmio_trace_test_append(record(s, 0xFFFFFFFFu, 0xFFFFFFFFu));
  const std::string text = request(R"({"cmd":"mmio_dump","id":1,"count":999999})");
  // Searches the raw text before parsing, so an error reply in place of the listing gives a
  // readable failure.
  ASSERT_EQ(text.find("\"ok\":false"), std::string::npos) << "the reply was cut";
  const Json j = Json::parse(text);
  EXPECT_EQ(j["total"], total);
  EXPECT_EQ(j["available"], kMmioTraceSize);
  const uint64_t emitted = j["emitted"];
  EXPECT_EQ(j["entries"].size(), emitted);
  EXPECT_GT(emitted, 100000u);
  // Fewer entries than the ring holds, though count asked for more: the listing ends early to fit
  // the limit and is still complete JSON, with emitted matching the entries really written.
  EXPECT_LT(emitted, kMmioTraceSize);
  EXPECT_EQ(j["entries"][0]["seq"], 5);  // oldest held first
  const Json newest = request_json(R"({"cmd":"mmio_dump","id":2,"newest":1,"count":1})");
  EXPECT_EQ(newest["entries"][0]["seq"], total - 1);
}

TEST_F(MmioCommands, FreezeCheckMembersInOrder) {
  const Json j = request_json(R"({"cmd":"freeze_check","id":1,"window":0})");
  // Names are compared in reply order, so a member added to the freeze report must be added here
  // at the same place.
  EXPECT_EQ(json_keys(j),
            (Keys{"id",
                  "ok",
                  "current_func",
                  "last_store_pc",
                  "total_checks",
                  "dispatch_count",
                  "in_exception",
                  "post_exception_cooldown",
                  "exception_entries",
                  "exception_reentry_blocks",
                  "sio_irq_pending",
                  "sio_irq_countdown",
                  "sio_stat",
                  "sio_ctrl",
                  "sio_card_active",
                  "i_stat",
                  "i_mask",
                  "async_rfe_resume_pc",
                  "dirty_safe_resume_pc",
                  "async_rfe_set",
                  "async_rfe_fire",
                  "reach_dirty",
                  "reach_traps",
                  "reach_async",
                  "dirty_ram_blocks",
                  "dirty_ram_insns",
                  "dirty_ram_aborts",
                  "dirty_ram_guard_yields",
                  "slice_fired",
                  "slice_irq_taken",
                  "slice_block",
                  "slice_first_pc",
                  "slice_first_insn",
                  "slice_committed",
                  "slice_istat",
                  "slice_imask",
                  "slice_sr",
                  "slice_entry_deliverable",
                  "fn_entry_total",
                  "sio_irq_total",
                  "sio_byte_seq",
                  "mc_max_state",
                  "mc_aborts",
                  "mc_read_done",
                  "tx_writes",
                  "psx_cycle_count",
                  "frame_count",
                  "paused",
                  "step_count",
                  "run_to",
                  "client_connected",
                  "window",
                  "recent_func_min",
                  "recent_func_max",
                  "recent_total",
                  "pczero_count",
                  "pczero_addr",
                  "pczero_ra",
                  "pczero_in_exc",
                  "pczero_async_rfe",
                  "pczero_dirty_safe",
                  "nestgate_depth",
                  "nestgate_rfepend",
                  "nestgate_escreason",
                  "nestgate_iec",
                  "hist"}));
  // The window is clamped at both ends: 0 becomes 1 here, and 100000 becomes 65536 below. With no
  // function entries recorded the minimum reads as zero, not as a leftover start value for the
  // search.
  EXPECT_EQ(j["window"], 1);
  EXPECT_EQ(j["recent_func_min"], "0x00000000");
  EXPECT_EQ(j["recent_total"], 0);
  EXPECT_TRUE(j["hist"].empty());
  EXPECT_EQ(request_json(R"({"cmd":"freeze_check","id":2,"window":100000})")["window"], 65536);
}

// A function-entry ring for the histogram: func of record seq, with the
// records before s_stale_below standing for overwritten slots.
std::vector<uint32_t> s_funcs;
uint64_t s_stale_below = 0;
// Returns false for an overwritten or not yet written sequence and leaves *func untouched, so a
// caller may use the value only after a true result.
bool lookup(uint64_t seq, uint32_t* func) {
  if (seq < s_stale_below || seq >= s_funcs.size()) return false;
  *func = s_funcs[seq];
  return true;
}
// Copies the used slots in their stored order, so the comparisons also check the sorting.
std::vector<std::pair<uint32_t, uint32_t>> slots(const FuncHistogram& h) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (int i = 0; i < h.used; ++i) out.emplace_back(h.slots[i].func, h.slots[i].count);
  return out;
}

TEST(FuncHistogram, CountsSortsAndReplacesOnlySingletons) {
  s_stale_below = 0;
  FuncHistogram h{};
  s_funcs = {0x300, 0x100, 0x300, 0x200, 0x300, 0x100};
  debug_func_histogram(s_funcs.size(), lookup, 256, &h);
  // Sorted by falling count: 0x300 occurs three times, 0x100 twice, 0x200 once.
  EXPECT_EQ(slots(h), (std::vector<std::pair<uint32_t, uint32_t>>{{0x300, 3}, {0x100, 2}, {0x200, 1}}));
  EXPECT_EQ(h.func_min, 0x100u);
  EXPECT_EQ(h.func_max, 0x300u);
  EXPECT_EQ(h.examined, 6u);

  debug_func_histogram(s_funcs.size(), lookup, 2, &h);  // the window: the last two
  // Sequences 4 and 5 alone are counted, giving one each, and the tie keeps the order in which
  // they were met. The same h is passed again, so each call must start its counts afresh.
  EXPECT_EQ(slots(h), (std::vector<std::pair<uint32_t, uint32_t>>{{0x300, 1}, {0x100, 1}}));

  // 17 distinct functions once each: the 17th takes the first slot.
  s_funcs.clear();
  for (uint32_t f = 1; f <= 17; ++f) s_funcs.push_back(f * 0x10);
  debug_func_histogram(s_funcs.size(), lookup, 256, &h);
  // There are 16 slots. The seventeenth function, 17 * 0x10 = 0x110, replaces 0x10, the first slot
  // with a count of one, and 0x20 stays in the second.
  ASSERT_EQ(h.used, 16);
  EXPECT_EQ(h.slots[0].func, 0x110u);
  EXPECT_EQ(h.slots[1].func, 0x20u);

  // Every slot seen twice: a newcomer is not counted.
  s_funcs.clear();
  for (int round = 0; round < 2; ++round) {
    for (uint32_t f = 1; f <= 16; ++f) s_funcs.push_back(f);
  }
  s_funcs.push_back(99);
  debug_func_histogram(s_funcs.size(), lookup, 256, &h);
  for (int i = 0; i < h.used; ++i) EXPECT_NE(h.slots[i].func, 99u);
  // 2 * 16 + 1 records: the newcomer counts as examined although no slot took it.
  EXPECT_EQ(h.examined, 33u);
}

TEST(FuncHistogram, StaleRecordsAreSkipped) {
  s_funcs = {0x500, 0x500, 0x500, 0x600};
  s_stale_below = 2;
  FuncHistogram h{};
  debug_func_histogram(s_funcs.size(), lookup, 256, &h);
  // Sequences 0 and 1 are refused by lookup, so 0x500 counts once, from sequence 2, and examined
  // covers just the two readable records.
  EXPECT_EQ(slots(h), (std::vector<std::pair<uint32_t, uint32_t>>{{0x500, 1}, {0x600, 1}}));
  EXPECT_EQ(h.examined, 2u);
  // File-level state, put back so that later users of lookup see no stale range. The call with a
  // total of 0 then has to clear the results still in h.
  s_stale_below = 0;
  debug_func_histogram(0, lookup, 256, &h);
  EXPECT_EQ(h.used, 0);
  EXPECT_EQ(h.func_max, 0u);
}

TEST_F(MmioCommands, ReadHookRecordsOnlyInsideTheArmedFrame) {
  memory_reset();
  s_frame_count = 3;
  // A read before arming, which must leave nothing in the record.
  psx_read_word(0x1F801070);
  request(R"({"cmd":"record_frame","id":1,"frame":4})");
  psx_read_word(0x1F801074);
  EXPECT_EQ(request_json(R"({"cmd":"record_frame_dump","id":2})")["total"], 0) << "frame 4 has not begun";
  s_frame_count = 4;
  // The mask gives the read of 0x1F801074 a known value, and the store address set next is what
  // the record reports as pc.
  i_mask = 0x5;
  g_debug_last_store_pc = 0x80012340u;
  psx_read_word(0x1F801074);
  psx_read_half(0x1F801070);
  const Json j = request_json(R"({"cmd":"record_frame_dump","id":3})");
  ASSERT_EQ(j["total"], 2);
  EXPECT_EQ(j["entries"][0]["kind"], "mmior");
  EXPECT_EQ(j["entries"][0]["addr"], "0x1F801074");
  EXPECT_EQ(j["entries"][0]["val"], "0x00000005");
  EXPECT_EQ(j["entries"][0]["pc"], "0x80012340");
  EXPECT_EQ(j["entries"][1]["addr"], "0x1F801070");
  // Once the counter passes the armed frame, reads are no longer added but the two already held
  // can still be dumped.
  s_frame_count = 5;
  psx_read_word(0x1F801074);
  EXPECT_EQ(request_json(R"({"cmd":"record_frame_dump","id":4})")["total"], 2);
  g_debug_last_store_pc = 0;
}

}  // namespace
