// The GPU and video-memory commands and the GP1 trace ring through the
// protocol, over the GPU's own diagnostics fed by real GP0 packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/debug_server_gpu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Feeds the GPU and its trace rings directly, through register writes, ring records and test
// appends, then asks the server for them and checks the replies. Key lists are compared as
// vectors, so a field that moves fails just like one that is renamed. Whole reply lines are
// compared where the exact text matters, such as an empty result. Records are stamped with the
// frame current when they are made, so the tests set the frame before recording and filter on it
// afterwards. The expected counts are absolute and rely on the resets in the fixture.
std::string error_of(const Json& j) { return j.value("error", std::string()); }

class GpuCommands : public vtest::DebugServer {
 protected:
  // The counters and rings outlive a test, so they are cleared before the server starts. Without
  // this, totals such as the 2 in the ring statistics would depend on which tests ran earlier.
  void SetUp() override {
    gpu_reset_for_tests();
    gpu_diag_reset_for_tests();
    debug_gp1_trace_reset();
    DebugServer::SetUp();
  }
};

TEST_F(GpuCommands, StateCountsAndPeek) {
  // Asked before a GP0 word has been written, so the opcode map must be an empty object and not be
  // missing.
  const Json empty = request_json(R"({"cmd":"gpu_opcodes","id":1})");
  EXPECT_EQ(empty.dump(), R"({"id":1,"ok":true,"opcodes":{}})");

  gpu_write_gp1(0x08000001u);  // 320 wide
  gpu_write_gp1(0x03000000u);  // display on
  // The second word packs y in its high half and x in its low half: 0x0010 is 16 and 0x0020 is 32.
  // The third packs the height 2 and the width 4 the same way.
  for (uint32_t w : {0x02001F00u, 0x00100020u, 0x00020004u}) gpu_write_gp0(w);  // fill 4 x 2 at (32, 16)
  gpu_write_gp0(0x00000000u);

  const Json state = request_json(R"({"cmd":"gpu_state"})");
  EXPECT_EQ(json_keys(state),
            (std::vector<std::string>{"id", "ok", "display_x", "display_y", "width", "height", "depth", "depth24",
                                      "disabled", "gpustat", "gp0_writes", "gp0_nop", "gp0_fill", "gp0_draw",
                                      "gp0_env", "gp0_copy", "draw_area", "draw_offset", "ws"}));
  EXPECT_EQ(state["width"], 320);
  EXPECT_EQ(state["depth"], 15);
  EXPECT_EQ(state["disabled"], 0);
  EXPECT_EQ(state["gp0_fill"], 1);
  EXPECT_EQ(state["draw_offset"].size(), 2u);
  EXPECT_EQ(json_keys(state["ws"]),
            (std::vector<std::string>{"configured", "active", "game_mode", "present_native_43", "x_margin", "squash",
                                      "mode", "nw_extra", "cur_frame", "last_tag_frame", "last_3d_frame",
                                      "gte_verts", "last_world3d_frame", "ovh_prims", "last_ovh_frame"}));

  // Commands are counted, not words: the three words of the fill add one to 0x02, and the single
  // zero word adds one to 0x00.
  EXPECT_EQ(request_json(R"({"cmd":"gpu_opcodes"})")["opcodes"], Json::parse(R"({"0x00":1,"0x02":1})"));

  // The fill colour 0x001F00 (green 31 of 255) is 0x0060 in 15 bits.
  const Json peek = request_json(R"({"cmd":"vram_peek","x":30,"y":16,"w":4})");
  // Four digits a pixel, one row when h is left out. Pixels 30 and 31 lie left of the fill and
  // read 0; 32 and 33 are filled. Green 31 keeps its top five bits, 31 >> 3 = 3, and 3 << 5 is
  // 0x0060.
  EXPECT_EQ(peek["hex"], "0000000000600060");
  // Sizes out of range are clamped, not refused: w goes from 0 up to 1 and h from 500 down to 128.
  const Json clamped = request_json(R"({"cmd":"vram_peek","x":32,"y":0,"w":0,"h":500})");
  EXPECT_EQ(clamped["w"], 1);
  EXPECT_EQ(clamped["h"], 128);
  EXPECT_EQ(clamped["hex"].get<std::string>().size(), 128u * 4);
  // The column starts at y 0, so row 16 begins at digit 16 * 4 = 64. Eight digits cover rows 16
  // and 17, the two rows of the fill.
  EXPECT_EQ(clamped["hex"].get<std::string>().substr(16 * 4, 8), "00600060");
  // The start is the last pixel of video memory. Skipping its four digits leaves the two pixels
  // beyond the right edge.
  EXPECT_EQ(request_json(R"({"cmd":"vram_peek","x":1023,"y":511,"w":3})")["hex"].get<std::string>().substr(4),
            "00000000")
      << "past video memory reads 0";
}

TEST_F(GpuCommands, FrameDumpAndHistories) {
  EXPECT_EQ(error_of(request_json(R"({"cmd":"gpu_frame_dump"})")), "missing frame");
  s_frame_count = 7;
  // More words than the 12 an entry can hold: n still reports the full 20, while w is cut to 12.
  std::vector<uint32_t> words(20, 0x11111111u);
  words[0] = 0x4C000000u;
  gp0_ring_record(words.data(), 20);
  // A copy of 1 x 1 from (0, 0) to (16, 16). Its entry ends in csp and bld, which the 0x4C entry
  // does not have.
  const uint32_t copy[4] = {0x80000000u, 0, 0x00100010u, 0x00010001u};
  gp0_ring_record(copy, 4);
  s_frame_count = 8;
  // A frame without records is a successful empty reply; only a request that leaves the frame out
  // is an error.
  EXPECT_EQ(request(R"({"cmd":"gpu_frame_dump","frame":3,"id":2})"),
            "{\"id\":2,\"ok\":true,\"frame\":3,\"count\":0,\"max_words\":12,\"entries\":[]}\n");
  const Json dump = request_json(R"({"cmd":"gpu_frame_dump","frame":7})");
  ASSERT_EQ(dump["count"], 2);
  EXPECT_EQ(json_keys(dump["entries"][0]),
            (std::vector<std::string>{"seq", "op", "n", "src", "pc", "func", "ra", "w"}));
  EXPECT_EQ(dump["entries"][0]["n"], 20);
  EXPECT_EQ(dump["entries"][0]["w"].size(), 12u);
  EXPECT_EQ(dump["entries"][0]["op"], "0x4C");
  EXPECT_EQ(json_keys(dump["entries"][1]),
            (std::vector<std::string>{"seq", "op", "n", "src", "pc", "func", "ra", "w", "csp", "bld"}));
  // A count of 0 is raised to 1, so one of the two entries comes back.
  EXPECT_EQ(request_json(R"({"cmd":"gpu_frame_dump","frame":7,"count":0})")["count"], 1);
  const Json stats = request_json(R"({"cmd":"gpu_ring_stats"})");
  EXPECT_EQ(json_keys(stats),
            (std::vector<std::string>{"id", "ok", "total", "capacity", "max_words", "oldest_frame", "newest_frame"}));
  EXPECT_EQ(stats["total"], 2);

  // One upload of 2 x 1 and one read of 2 x 1.
  for (uint32_t w : {0xA0000000u, 0x00000000u, 0x00010002u, 0x7FFF001Fu}) gpu_write_gp0(w);
  for (uint32_t w : {0xC0000000u, 0x00000000u, 0x00010002u}) gpu_write_gp0(w);
  // One read takes both pixels and so finishes the transfer out of video memory.
  gpu_read_gpuread();
  const Json a0 = request_json(R"({"cmd":"a0_history"})");
  ASSERT_EQ(a0["count"], 1);
  EXPECT_EQ(json_keys(a0["uploads"][0]),
            (std::vector<std::string>{"i", "x", "y", "w", "h", "fw0", "fw1", "words", "func", "sp", "ra", "s1", "s2",
                                      "a0", "a1", "frame", "stk"}));
  EXPECT_EQ(a0["uploads"][0]["w"], 2);
  EXPECT_EQ(a0["uploads"][0]["stk"].size(), 10u);
  const Json c0 = request_json(R"({"cmd":"c0_history"})");
  ASSERT_EQ(c0["count"], 1);
  EXPECT_EQ(json_keys(c0["reads"][0]), (std::vector<std::string>{"i", "x", "y", "w", "h", "func", "sp", "s1", "fw0",
                                                                  "fw1", "reads"}));

  EXPECT_EQ(request(R"({"cmd":"capture_quads","id":3})"), "{\"id\":3,\"ok\":true}\n");
  // A request without an id is answered with id 0.
  EXPECT_EQ(request(R"({"cmd":"get_quads"})"), "{\"id\":0,\"ok\":true,\"count\":0,\"quads\":[]}\n");
}

TEST_F(GpuCommands, Gp1Ring) {
  EXPECT_EQ(request(R"({"cmd":"gp1_dump","id":4})"),
            "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n");
  // Value and frame both carry i, so an entry in a reply shows which append made it.
  for (uint32_t i = 0; i < 10; ++i) debug_gp1_trace_test_append(0x08000000u + i, i);
  // The entry in slot 3 no longer bears its own sequence number. The dump still counts it as
  // available but leaves it out, hence 10 available and 9 emitted.
  debug_gp1_trace_test_stamp(3, 99);  // slot 3 holds another entry
  const Json all = request_json(R"({"cmd":"gp1_dump"})");
  EXPECT_EQ(all["available"], 10);
  EXPECT_EQ(all["emitted"], 9);
  EXPECT_EQ(json_keys(all["entries"][0]), (std::vector<std::string>{"seq", "val", "func", "pc", "cpu_pc", "ra", "sp",
                                                                     "a0", "a1", "sr", "epc", "frame"}));
  EXPECT_EQ(all["entries"][0]["val"], "0x08000000");
  // With newest set the walk runs backwards from frame 9, and the count of 2 ends it at frame 8,
  // well before the lower bound of 5.
  const Json newest = request_json(R"({"cmd":"gp1_dump","newest":1,"count":2,"frame_lo":5})");
  ASSERT_EQ(newest["emitted"], 2);
  EXPECT_EQ(newest["entries"][0]["frame"], 9);
  EXPECT_EQ(newest["entries"][1]["frame"], 8);
  // Both bounds are inclusive: frames 4, 5 and 6.
  EXPECT_EQ(request_json(R"({"cmd":"gp1_dump","frame_lo":4,"frame_hi":6})")["emitted"], 3);

  // The largest count answers in one line within the reply limit.
  for (uint32_t i = 0; i < 524288 + 5; ++i) debug_gp1_trace_test_append(0xFFFFFFFFu, 100);
  const std::string none = request(R"({"cmd":"gp1_dump","count":600000,"frame_hi":50})");
  // The tail is 15 characters long. It shows that the entry array is empty although the ring is
  // full, since no frame is 50 or lower.
  EXPECT_EQ(none.substr(none.size() - 15), "],\"emitted\":0}\n");
  const std::string full = request(R"({"cmd":"gp1_dump","count":600000})");
  EXPECT_EQ(full.back(), '\n');
  const Json j = Json::parse(full);
  EXPECT_EQ(j["available"], 524288);
  // The count of 600000 is cut to 131072, a quarter of the ring, which is what keeps the line
  // within the limit.
  EXPECT_EQ(j["emitted"], 131072);
}

}  // namespace
