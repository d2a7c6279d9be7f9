// The thread, restore and probe traces and the core's thread-context ring:
// windows, filters and the skipping of slots that hold another sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/psx_fiber.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_thread.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/debug/debug_trace_test_util.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using vtest::seqs_of;

// Fields not passed here stay zero through the empty braces, so a test can rely on a plain 0 in
// the columns it does not set.
ThreadTraceRecord thread_record(uint64_t seq, uint32_t kind, uint32_t cur, uint32_t target, uint32_t frame) {
  ThreadTraceRecord r{};
  r.seq = seq;
  r.kind = kind;
  r.current_tcb = cur;
  r.target_tcb = target;
  r.frame = frame;
  return r;
}

// The sequence and byte_seq are set apart from each other because the ring slot is checked against
// the first while the window command searches by the second.
RestoreTraceRecord restore_record(uint64_t seq, uint32_t kind, uint32_t byte_seq) {
  RestoreTraceRecord r{};
  r.seq = seq;
  r.kind = kind;
  r.byte_seq = byte_seq;
  return r;
}

// The rings and the fiber state are process-wide and outlive a test, so this fixture empties them
// around the server's own start and stop.
class ThreadTraces : public vtest::DebugServer {
 protected:
  // The resets come before the base SetUp, so the server starts on empty rings and the totals in
  // each test count from zero.
  void SetUp() override {
    psx_fiber_reset();
    debug_thread_traces_reset();
    DebugServer::SetUp();
  }
  // The server is shut down first, and only then is the fiber state it reports on reset for the
  // next test.
  void TearDown() override {
    DebugServer::TearDown();
    psx_fiber_reset();
  }
};

// These replies are compared byte for byte, which pins the framing as well as the members.
// thread_ctx_ring and probe_trace end in two newlines where the others end in one, and a client
// that splits on newlines sees that. A byte_seq of 0 is a valid search that finds nothing, while
// leaving the member out is an error.
TEST_F(ThreadTraces, EmptyRingReplies) {
  const struct {
    const char* request;
    const char* reply;
  } goldens[] = {
      {R"({"cmd":"thread_trace","id":1})",
       "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}\n"},
      {R"({"cmd":"thread_ctx_ring","id":2})", "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n\n"},
      {R"({"cmd":"restore_trace","id":3})", "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
      {R"({"cmd":"restore_trace_window","id":4,"byte_seq":0})",
       "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"restore_trace_window","id":5})", "{\"id\":5,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"probe_trace","id":6})",
       "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
      {R"({"cmd":"thread_trace_clear","id":7})", "{\"id\":7,\"ok\":true}\n"},
      {R"({"cmd":"restore_trace_clear","id":8})", "{\"id\":8,\"ok\":true}\n"},
      {R"({"cmd":"probe_clear","id":9})", "{\"id\":9,\"ok\":true}\n"},
  };
  for (const auto& g : goldens) EXPECT_EQ(request(g.request), g.reply) << g.request;
}

TEST_F(ThreadTraces, ThreadTraceWindowsAndFilters) {
  // Twelve records give each filter a known answer: kinds run 1, 2, 3, 1 and so on, current_tcb is
  // 0x80 on even sequences and 0x81 on odd ones, the target is 0x90 throughout, and the frame
  // equals the sequence.
  for (uint32_t i = 0; i < 12; ++i) debug_thread_trace_test_append(thread_record(i, 1 + i % 3, 0x80 + i % 2, 0x90, i));
  // A bare count takes the last records in rising order, and newest turns that order round. With a
  // filter or seq_lo the walk starts from the old end instead: kind 2 sits at 1, 4, 7 and 10, and
  // count 3 keeps the first three. The tcb filter also accepts a match on the target, since no
  // record has 0x90 as its current_tcb. Zero and negative counts give an empty list, not an error.
  const struct {
    const char* args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {R"("count":3)", {9, 10, 11}},
      {R"("count":3,"newest":1)", {11, 10, 9}},
      {R"("count":3,"seq_lo":10)", {10, 11}},
      {R"("count":3,"seq_lo":"0x2")", {2, 3, 4}},
      {R"("count":3,"kind":2)", {1, 4, 7}},
      {R"("count":3,"current_tcb":"0x81")", {1, 3, 5}},
      // Hex digits without a prefix read only their leading decimal digits.
      {R"("count":3,"current_tcb":"129x")", {1, 3, 5}},
      {R"("count":3,"current_tcb":"81")", {}},
      {R"("count":3,"tcb":"0x90")", {0, 1, 2}},
      {R"("count":3,"target_tcb":"0x91")", {}},
      {R"("count":3,"frame_lo":4,"frame_hi":5)", {4, 5}},
      {R"("count":0)", {}},
      {R"("count":-3)", {}},
  };
  for (const auto& c : cases) {
    const Json j = request_json(std::string(R"({"cmd":"thread_trace",)") + c.args + "}");
    EXPECT_EQ(seqs_of(j), c.seqs) << c.args;
    EXPECT_EQ(j["emitted"], c.seqs.size()) << c.args;
  }
  // A count of 1 picks sequence 11, whose kind is 1 + 11 % 3 = 3, hence the name looked up below.
  const Json one = request_json(R"({"cmd":"thread_trace","count":1})");
  EXPECT_EQ(json_keys(one), (std::vector<std::string>{"id", "ok", "total", "available", "entries", "emitted", "oldest_seq"}));
  const std::vector<std::string> keys = json_keys(one["entries"][0]);
  EXPECT_EQ(keys.size(), 43u);
  EXPECT_EQ(keys[2], "name");
  EXPECT_EQ(one["entries"][0]["name"], thread_kind_name(3));
  EXPECT_EQ(keys.back(), "in_exc");
}

TEST_F(ThreadTraces, ThreadTraceSkipsStaleAndClearedSlots) {
  // Four records more than the ring holds, so sequences 0 to 3 have been overwritten by the time
  // the stale record goes in.
  for (uint32_t i = 0; i < kThreadTraceSize + 4; ++i) debug_thread_trace_test_append(thread_record(i, 1, 0, 0, i));
  debug_thread_trace_test_append(thread_record(7, 1, 0, 0, 0));  // sequence 65540's slot, stale
  // The total is now 65541, so the oldest position is 65541 - 65536 = 5. The window of three
  // covers 65538 to 65540, and the last of these holds sequence 7 and is dropped. The window is
  // not stretched backwards to replace it, so two entries come back.
  Json j = request_json(R"({"cmd":"thread_trace","count":3})");
  EXPECT_EQ(j["oldest_seq"], 5);
  EXPECT_EQ(seqs_of(j), (std::vector<uint64_t>{kThreadTraceSize + 2, kThreadTraceSize + 3}));
  // A seq_lo older than the ring is raised to the oldest held position, so asking from 0 starts at
  // 5.
  j = request_json(R"({"cmd":"thread_trace","count":2,"seq_lo":0})");
  EXPECT_EQ(seqs_of(j), (std::vector<uint64_t>{5, 6}));

  // The section writer applies the same stale check to its tail of three, but writes a shorter
  // record of 20 members against the command's 43.
  const Json section = vtest::section_json(debug_thread_trace_json, 3);
  ASSERT_EQ(section.size(), 2u);
  EXPECT_EQ(json_keys(section[0]),
            (std::vector<std::string>{"seq", "kind", "name", "current_tcb", "target_tcb", "current_state",
                                      "target_state", "target_pc", "func", "store_pc", "ra", "sp", "a0", "a1", "sr",
                                      "epc", "istat", "imask", "frame", "in_exc"}));

  // The clear must be seen by both readers, the command and the section writer, as both list the
  // same ring.
  request(R"({"cmd":"thread_trace_clear"})");
  EXPECT_EQ(request_json(R"({"cmd":"thread_trace"})")["total"], 0);
  EXPECT_TRUE(vtest::section_json(debug_thread_trace_json, 10).empty());
}

// This ring has no append helper here, so the test plays the writer: it fills the slot at sequence
// modulo size, then moves the shared counter to one past it. 300 writes leave the last 256.
TEST_F(ThreadTraces, ThreadContextRing) {
  for (uint32_t i = 0; i < 300; ++i) {
    ThreadCtxRecord& r = g_thread_ctx_ring[i % kThreadCtxRingSize];
    r = ThreadCtxRecord{};
    r.seq = i;
    r.kind = static_cast<uint8_t>(i % 2);
    r.tcb = 0xA000 + i;
    g_thread_ctx_ring_seq = i + 1;
  }
  // Sequence 298 is even, so its kind 0 reads as save, and 299 as restore. The tcb follows the
  // sequence too: 0xA000 + 298 = 0xA12A.
  Json j = request_json(R"({"cmd":"thread_ctx_ring","count":2})");
  EXPECT_EQ(j["total"], 300);
  EXPECT_EQ(j["available"], 256);
  EXPECT_EQ(j["entries"], Json::parse(R"([
      {"seq":298,"frame":0,"op":"save","tcb":"0x0000A12A","resume_pc":"0x00000000","sp":"0x00000000",
       "ra":"0x00000000","sr":"0x00000000","epc":"0x00000000"},
      {"seq":299,"frame":0,"op":"restore","tcb":"0x0000A12B","resume_pc":"0x00000000","sp":"0x00000000",
       "ra":"0x00000000","sr":"0x00000000","epc":"0x00000000"}])"));
  // A count above the ring size is cut to the 256 held entries, and a negative one gives none.
  EXPECT_EQ(request_json(R"({"cmd":"thread_ctx_ring","count":1000})")["entries"].size(), 256u);
  EXPECT_TRUE(request_json(R"({"cmd":"thread_ctx_ring","count":-1})")["entries"].empty());
  // 299 % 256 = 43, so the slot is made to look as it did one lap earlier. The reader must notice
  // that 43 is not 299 and leave the entry out.
  g_thread_ctx_ring[299 % kThreadCtxRingSize].seq = 43;  // overwritten out of turn
  EXPECT_EQ(seqs_of(request_json(R"({"cmd":"thread_ctx_ring","count":2})")), (std::vector<uint64_t>{298}));
}

TEST_F(ThreadTraces, RestoreTraceAndWindow) {
  // Kinds cycle through 0 to 5, so the last three records carry 3, 4 and 5, the last of which has
  // no name. byte_seq equals the sequence, so each window search below matches exactly one record.
  for (uint32_t i = 0; i < 30; ++i) debug_restore_trace_test_append(restore_record(i, i % 6, i));
  Json j = request_json(R"({"cmd":"restore_trace","count":3})");
  EXPECT_EQ(seqs_of(j), (std::vector<uint64_t>{27, 28, 29}));
  const std::vector<std::string> keys = json_keys(j["entries"][0]);
  EXPECT_EQ(keys.size(), 25u);
  EXPECT_EQ(j["entries"][0]["name"], "restore_resume");
  EXPECT_EQ(j["entries"][1]["name"], "rfe_resume");
  EXPECT_EQ(j["entries"][2]["name"], "unknown");
  EXPECT_TRUE(request_json(R"({"cmd":"restore_trace","count":0})")["entries"].empty());

  // With neither bound given, the window reaches 16 past the match, 5 + 16 = 21, and its start
  // stops at 0. A negative before or after counts as 0, so the window begins or ends on the match
  // itself. With 2 before and 1 after, 20 gives 18 to 21.
  const struct {
    const char* args;
    uint64_t first, last;
  } windows[] = {
      {R"("byte_seq":5)", 0, 21},
      {R"("byte_seq":5,"before":-3)", 5, 21},
      {R"("byte_seq":5,"after":-1)", 0, 5},
      {R"("byte_seq":20,"before":2,"after":1)", 18, 21},
  };
  for (const auto& w : windows) {
    j = request_json(std::string(R"({"cmd":"restore_trace_window",)") + w.args + "}");
    const std::vector<uint64_t> seqs = seqs_of(j);
    // front() and back() on an empty vector are undefined, so the test has to stop here if nothing
    // came back.
    ASSERT_FALSE(seqs.empty()) << w.args;
    EXPECT_EQ(seqs.front(), w.first) << w.args;
    EXPECT_EQ(seqs.back(), w.last) << w.args;
    EXPECT_EQ(j["emitted"], seqs.size());
  }

  // A tail of one record must be the newest, 29 of 0 to 29.
  const Json section = vtest::section_json(debug_restore_trace_json, 1);
  ASSERT_EQ(section.size(), 1u);
  EXPECT_EQ(section[0]["seq"], 29);
  EXPECT_EQ(section[0]["jmp"], 0);
}

// Both ends of the table are probed: kind 0 and kind 5 lie just outside the named values 1 to 4
// and share one fallback name.
TEST_F(ThreadTraces, RestoreKindNames) {
  const std::vector<std::string> names = {"unknown", "restore_escape", "rfe_escape", "restore_resume", "rfe_resume",
                                          "unknown"};
  for (uint32_t kind = 0; kind < names.size(); ++kind) EXPECT_EQ(restore_kind_name(kind), names[kind]);
}

TEST_F(ThreadTraces, ProbeTraceSendsPieces) {
  for (uint32_t i = 0; i < 3; ++i) {
    ProbeTraceRecord r{};
    r.seq = i;
    r.pc = 0xBFC00000u + i;
    debug_probe_trace_test_append(r);
  }
  // Two of the three records are asked for, so the head still says total 3 while sequences 1 and 2
  // are listed.
  const std::string reply = request(R"({"cmd":"probe_trace","id":2,"count":2})");
  // The first line ends right after the opening bracket, so the head can be checked without
  // knowing the entries.
  EXPECT_EQ(reply.substr(0, reply.find('\n') + 1),
            "{\"id\":2,\"ok\":true,\"total\":3,\"available\":3,\"entries\":[\n");
  // The last six characters are the final entry's brace, a newline, the closing brackets and the
  // two newlines that end the reply.
  EXPECT_EQ(reply.substr(reply.size() - 6), "}\n]}\n\n");
  EXPECT_NE(reply.find("}\n,{"), std::string::npos);  // one entry per line
  // The line breaks between entries are plain JSON whitespace, so the whole reply still parses as
  // one document.
  const Json j = Json::parse(reply);
  EXPECT_EQ(seqs_of(j), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(j["entries"][0]["pc"], "0xBFC00001");
  EXPECT_EQ(json_keys(j["entries"][0]).size(), 19u);
  request(R"({"cmd":"probe_clear"})");
  EXPECT_EQ(request_json(R"({"cmd":"probe_trace"})")["total"], 0);
}

}  // namespace
