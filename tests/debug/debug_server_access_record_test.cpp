// The one-frame access record: arming, appends only during the armed frame,
// overflow, and the two paged dumps through the protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;

class AccessRecord : public vtest::DebugServer {
 protected:
  void SetUp() override {
    // The record is reset before the base SetUp, because starting the server can arm a frame from
    // PSX_RECORD_FRAME. A reset afterwards would drop that arming.
    debug_access_record_reset();
    DebugServer::SetUp();
  }
  // Sends one dump request and returns the "i" of each entry in reply order, so a test can see
  // which records a page selected.
  std::vector<int> indices(const std::string& line) {
    std::vector<int> out;
    const Json reply = request_json(line);
    for (const Json& e : reply["entries"]) out.push_back(e["i"]);
    return out;
  }
};

TEST_F(AccessRecord, ArmsOnlyTheChosenFrame) {
  s_frame_count = 10;
  EXPECT_EQ(request(R"({"cmd":"record_frame","id":1,"frame":11})"),
            "{\"id\":1,\"ok\":true,\"armed_frame\":11,\"cur_frame\":10}\n");
  debug_access_record_append(kAccessMmioRead, 0x1F801814u, 1, 2, 3);  // frame 10: not recorded
  s_frame_count = 11;
  debug_access_record_append(kAccessMmioRead, 0x1F801814u, 0x14802000u, 0x80010000u, 0x80020000u);
  debug_access_record_append(kAccessRamRead, 0x100u, 7, 0, 0);
  s_frame_count = 12;
  debug_access_record_append(kAccessRamRead, 0x104u, 8, 0, 0);

  const Json j = request_json(R"({"cmd":"record_frame_dump"})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "frame", "total", "overflow", "offset", "entries"}));
  EXPECT_EQ(j["frame"], 11);
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(json_keys(j["entries"][0]), (std::vector<std::string>{"i", "kind", "addr", "val", "pc", "ra", "cyc"}));
  EXPECT_EQ(j["entries"][0]["kind"], "mmior");
  EXPECT_EQ(j["entries"][0]["val"], "0x14802000");
  EXPECT_EQ(j["entries"][0]["ra"], "0x80020000");
  EXPECT_EQ(j["entries"][1]["kind"], "ramr");

  // Without a frame it disarms and clears.
  EXPECT_EQ(request_json(R"({"cmd":"record_frame"})")["armed_frame"], -1);
  EXPECT_EQ(request_json(R"({"cmd":"record_frame_dump"})")["total"], 0);
}

TEST_F(AccessRecord, DumpPagingAndKinds) {
  s_frame_count = 0;
  request(R"({"cmd":"record_frame","frame":0})");
  // Even positions are MMIO reads and odd ones RAM reads, so the parity of an index tells its kind
  // in the cases below.
  for (uint32_t i = 0; i < 5000; ++i) {
    debug_access_record_append(i % 2 == 0 ? kAccessMmioRead : kAccessRamRead, i, i, 0, 0);
  }
  struct Case {
    const char* line;
    std::vector<int> first;  // leading indices
    size_t size;
  };
  // A count of 0 is raised to 1, 9999 is cut to 4000, and a negative offset becomes 0. In
  // record_frame_dump the offset is a position in the whole record, applied before the kind
  // filter: offset 2 with kind 4 gives 3, 5, 7, and position 4999 is a RAM read, so kind 3 finds
  // nothing there. In record_reads_dump the offset counts matching reads instead: skipping 0 and 2
  // gives 4 and 6.
  const Case cases[] = {
      {R"({"cmd":"record_frame_dump","count":0})", {0}, 1},
      {R"({"cmd":"record_frame_dump","count":9999})", {0, 1}, 4000},
      {R"({"cmd":"record_frame_dump","offset":-3,"count":2})", {0, 1}, 2},
      {R"({"cmd":"record_frame_dump","offset":4999,"count":5})", {4999}, 1},
      {R"({"cmd":"record_frame_dump","offset":5000})", {}, 0},
      {R"({"cmd":"record_frame_dump","kind":4,"offset":2,"count":3})", {3, 5, 7}, 3},
      {R"({"cmd":"record_frame_dump","kind":3,"offset":4999})", {}, 0},
      {R"({"cmd":"record_reads_dump","offset":2,"count":2})", {4, 6}, 2},
  };
  for (const Case& c : cases) {
    const std::vector<int> got = indices(c.line);
    EXPECT_EQ(got.size(), c.size) << c.line;
    // The size check above does not stop the test, so the loop is also bounded by the reply's
    // length to avoid reading past a short one.
    for (size_t i = 0; i < c.first.size() && i < got.size(); ++i) EXPECT_EQ(got[i], c.first[i]) << c.line;
  }
  const Json reads = request_json(R"({"cmd":"record_reads_dump","count":1})");
  EXPECT_EQ(json_keys(reads), (std::vector<std::string>{"id", "ok", "frame", "total", "offset", "entries"}));
  EXPECT_EQ(json_keys(reads["entries"][0]), (std::vector<std::string>{"i", "addr", "val", "pc"}));
}

TEST_F(AccessRecord, FullBufferCountsOverflow) {
  s_frame_count = 3;
  request(R"({"cmd":"record_frame","frame":3})");
  // The buffer holds 400000 records. The last five of these 400005 appends are not stored but
  // counted, so total stays at 400000 and overflow reads 5.
  for (uint32_t i = 0; i < 400005; ++i) debug_access_record_append(kAccessRamRead, i, 0, 0, 0);
  const Json j = request_json(R"({"cmd":"record_frame_dump","count":1})");
  EXPECT_EQ(j["total"], 400000);
  EXPECT_EQ(j["overflow"], 5);
}

class AccessRecordFromEnvironment : public AccessRecord {
 protected:
  void SetUp() override {
    // The variable must be set before the server starts, and it is removed right after so that
    // later tests in the process do not start with a frame armed. The value is read as
    // hexadecimal, hence frame 32 below.
    setenv("PSX_RECORD_FRAME", "0x20", 1);
    AccessRecord::SetUp();
    unsetenv("PSX_RECORD_FRAME");
  }
};

TEST_F(AccessRecordFromEnvironment, ServerStartArmsTheFrame) {
  const Json j = request_json(R"({"cmd":"record_frame_dump"})");
  EXPECT_EQ(j["frame"], 32);
  EXPECT_EQ(j["total"], 0);
}

}  // namespace
