// The call-focus and saved-register commands: sequence-keyed windows over
// rings filled through the test appends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/debug_server_call_focus.h"
#include "debug/debug_server_commands.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/debug/debug_trace_test_util.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using vtest::seqs_of;

// Runs without the fixture, so the fixture's start-up has not happened. In this state the dump is
// refused with an error, while stats answers with a total of 0 and reset still replies ok.
TEST(CallFocusBeforeStart, DumpRefusesStatsCount) {
  debug_call_focus_reset();  // as before any start-up
  EXPECT_EQ(vtest::direct_reply(handle_call_focus_dump, "{}"),
            "{\"id\":1,\"ok\":false,\"error\":\"call_focus not initialized\"}\n");
  EXPECT_EQ(Json::parse(vtest::direct_reply(handle_call_focus_stats, "{}"))["total"], 0);
  EXPECT_EQ(vtest::direct_reply(handle_call_focus_reset, "{}"), "{\"id\":1,\"ok\":true}\n");
}

// Both helpers below append records whose fields are simple functions of the sequence number, so a
// list of expected sequence numbers is enough to check any filter.
class CallFocus : public vtest::DebugServer {
 protected:
  void SetUp() override {
    // Has to come before the base set-up: it puts the ring back to its state before start-up, so
    // records from an earlier test cannot show up in this one.
    debug_call_focus_reset();
    DebugServer::SetUp();
  }
  static void append_calls(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      CallFocusRecord r{};
      r.seq = i;
      // Three function addresses take turns, so one address matches every third record: 0x80010004
      // belongs to sequences 1, 4 and 7.
      r.values[kCallFocusFunc] = 0x80010000u + 4 * (i % 3);
      // Frames run 10 ahead of the sequence, so a frame filter cannot pass by accident when it is
      // really comparing sequence numbers.
      r.values[kCallFocusFrame] = 10 + i;
      debug_call_focus_test_append(r);
    }
  }
  static void append_sreg(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      SavedRegRecord r{};
      r.seq = i;
      // Even sequences get 0x100 and odd ones 0x101, which gives the tcb filter two interleaved
      // threads of records.
      r.tcb = 0x100 + (i % 2);
      r.frame = i;
      // Every tenth record, 7, 17, 27 and so on, carries the address that the default find accepts
      // as a yield point.
      r.func = i % 10 == 7 ? 0x800171D4u : 0x80020000u;
      // s0 is nonzero for the first 50 records, so the yield points at 7 to 47 fail the zero test
      // and 57 is the first to pass.
      r.s0 = i < 50 ? 1 : 0;
      debug_sreg_trace_test_append(r);
    }
  }
};

TEST_F(CallFocus, EmptyRingReplies) {
  // Whole reply lines are compared, so key order and number format count too. With nothing
  // recorded, sreg_trace_find leaves out available and oldest_seq, which it does send once the
  // ring holds records.
  const struct {
    const char* request;
    const char* reply;
  } goldens[] = {
      {R"({"cmd":"call_focus_stats","id":1})",
       R"({"id":1,"ok":true,"total":0,"capacity":1048576,"oldest_seq":0,"newest_seq":0})"},
      {R"({"cmd":"call_focus_dump","id":2})",
       R"({"id":2,"ok":true,"total":0,"available":0,"oldest":0,"seq_lo":0,"seq_hi":0,"entries":[],"emitted":0})"},
      {R"({"cmd":"sreg_trace_stats","id":3})", R"({"id":3,"ok":true,"total":0,"available":0,"capacity":262144})"},
      {R"({"cmd":"sreg_trace_dump","id":4})",
       R"({"id":4,"ok":true,"total":0,"available":0,"oldest_seq":0,"entries":[],"emitted":0})"},
      {R"({"cmd":"sreg_trace_find","id":5})", R"({"id":5,"ok":true,"found":false,"total":0,"entries":[]})"},
      {R"({"cmd":"sreg_trace_clear","id":6})", R"({"id":6,"ok":true})"},
  };
  for (const auto& g : goldens) EXPECT_EQ(request(g.request), std::string(g.reply) + "\n") << g.request;
}

TEST_F(CallFocus, DumpWindowsAndFilters) {
  append_calls(9);
  // Upper bounds are exclusive here: seq 3 to 0x6 gives 3, 4, 5, and frames 12 to 14 give only
  // frames 12 and 13, sequences 2 and 3. A reversed window is empty, an end past the newest record
  // is cut, and a count of 0 still returns one entry.
  const struct {
    const char* args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {R"()", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {R"(,"seq_lo":3,"seq_hi":"0x6")", {3, 4, 5}},
      {R"(,"seq_lo":6,"seq_hi":2)", {}},
      {R"(,"seq_lo":7,"seq_hi":100)", {7, 8}},
      {R"(,"func":"0x80010004")", {1, 4, 7}},
      {R"(,"func":"0xFFFFFFFF")", {}},
      {R"(,"func_lo":"0x80010004","func_hi":"0x80010008")", {1, 4, 7}},
      {R"(,"frame_lo":12,"frame_hi":14)", {2, 3}},
      {R"(,"newest":1,"count":2)", {8, 7}},
      {R"(,"count":0)", {0}},
  };
  for (const auto& c : cases) {
    const Json j = request_json(std::string(R"({"cmd":"call_focus_dump")") + c.args + "}");
    EXPECT_EQ(seqs_of(j), c.seqs) << c.args;
    EXPECT_EQ(j["emitted"], c.seqs.size()) << c.args;
  }
  // Starting at sequence 2 picks a record with known fields: 0x80010000 + 4 * 2 is 0x80010008, and
  // the frame is 10 + 2.
  const Json one = request_json(R"({"cmd":"call_focus_dump","count":1,"seq_lo":2})");
  EXPECT_EQ(json_keys(one), (std::vector<std::string>{"id", "ok", "total", "available", "oldest", "seq_lo", "seq_hi",
                                                      "entries", "emitted"}));
  ASSERT_EQ(one["entries"].size(), 1u);
  const Json& e = one["entries"][0];
  // The size and the last key together catch a field that is dropped from an entry or added after
  // the others.
  EXPECT_EQ(e.size(), 51u);
  EXPECT_EQ(e["func"], "0x80010008");
  EXPECT_EQ(e["frame"], 12);
  EXPECT_EQ(e["obj30"], "0x00000000");
  EXPECT_EQ(e["obj30_0"], 0);
  EXPECT_EQ(e["obj3c"], "0x00000000");
  EXPECT_EQ(e["objea"], 0);
  EXPECT_EQ(json_keys(e).back(), "objea");
}

TEST_F(CallFocus, OverwrittenAndResetSlotsAreSkipped) {
  // Sequences 0 to 2 fill the first three slots, and the next append goes to the slot where the
  // dump looks for sequence 3.
  append_calls(3);
  CallFocusRecord stale{};
  stale.seq = 1;  // written at sequence 3's slot
  debug_call_focus_test_append(stale);
  // The dump compares the sequence stored in a slot with the one it expects there. The fourth slot
  // holds 1 instead of 3, so it is left out and 1 is not listed twice.
  EXPECT_EQ(seqs_of(request_json(R"({"cmd":"call_focus_dump"})")), (std::vector<uint64_t>{0, 1, 2}));
  request(R"({"cmd":"call_focus_reset"})");
  EXPECT_EQ(request_json(R"({"cmd":"call_focus_stats"})")["total"], 0);
  EXPECT_TRUE(request_json(R"({"cmd":"call_focus_dump"})")["entries"].empty());
}

TEST_F(CallFocus, SavedRegisterDumpStartsAndFilters) {
  append_sreg(20);
  // Unlike the call-focus dump, frame_hi is inclusive here: frames 5 to 6 return both records.
  // With no filter the default is the newest records in rising order, so a count of 10 out of 20
  // starts at sequence 10.
  const struct {
    const char* args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {R"("count":10)", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      // A filtered request searches from the oldest record.
      {R"("count":3,"frame_hi":100)", {0, 1, 2}},
      {R"("count":3,"tcb":"0x101")", {1, 3, 5}},
      {R"("count":3,"frame_lo":5,"frame_hi":6)", {5, 6}},
      {R"("count":2,"seq_lo":"0x10")", {16, 17}},
      {R"("count":2,"newest":1)", {19, 18}},
      {R"("func_lo":"0x800171D4","func_hi":"0x800171D5")", {7, 17}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seqs_of(request_json(std::string(R"({"cmd":"sreg_trace_dump",)") + c.args + "}")), c.seqs) << c.args;
  }
  const Json one = request_json(R"({"cmd":"sreg_trace_dump","count":1})");
  ASSERT_EQ(one["entries"].size(), 1u);
  EXPECT_EQ(json_keys(one["entries"][0]).size(), 34u);
  EXPECT_EQ(json_keys(one["entries"][0]).back(), "reason");
  request(R"({"cmd":"sreg_trace_clear"})");
  EXPECT_EQ(request_json(R"({"cmd":"sreg_trace_stats"})")["total"], 0);
}

TEST_F(CallFocus, SavedRegisterFind) {
  append_sreg(200);
  // Defaults: a yield point with s0 and s1 zero (the first from 50 on is 57).
  Json j = request_json(R"({"cmd":"sreg_trace_find","id":3,"window":2})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "total", "available", "oldest_seq", "found",
                                                    "match_seq", "match_frame", "entries"}));
  EXPECT_EQ(j["match_seq"], 57);
  EXPECT_EQ(seqs_of(j), (std::vector<uint64_t>{55, 56, 57, 58, 59}));
  ASSERT_FALSE(j["entries"].empty());
  EXPECT_EQ(json_keys(j["entries"][0]).size(), 21u);

  // With both conditions switched off, the oldest record matches at once, and a window of 0
  // returns the match alone.
  j = request_json(R"({"cmd":"sreg_trace_find","zero":0,"yield_only":0,"window":0})");
  EXPECT_EQ(j["match_seq"], 0);
  EXPECT_EQ(seqs_of(j), (std::vector<uint64_t>{0}));

  // Searching from the newest end finds 197, the last yield point below 200. The window of 200 is
  // cut to 80 on each side, and the upper side ends at the last record.
  j = request_json(R"({"cmd":"sreg_trace_find","newest":1,"window":200})");
  EXPECT_EQ(j["match_seq"], 197);
  EXPECT_EQ(j["entries"].size(), 83u);  // 197 - 80 .. 199

  // The tcb filter applies to the surrounding entries as well: the window covers 54 to 60, but
  // only the odd sequences in it belong to 0x101.
  j = request_json(R"({"cmd":"sreg_trace_find","tcb":"0x101","window":3})");
  EXPECT_EQ(j["match_seq"], 57);
  EXPECT_EQ(seqs_of(j), (std::vector<uint64_t>{55, 57, 59}));

  // The last yield point is at frame 197, so a lower bound of 198 leaves nothing to match, and the
  // reply then carries no match_seq or match_frame.
  j = request_json(R"({"cmd":"sreg_trace_find","frame_lo":198})");
  EXPECT_EQ(j["found"], false);
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "total", "available", "oldest_seq", "found", "entries"}));
}

}  // namespace
