// MDEC and FMV commands through the protocol against the real decoder,
// its event trace filled through the control port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/mdec.h"
#include "tests/debug/debug_server_fixture.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using Keys = std::vector<std::string>;

// Feeds the MDEC control register a known number of writes, then asks the debug server about them
// and checks the JSON that comes back. The fixture resets the decoder and its trace before each
// test, so event numbers start at 0 and the bounds, totals and entry counts expected here follow
// from the argument given to events().
constexpr uint32_t kCtrl = 0x1F801824u;

class MdecCommands : public vtest::DebugServer {
 protected:
  // The decoder and its trace are reset before the server comes up, so a total counts just the
  // writes made by the test itself.
  void SetUp() override {
    mdec_init();
    mdec_debug_clear();
    DebugServer::SetUp();
  }
  // n control writes, one "ctrl_write" event each.
  static void events(int n) {
    for (int i = 0; i < n; ++i) mdec_write(kCtrl, 0x60000000u);
  }
};

TEST_F(MdecCommands, TraceWindowsAndBounds) {
  events(10);
  const Json j = request_json(R"({"id":1,"cmd":"mdec_trace"})");
  // The key list is compared in reply order, so moving, adding or renaming a member fails here
  // even when its value is right.
  EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "total", "oldest", "seq_lo", "seq_hi", "entries", "emitted"}));
  EXPECT_EQ(j["total"], 10);
  EXPECT_EQ(j["oldest"], 0);
  EXPECT_EQ(j["seq_lo"], 0);
  EXPECT_EQ(j["seq_hi"], 10);
  ASSERT_EQ(j["emitted"], 10);
  ASSERT_EQ(j["entries"].size(), 10u);
  EXPECT_EQ(json_keys(j["entries"][0]),
            (Keys{"seq", "frame", "kind", "value", "command", "input_count", "expected_halfwords", "output_size",
                  "output_pos", "macroblocks", "blocks", "stop_reason", "underruns"}));
  EXPECT_EQ(j["entries"][9]["seq"], 9);
  EXPECT_EQ(j["entries"][9]["kind"], "ctrl_write");

  struct Case {
    const char* args;
    int lo, hi, emitted;
  };
  // seq_hi is exclusive: 0x4 to 6 yields events 4 and 5. "010" is read as 8, leaving 8 and 9. A
  // high bound of 99 is cut to the total of 10, while crossed bounds (7, 2) come back unchanged
  // with no entries. count limits the entries alone; the reported bounds stay 0 and 10.
  const Case cases[] = {
      {R"("seq_lo":"0x4","seq_hi":6)", 4, 6, 2},
      {R"("seq_lo":"010")", 8, 10, 2},  // leading 0: octal
      {R"("seq_lo":3,"seq_hi":99)", 3, 10, 7},
      {R"("seq_lo":7,"seq_hi":2)", 7, 2, 0},
      {R"("count":3)", 0, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Json r = request_json(std::string(R"({"id":2,"cmd":"mdec_trace",)") + c.args + "}");
    EXPECT_EQ(r["seq_lo"], c.lo);
    EXPECT_EQ(r["seq_hi"], c.hi);
    EXPECT_EQ(r["emitted"], c.emitted);
    EXPECT_EQ(r["entries"].size(), static_cast<size_t>(c.emitted));
  }
}

TEST_F(MdecCommands, WrappedTraceRaisesTheLowBoundToTheOldestHeld) {
  events(10000);
  const Json j = request_json(R"({"id":1,"cmd":"mdec_trace","seq_lo":0})");
  // The trace holds 4096 events, so after 10000 writes the oldest is 10000 - 4096 = 5904. The
  // requested low bound of 0 is raised to that, and without a count the reply stops at 256
  // entries.
  EXPECT_EQ(j["oldest"], 5904);
  EXPECT_EQ(j["seq_lo"], 5904);
  EXPECT_EQ(j["emitted"], 256);
  EXPECT_EQ(j["entries"][0]["seq"], 5904);
  const Json tail = request_json(R"({"id":2,"cmd":"mdec_trace"})");
  // With no bounds given the window is the newest 256 events, 9744 to 9999.
  EXPECT_EQ(tail["seq_lo"], 10000 - 256);
  EXPECT_EQ(tail["entries"][255]["seq"], 9999);

  EXPECT_EQ(request(R"({"id":3,"cmd":"mdec_trace_clear"})"), "{\"id\":3,\"ok\":true}\n");
  // Clearing restarts the numbering as well as emptying the list.
  EXPECT_EQ(request(R"({"id":4,"cmd":"mdec_trace"})"),
            "{\"id\":4,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n");
}

TEST_F(MdecCommands, StateAndFmvSummary) {
  events(2);
  const Json s = request_json(R"({"id":1,"cmd":"mdec_state"})");
  EXPECT_EQ(json_keys(s), (Keys{"id", "ok", "command", "expected_halfwords", "input_count", "output_size",
                                "output_pos", "output_depth", "output_signed", "output_bit15", "busy", "input_full",
                                "enable_dma_in", "enable_dma_out", "last_status", "decode_macroblocks",
                                "decode_blocks", "decode_stop_reason", "decode_input_pos", "decode_input_end",
                                "dma_in_words", "dma_out_words", "dma_read_underflows", "trace_total"}));
  EXPECT_EQ(s["enable_dma_in"], 1);
  EXPECT_EQ(s["enable_dma_out"], 1);
  EXPECT_EQ(s["trace_total"], 2);

  const Json f = request_json(R"({"id":2,"cmd":"fmv_state"})");
  EXPECT_EQ(json_keys(f), (Keys{"id", "ok", "config_path", "auto_skip_fmv", "fmv_skip_no_xa_hold",
                                "fmv_skip_total_table", "fmv_skip_movie_id", "mdec_decode_count",
                                "mdec_decode_macroblocks", "mdec_dma_out_words", "xa_stream_active",
                                "cd_dataready_fires", "cd_irq_delivered", "pad1"}));
  // No config path is set here, and the reply then carries this literal text, not a JSON null.
  EXPECT_EQ(f["config_path"], "(null)");
  EXPECT_EQ(f["mdec_decode_count"], mdec_get_decode_count());
}

}  // namespace
