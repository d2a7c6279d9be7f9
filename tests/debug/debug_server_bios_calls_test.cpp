// "bioscall_dump" over the debug server's call log and "hle_dump" over the
// machine core's HLE call ring, filled by BIOS calls the hook passes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/debug_server_bios_calls.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;

class BiosCalls : public vtest::DebugServer {
 protected:
  void SetUp() override {
    // The call log and the HLE ring outlive a single test in the process, so both are emptied
    // before the server starts; the exact totals below depend on it.
    memory_reset();
    bios_hle_reset();
    debug_bioscall_reset();
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    bios_hle_reset();
  }
  // n distinct A0 calls of function `fn` that the HLE hook passes to the BIOS.
  static void hle_calls(uint32_t n, uint32_t fn) {
    psx_bios_hle_configure(1, 0);
    CPUState ctx{};
    ctx.read_word = psx_read_word;
    // By the BIOS calling convention the function number travels in register 9 (t1), while the
    // address passed to the dispatcher, 0xA0, selects the table.
    ctx.gpr[9] = fn;
    for (uint32_t i = 0; i < n; ++i) {
      // Register 4 is a0. Changing it on each pass keeps the calls distinct, so n calls give n
      // entries and entry 4 shows a0 as 0x00000004.
      ctx.gpr[4] = i;
      bios_hle_dispatch(&ctx, 0xA0);
    }
  }
};

TEST_F(BiosCalls, EmptyLogReplies) {
  EXPECT_EQ(request(R"({"cmd":"bioscall_dump","id":1})"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"unique\":0,\"counts\":[]}\n\n");
  // The tail in the reply is the number of calls looked at, not the number asked for, so an empty
  // log answers 0 to a request for 10.
  EXPECT_EQ(request(R"({"cmd":"bioscall_dump","id":2,"tail":10})"),
            "{\"id\":2,\"ok\":true,\"total\":0,\"tail\":0,\"entries\":[]}\n\n");
  EXPECT_EQ(request(R"({"cmd":"hle_dump","id":3})"),
            "{\"id\":3,\"ok\":true,\"backend\":\"LLE (recompiled BIOS)\",\"boot_skip\":0,\"boot_turbo_active\":0,"
            "\"total\":0}\n\n");
  EXPECT_EQ(request(R"({"cmd":"hle_dump","id":4,"tail":5})"),
            "{\"id\":4,\"ok\":true,\"total\":0,\"start\":0,\"entries\":[],\"truncated\":0}\n\n");
}

TEST_F(BiosCalls, CountsAndTailWithFilters) {
  // The frame number is wider than 32 bits on purpose: the entry keeps only the low half, so
  // 0x100000007 comes back as 7.
  s_frame_count = 0x100000007ull;
  g_debug_current_func_addr = 0x80012345u;
  psx_bioscall_record(0xB0, 0x3D, 0x1, 2, 3, 4, 5, 0x80010000);
  psx_bioscall_record(0xB0, 0x3D, 0x1, 2, 3, 4, 5, 0x80010000);
  // Only the table differs from the two calls before. Counts are kept per table and index
  // together, so three calls give two unique rows.
  psx_bioscall_record(0xA0, 0x3D, 0x1, 2, 3, 4, 5, 0x80010000);
  g_debug_current_func_addr = 0;

  Json j = request_json(R"({"cmd":"bioscall_dump"})");
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["unique"], 2);
  EXPECT_EQ(j["counts"].size(), 2u);
  // Index 61 is 0x3D. Without the table filter the A0 row would match as well.
  j = request_json(R"({"cmd":"bioscall_dump","index":61,"table":"0xB0"})");
  EXPECT_EQ(j["counts"], Json::parse(R"([{"table":"0x000000B0","index":61,"count":2}])"));
  EXPECT_TRUE(request_json(R"({"cmd":"bioscall_dump","index":62})")["counts"].empty());

  j = request_json(R"({"cmd":"bioscall_dump","tail":2})");
  EXPECT_EQ(j["tail"], 2);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0], Json::parse(R"({"seq":1,"table":"0x000000B0","index":61,"func":"0x00000001",
      "a0":"0x00000002","a1":"0x00000003","a2":"0x00000004","a3":"0x00000005","ra":"0x80010000",
      "current_func":"0x80012345","in_exc":0,"frame":7})"));
  EXPECT_EQ(json_keys(j["entries"][0]).back(), "frame");
  // The tail is cut to the three calls held and applied before the table filter, so it still reads
  // 3 although a single entry passes.
  j = request_json(R"({"cmd":"bioscall_dump","tail":100,"table":"0xA0"})");
  EXPECT_EQ(j["tail"], 3);
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["entries"][0]["seq"], 2);
}

TEST_F(BiosCalls, FullCountTableStillLogsTheCall) {
  // Each index is new and takes a slot until the table is full. The five calls after that raise
  // the total and enter the log, but add no unique row.
  for (uint32_t i = 0; i < kBiosCallCountSlots + 5; ++i) psx_bioscall_record(0xB0, i, 0, 0, 0, 0, 0, 0);
  const Json j = request_json(R"({"cmd":"bioscall_dump","id":1})");
  EXPECT_EQ(j["total"], kBiosCallCountSlots + 5);
  EXPECT_EQ(j["unique"], kBiosCallCountSlots);
  EXPECT_EQ(request_json(R"({"cmd":"bioscall_dump","tail":1})")["entries"][0]["index"], kBiosCallCountSlots + 4);
}

TEST_F(BiosCalls, HleTailSinceAndFilters) {
  hle_calls(5, 0x3F);
  Json j = request_json(R"({"cmd":"hle_dump","tail":20})");
  EXPECT_EQ(j["start"], 0);
  ASSERT_EQ(j["entries"].size(), 5u);
  EXPECT_EQ(json_keys(j["entries"][0]),
            (std::vector<std::string>{"seq", "cycle", "cycle_last", "vec", "fn", "a0", "a1", "a2", "a3", "ra", "v0",
                                      "repeat", "tcb", "exc", "route"}));
  EXPECT_EQ(j["entries"][4]["vec"], "0xA0");
  EXPECT_EQ(j["entries"][4]["fn"], "0x3F");
  EXPECT_EQ(j["entries"][4]["a0"], "0x00000004");
  EXPECT_EQ(j["truncated"], 0);
  // With five calls held, a tail of 2 starts at 5 - 2 = 3.
  EXPECT_EQ(request_json(R"({"cmd":"hle_dump","tail":2})")["start"], 3);
  EXPECT_TRUE(request_json(R"({"cmd":"hle_dump","tail":20,"fn":1})")["entries"].empty());
  EXPECT_EQ(request_json(R"({"cmd":"hle_dump","tail":20,"route":0})")["entries"].size(), 5u);
  EXPECT_TRUE(request_json(R"({"cmd":"hle_dump","tail":20,"route":1})")["entries"].empty());
  // A tail of 0 selects the status reply instead of a list of entries. The backend text now
  // differs from the empty case because hle_calls switched HLE on.
  const Json status = request_json(R"({"cmd":"hle_dump","tail":0})");
  EXPECT_EQ(status["backend"], "HLE (LLE fallback)");
  EXPECT_EQ(status["total"], 5);
}

TEST_F(BiosCalls, HleSinceIsRaisedToTheHeldWindow) {
  hle_calls(20000, 0x3F);
  Json j = request_json(R"({"cmd":"hle_dump","tail":1,"since":0})");
  // The ring holds 16384 entries, so after 20000 calls the oldest one left is 20000 - 16384 =
  // 3616, and a since of 0 is moved up to it.
  EXPECT_EQ(j["start"], 3616);
  EXPECT_EQ(j["entries"].size(), 16384u);  // tail does not limit a since request
  EXPECT_EQ(j["entries"][0]["seq"], 3616);
  // This since lies inside the held window and is used as given, leaving entries 19998 and 19999.
  j = request_json(R"({"cmd":"hle_dump","tail":1,"since":19998})");
  EXPECT_EQ(j["entries"].size(), 2u);
}

}  // namespace
