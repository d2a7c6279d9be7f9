// The parity and device traces: write notes, the thread filter, the trigger,
// and their four commands through the protocol.
#include "debug/parity_trace.h"

#include <gtest/gtest.h>

#include <map>

#include "debug/device_trace.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;

// Guest words the trace reads, keyed by address.
std::map<uint32_t, uint32_t> s_words;
// Handed to parity_trace_record as its guest memory reader. It looks words up by the exact address
// given and uses find, so an address no test has set reads as 0 and isn't added to the map. The
// CPU argument is ignored, which is why the tests can pass nullptr for it.
uint32_t read_word(CPUState*, uint32_t address) {
  const auto it = s_words.find(address);
  return it == s_words.end() ? 0 : it->second;
}

constexpr uint32_t kTcb = 0xA000E35C;
constexpr uint32_t kOtherTcb = 0xA000E400;

// The trace finds the running thread through two reads: the word at 0x108 holds a pointer, here
// 0x1000, and the word there holds the thread block's address.
void set_current(uint32_t tcb) {
  s_words[0x108] = 0x1000;
  s_words[0x1000] = tcb;
}

// Asks for one record, which is the newest. The record starts zeroed, so a failed get leaves zeros
// for the caller's checks and not stray memory.
ParityRecord last_record() {
  ParityRecord r{};
  EXPECT_EQ(parity_trace_get(&r, 1), 1);
  return r;
}

class ParityTrace : public ::testing::Test {
 protected:
  // The trace is shared by the whole process, so each test starts from an empty map, an empty ring
  // and a configuration with no thread filter, trigger or watched words.
  void SetUp() override {
    s_words.clear();
    parity_trace_reset();
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    parity_trace_arm(1);
  }
  void TearDown() override {
    parity_trace_arm(0);
    parity_trace_reset();
  }
};

TEST_F(ParityTrace, WritesOverlappingAWatchedWordNameItsWriter) {
  struct Case {
    const char* what;
    uint32_t address, width;
    bool hits_f8, hits_fc;
  };
  // The two watched words cover the bytes ending in F8 to FB and FC to FF. A half at FA touches FA
  // and FB, so only the first is hit; a word at FA runs through FD and hits both; the byte at F7
  // ends just short. The top address bits must not matter, as 0xA00CD3F8 and 0x000CD3FF lie in the
  // same watched words.
  const Case cases[] = {
      {"half in the upper half of F8", 0x800CD3FA, 2, true, false},
      {"KSEG1 word at F8", 0xA00CD3F8, 4, true, false},
      {"byte below F8", 0x800CD3F7, 1, false, false},
      {"word straddling both", 0x800CD3FA, 4, true, true},
      {"size 0 counts as a byte", 0x800CD3FC, 0, false, true},
      {"physical address", 0x000CD3FF, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t watch[] = {0x800CD3F8, 0x800CD3FC};
    parity_trace_config(0, 0, 136, 0, watch, 2);
    // Each case needs a clean start: the third expects no writer for F8 although the two before it
    // hit that word.
    parity_trace_reset();
    set_current(kTcb);
    parity_trace_record(0, 0x1, 0, 0, 0x1, read_word, nullptr);  // learns the current thread
    // This call carries no thread, so the thread later reported in wwt has to come from the record
    // made just before it. The note itself shows up only in the next record.
    parity_trace_note_write(c.address, c.width, 0x80012345);
    parity_trace_record(0, 0x2, 0, 0, 0x2, read_word, nullptr);
    const ParityRecord r = last_record();
    EXPECT_EQ(r.wwpc[0], c.hits_f8 ? 0x80012345u : 0u);
    EXPECT_EQ(r.wwpc[1], c.hits_fc ? 0x80012345u : 0u);
    EXPECT_EQ(r.wwt[0], c.hits_f8 ? kTcb : 0u);
  }
}

TEST_F(ParityTrace, RecordsCarryTheWatchedThreadAndWords) {
  // The count of 9 is also more than the seven entries here, so the clamp keeps the configuration
  // from reading past the array. The zero entry keeps its place: w[1] reads 0 and w[2] still
  // belongs to 0x80001238.
  const uint32_t watch[] = {0x80001230, 0, 0x80001238, 1, 2, 3, 4};  // count clamps to 6
  parity_trace_config(kTcb, 0, 136, 0, watch, 9);
  // The configured offset 136 is where a record's epc is read in the watched thread's block; the
  // state comes from the block's first word.
  s_words[kTcb + 136] = 0x80055550;
  s_words[kTcb] = 4;
  s_words[0x80001230] = 0xAAAA;
  s_words[0x80001238] = 0xBBBB;
  set_current(kOtherTcb);
  parity_trace_record(0, 0x100, 0x200, 0x300, 0x100, read_word, nullptr);
  EXPECT_EQ(parity_trace_total(), 0u) << "another thread runs: nothing recorded";
  set_current(kTcb);
  // Kind 3 is passed with a target that differs from pc, so the check on target can't succeed by
  // picking up the wrong argument.
  parity_trace_record(3, 0x100, 0x200, 0x300, 0x400, read_word, nullptr);
  parity_trace_record(3, 0x100, 0x200, 0x300, 0x400, nullptr, nullptr);  // no reader: nothing
  ASSERT_EQ(parity_trace_total(), 1u);
  const ParityRecord r = last_record();
  EXPECT_EQ(r.kind, 3u);
  EXPECT_EQ(r.cur_tcb, kTcb);
  EXPECT_EQ(r.epc, 0x80055550u);
  EXPECT_EQ(r.state, 4u);
  EXPECT_EQ(r.target, 0x400u);
  EXPECT_EQ(r.w[0], 0xAAAAu);
  EXPECT_EQ(r.w[1], 0u);
  EXPECT_EQ(r.w[2], 0xBBBBu);
}

TEST_F(ParityTrace, TriggerFreezesUntilReset) {
  // The second argument is the trigger address. The record whose pc equals it is still stored,
  // with its kind changed from the 0 passed to the trigger kind, and the ring then freezes: the
  // third call leaves the total at 2.
  parity_trace_config(0, 0x80050000, 136, 0, nullptr, 0);
  parity_trace_record(0, 0x80040000, 0, 0, 0x80040000, read_word, nullptr);
  parity_trace_record(0, 0x80050000, 0, 0, 0x80050000, read_word, nullptr);
  EXPECT_EQ(parity_trace_is_frozen(), 1);
  EXPECT_EQ(std::string(parity_kind_str(last_record().kind)), "trigger");
  parity_trace_record(0, 0x80040000, 0, 0, 0x80040000, read_word, nullptr);
  EXPECT_EQ(parity_trace_total(), 2u);
  // Reset lifts the freeze and empties the ring but leaves the trace armed, so the next record is
  // taken at once and the total is 1.
  parity_trace_reset();
  EXPECT_EQ(parity_trace_is_frozen(), 0);
  EXPECT_EQ(parity_trace_is_armed(), 1);
  parity_trace_record(0, 0x80040000, 0, 0, 0x80040000, read_word, nullptr);
  EXPECT_EQ(parity_trace_total(), 1u);
  EXPECT_EQ(std::string(parity_kind_str(7)), "?");
}

TEST(ParityTraceRing, WrapsKeepingTheNewest) {
  parity_trace_reset();
  parity_trace_config(0, 0, 136, 0, nullptr, 0);
  parity_trace_arm(1);
  // Writes records 0 to kParityRingSize + 4, each with its own number as pc, so pc and seq can
  // both be checked. The newest two come back oldest first, as size + 3 and size + 4.
  for (uint32_t i = 0; i < kParityRingSize + 5; ++i) parity_trace_record(0, i, 0, 0, i, read_word, nullptr);
  ParityRecord r[2];
  ASSERT_EQ(parity_trace_get(r, 2), 2);
  EXPECT_EQ(r[0].pc, kParityRingSize + 3);
  EXPECT_EQ(r[1].seq, kParityRingSize + 4);
  // This test has no fixture to clean up after it, so it disarms and empties the shared trace
  // itself.
  parity_trace_arm(0);
  parity_trace_reset();
}

// ---- Commands

class TraceCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    vtest::DebugServer::SetUp();
    s_words.clear();
    // Both traces start disarmed here, unlike in the ParityTrace fixture, because the tests check
    // arming through the commands.
    parity_trace_arm(0);
    parity_trace_reset();
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    device_trace_arm(0);
    device_trace_reset();
  }
  void TearDown() override {
    parity_trace_arm(0);
    parity_trace_reset();
    device_trace_arm(0);
    device_trace_reset();
    vtest::DebugServer::TearDown();
  }
};

TEST_F(TraceCommands, ParityCtlArmsAndResets) {
  // Comparing the whole text fixes the key order, the spacing and the closing newline. With
  // neither arm nor reset the command only reports the state.
  EXPECT_EQ(request(R"({"cmd":"parity_ctl","id":3})"), "{\"id\":3,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":0}\n");
  EXPECT_EQ(request_json(R"({"cmd":"parity_ctl","id":4,"arm":1})")["armed"], 1);
  parity_trace_record(0, 1, 0, 0, 1, read_word, nullptr);
  EXPECT_EQ(request_json(R"({"cmd":"parity_ctl","id":5,"arm":7})")["total"], 1) << "arm 7 leaves it";
  // One request can carry both actions, and the reply shows the state after both.
  const Json j = request_json(R"({"cmd":"parity_ctl","id":6,"reset":1,"arm":0})");
  EXPECT_EQ(j["armed"], 0);
  EXPECT_EQ(j["total"], 0);
}

TEST_F(TraceCommands, ParityDumpFoldsRunsOfTransitions) {
  const uint32_t watch[] = {0x80001000};
  parity_trace_config(0, 0, 136, 0, watch, 1);
  parity_trace_arm(1);
  // Three dispatches with one watched value, a yield, two with another value.
  for (int i = 0; i < 3; ++i) parity_trace_record(0, 0x100 + i, 0, 0, 0x100 + i, read_word, nullptr);
  parity_trace_record(3, 0x200, 0, 0, 0x200, read_word, nullptr);
  s_words[0x80001000] = 9;
  for (int i = 0; i < 2; ++i) parity_trace_record(0, 0x300 + i, 0, 0, 0x300 + i, read_word, nullptr);

  const Json all = request_json(R"({"cmd":"parity_dump","id":1})");
  EXPECT_EQ(vtest::json_keys(all), (std::vector<std::string>{"id", "ok", "total", "armed", "frozen", "count",
                                                             "entries", "emitted"}));
  EXPECT_EQ(all["count"], 6);
  EXPECT_EQ(all["emitted"], 6);
  const Json& e = all["entries"][0];
  EXPECT_EQ(vtest::json_keys(e),
            (std::vector<std::string>{"seq", "frame", "cycle", "reps", "kind", "cur_tcb", "pc", "ra", "sp", "epc",
                                      "state", "target", "w", "wwpc", "wwcy", "wwf", "wwt"}));
  EXPECT_EQ(e["pc"], "0x00000100");
  // A record has six word slots even though one word is watched here.
  EXPECT_EQ(e["w"].size(), 6u);
  EXPECT_EQ(e["wwcy"][0], 0);

  // The six records fold into three runs: seq 0 to 2, seq 3 and seq 4 to 5. The pc differs inside
  // a run, so it plays no part in deciding whether records belong together.
  const Json folded = request_json(R"({"cmd":"parity_dump","id":2,"transitions":1})");
  ASSERT_EQ(folded["emitted"], 3);
  EXPECT_EQ(folded["entries"][0]["reps"], 3);
  EXPECT_EQ(folded["entries"][0]["seq"], 2) << "a run is written as its last record";
  EXPECT_EQ(folded["entries"][1]["kind"], "yield");
  EXPECT_EQ(folded["entries"][1]["reps"], 1);
  EXPECT_EQ(folded["entries"][2]["reps"], 2);
  EXPECT_EQ(folded["entries"][2]["w"][0], "0x00000009");

  const Json two = request_json(R"({"cmd":"parity_dump","id":3,"count":2})");
  EXPECT_EQ(two["count"], 2);
  // The newest two of seq 0 to 5 are 4 and 5, listed oldest first.
  EXPECT_EQ(two["entries"][0]["seq"], 4);
  // A negative count is raised to 1, not treated as a request for everything.
  EXPECT_EQ(request_json(R"({"cmd":"parity_dump","id":4,"count":-5})")["count"], 1);
}

TEST_F(TraceCommands, DevtraceFiltersBySourceAndCycle) {
  EXPECT_EQ(request(R"({"cmd":"devtrace_ctl","id":1,"arm":1})"), "{\"id\":1,\"ok\":true,\"armed\":1,\"total\":0}\n");
  device_trace_note(0, 0);
  device_trace_note(2, 7);
  device_trace_note(0, 0);
  // Source 12 has no name. The event is still stored, and only its label becomes "?".
  device_trace_note(12, 1);

  const Json all = request_json(R"({"cmd":"devtrace_dump","id":2})");
  EXPECT_EQ(vtest::json_keys(all),
            (std::vector<std::string>{"id", "ok", "total", "armed", "count", "events", "emitted"}));
  ASSERT_EQ(all["emitted"], 4);
  EXPECT_EQ(vtest::json_keys(all["events"][1]),
            (std::vector<std::string>{"seq", "cycle", "frame", "srcn", "src", "detail"}));
  EXPECT_EQ(all["events"][1]["src"], "cdrom");
  EXPECT_EQ(all["events"][1]["detail"], 7);
  EXPECT_EQ(all["events"][3]["src"], "?");

  // Source 0 is a real source, so a given src of 0 must filter and not be read as no filter.
  const Json vblanks = request_json(R"({"cmd":"devtrace_dump","id":3,"src":0})");
  EXPECT_EQ(vblanks["emitted"], 2);
  for (const Json& ev : vblanks["events"]) EXPECT_EQ(ev["src"], "vblank");

  const uint64_t cycle = all["events"][0]["cycle"].get<uint64_t>();
  // No guest code runs between the four notes, so they are expected to share one cycle, and a
  // lower bound one above it drops them all. The reply's count stays 4 because it counts the
  // events looked at, while emitted counts those that passed.
  const std::string above = std::to_string(cycle + 1);
  const Json none = request_json(R"({"cmd":"devtrace_dump","id":4,"cyc_lo":")" + above + "\"}");
  EXPECT_EQ(none["count"], 4);
  EXPECT_EQ(none["emitted"], 0);
  EXPECT_EQ(none["events"], Json::array());
  // The bounds may be written in hex. An upper bound of 0 is a real limit; if it meant no limit,
  // all four events would be listed.
  const Json hex = request_json(R"({"cmd":"devtrace_dump","id":5,"cyc_lo":"0x0","cyc_hi":"0x0"})");
  EXPECT_EQ(hex["emitted"], 0) << "an empty cycle window lists nothing";

  const Json reset = request_json(R"({"cmd":"devtrace_ctl","id":6,"reset":1})");
  EXPECT_EQ(reset["total"], 0);
  EXPECT_EQ(reset["armed"], 1);
  // Reset kept the trace armed, so it is disarmed here to show that a note is then dropped.
  device_trace_arm(0);
  device_trace_note(1, 1);
  EXPECT_EQ(device_trace_total(), 0u);
}

}  // namespace
