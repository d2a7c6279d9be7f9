// Serial-port commands through the protocol, against the real port driven by
// short scripts, and the control-register ring through its test append.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "debug/debug_server_devices.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/debug/device_port_script.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using Keys = std::vector<std::string>;

// Brings the port, its diagnostics, the pad, the card slots and the interrupt flags to a known
// state before the server starts. The device commands are reset on both sides of a test, so
// records appended to the control-register ring do not reach the next one. The port's byte trace
// is the exception, as its count survives this setup.
class SioCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    sio_init();
    sio_diagnostics_reset();
    sio_set_legacy_cfg(0);
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
    memcard_init_slots(nullptr, nullptr);
    i_stat = 0;
    debug_device_commands_reset();
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    debug_device_commands_reset();
  }
  // Leaves seq at zero, because the ring numbers the records itself as they are appended.
  static SioCtrlRegRecord ctrl(uint32_t byte_seq, uint32_t value) {
    SioCtrlRegRecord r{};
    r.byte_seq = byte_seq;
    r.value = value;
    r.width = 2;
    return r;
  }
  // Keeps the order of the reply, so a comparison with its result checks the order as well as the
  // selection.
  static std::vector<uint64_t> seqs(const Json& entries) {
    std::vector<uint64_t> out;
    for (const Json& e : entries) out.push_back(e["seq"].get<uint64_t>());
    return out;
  }
  vtest::PortScript port_;
};

TEST_F(SioCommands, FixedAndEmptyRepliesAreExact) {
  // Compared as whole text because parsing would hide the differences that matter here: some
  // replies end in one newline and others in two, and some empty lists have a line break inside.
  // The zero totals of the byte trace hold only while nothing has gone through the port earlier in
  // the process.
  struct Case {
    const char* request;
    const char* reply;
  };
  // A negative byte_seq counts as missing, while the text 0x10 is accepted and echoed as 16. The
  // three pad_cfg rows depend on their order: the first sets 1, the second reads it back without
  // setting, and the third returns the port to 0.
  const Case cases[] = {
      {R"({"cmd":"sio_trace","id":1,"count":0})", "{\"id\":1,\"ok\":true,\"total\":0,\"count\":0,\"entries\":[\n]}\n\n"},
      {R"({"cmd":"chain_trace","id":2,"count":5})", "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
      {R"({"cmd":"sio_pc_trace","id":3,"addr_lo":"0x80010000"})",
       "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n\n"},
      {R"({"cmd":"sio_pc_window","id":4})", "{\"id\":4,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_pc_window","id":5,"byte_seq":-2})", "{\"id\":5,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_pc_window","id":6,"byte_seq":"0x10","before":3})",
       "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":16,\"entries\":[],\"emitted\":0}\n\n"},
      {R"({"cmd":"sio_trace_window","id":7})", "{\"id\":7,\"ok\":false,\"error\":\"missing seq\"}\n"},
      {R"({"cmd":"sio_trace_window","id":8,"seq":3})",
       "{\"id\":8,\"ok\":true,\"total\":0,\"oldest\":0,\"seq\":3,\"entries\":[\n],\"emitted\":0}\n\n"},
      {R"({"cmd":"sio_ctrl_reg_trace","id":9,"count":-3})",
       "{\"id\":9,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
      {R"({"cmd":"sio_ctrl_reg_window","id":10})", "{\"id\":10,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_ctrl_reg_clear","id":11})", "{\"id\":11,\"ok\":true}\n"},
      {R"({"cmd":"sio_irq_window","id":12})", "{\"id\":12,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"sio_irq_dump","id":13})",
       "{\"id\":13,\"ok\":true,\"total\":0,\"shown\":0,\"src_filter\":-1,\"entries\":[\n],\"emitted\":0}\n\n"},
      {R"({"cmd":"sio_burst_stats","id":14})",
       "{\"id\":14,\"ok\":true,\"calls\":0,\"iters_total\":0,\"iter_max\":0,\"break_idle\":0,\"break_mode_clear\":0,"
       "\"break_capped\":0,\"fires_in_burst\":0,\"last_iters\":0,\"last_break_reason\":\"n/a\"}\n\n"},
      {R"({"cmd":"pad_cfg","id":15,"set":1})", "{\"id\":15,\"ok\":true,\"legacy_cfg\":1,\"mode\":\"legacy-0xF3\"}\n\n"},
      {R"({"cmd":"pad_cfg","id":16})", "{\"id\":16,\"ok\":true,\"legacy_cfg\":1,\"mode\":\"legacy-0xF3\"}\n\n"},
      {R"({"cmd":"pad_cfg","id":17,"set":0})",
       "{\"id\":17,\"ok\":true,\"legacy_cfg\":0,\"mode\":\"new-state-machine\"}\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
}

TEST_F(SioCommands, StateAuditAndPaceReportThePortInOrder) {
  const std::vector<uint8_t> rx = port_.poll_pad();
  ASSERT_EQ(rx[1], 0x41);  // a digital pad answered
  const Json state = request_json(R"({"cmd":"sio_state","id":1})");
  EXPECT_EQ(json_keys(state),
            (Keys{"id", "ok", "sio_stat", "sio_ctrl", "sio_rx", "pad_buttons", "mc_probes", "mc_acks", "mc_cmds",
                  "mc_reads", "mc_read_done", "mc_last_caller", "mc_aborts", "mc_abort_state", "mc_abort_ctrl",
                  "mc_max_state", "tx_writes", "tx_gated", "last_ctrl_on_tx"}));
  // One pad poll sends five bytes, so this equals the length of a single exchange.
  EXPECT_EQ(state["tx_writes"], 5);
  // Pad bits are active low, so all ones means that no button is held.
  EXPECT_EQ(state["pad_buttons"], "0xFFFF");
  EXPECT_EQ(state["sio_ctrl"], "0x0000");

  const std::string audit = request(R"({"cmd":"sio_arm_audit","id":2})");
  // Checked on the raw text, because the blank line that closes the reply is gone after parsing.
  EXPECT_EQ(audit.substr(audit.size() - 4), "}}\n\n");
  const Json a = Json::parse(audit);
  EXPECT_EQ(json_keys(a), (Keys{"id", "ok", "countdown_after_last_card", "by_device"}));
  EXPECT_EQ(json_keys(a["by_device"]), (Keys{"card", "pad", "none"}));
  EXPECT_EQ(json_keys(a["by_device"]["pad"]),
            (Keys{"tx_total", "armed", "no_ack", "no_ackirqen", "ctrl_last", "stat_pre_last", "stat_post_last"}));
  // Only the sum is fixed. The five bytes may be divided between pad and none, but a byte counted
  // twice or put down to the card would break it.
  EXPECT_EQ(a["by_device"]["pad"]["tx_total"].get<int>() + a["by_device"]["none"]["tx_total"].get<int>(), 5);

  const Json pace = request_json(R"({"cmd":"pace_state","id":3})");
  EXPECT_EQ(json_keys(pace),
            (Keys{"id", "ok", "sio_model", "sio_quantum_cycles", "timing_active", "shift_active", "shift_remaining",
                  "tx_buffered", "ack_active", "ack_remaining", "bus_owner", "bus_byte_index", "tx_writes_buffered",
                  "tx_writes_dropped_busy", "tx_writes_dropped_cross_device", "tx_buffer_promoted",
                  "tx_buffer_promoted_during_card", "pad_byte_processed_in_card_data",
                  "cross_device_pad_during_card"}));
  EXPECT_EQ(pace["sio_model"], "cycle_paced");
  EXPECT_EQ(pace["sio_quantum_cycles"], 64);
  // The poll is finished, so no device may still hold the bus.
  EXPECT_EQ(pace["bus_owner"], "none");
}

TEST_F(SioCommands, ByteTraceAfterPadPollsWithItsWindow) {
  // The port's trace runs on across resets: the test's bytes follow `base`.
  const uint64_t base = sio_get_trace(nullptr, nullptr);
  // Two polls of five bytes each add seqs base to base + 9. The last three are therefore base + 7
  // to base + 9.
  port_.poll_pad();
  port_.poll_pad();
  const std::string text = request(R"({"cmd":"sio_trace","id":1,"count":3})");
  // Each entry on its own line, "," lines between, an empty line at the end.
  EXPECT_NE(text.find("\n,\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "]}\n\n");
  const Json j = Json::parse(text);
  EXPECT_EQ(j["total"], base + 10);
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(seqs(j["entries"]), (std::vector<uint64_t>{base + 7, base + 8, base + 9}));
  EXPECT_EQ(json_keys(j["entries"][0]), (Keys{"seq", "tx", "rx", "mc_pre", "mc_post", "dev_pre", "dev_post", "ctrl",
                                              "func", "abort", "irq_cd", "in_exc", "ctr", "sr", "slot0", "slot1"}));
  // The second poll starts at base + 5, so base + 7 is its third byte, which the script sends as
  // zero.
  EXPECT_EQ(j["entries"][0]["tx"], "0x00");

  // Takes seq relative to base, so the cases below read the same however many bytes earlier tests
  // have sent. The extra arguments must bring their own leading comma.
  auto window = [&](int64_t seq, const std::string& more) {
    return request_json(R"({"cmd":"sio_trace_window","id":2,"seq":)" + std::to_string(base + seq) + more + "}");
  };
  // Both ends are included, so equal bounds give one seq.
  auto range = [&](uint64_t lo, uint64_t hi) {
    std::vector<uint64_t> out;
    for (uint64_t s = lo; s <= hi; ++s) out.push_back(s);
    return out;
  };
  EXPECT_EQ(seqs(window(6, R"(,"before":1,"after":1)")["entries"]), range(base + 5, base + 7));
  // Negative distances count as 0 and leave just the entry asked for.
  EXPECT_EQ(seqs(window(2, R"(,"before":-4,"after":-1)")["entries"]), range(base + 2, base + 2));
  const Json tail = window(8, "");
  EXPECT_EQ(seqs(tail["entries"]), range(base, base + 9)) << "8 before, cut at the newest";
  EXPECT_EQ(tail["emitted"], 10);
  // A window reaching below the oldest held entry starts at it.
  const Json all = request_json(R"({"cmd":"sio_trace_window","id":3,"seq":100,"before":500,"after":-1})");
  EXPECT_EQ(all["oldest"], 0);
  // Seqs 0 to 100 make 101 entries. If fewer bytes have been sent so far, the window ends at the
  // newest, and the count is base + 10.
  EXPECT_EQ(all["emitted"], std::min<uint64_t>(101, base + 10));
}

TEST_F(SioCommands, InterruptRingFiltersBySourceAndByteWindow) {
  port_.poll_pad();
  // The number of interrupts is taken from the port itself, so the test does not depend on how
  // many a poll raises.
  const uint32_t pad_irqs = sio_get_irq_ring(nullptr, nullptr);
  ASSERT_GT(pad_irqs, 0u);
  // The count is well above what one poll produces, so shown has to equal the total.
  const Json all = request_json(R"({"cmd":"sio_irq_dump","id":1,"count":1000})");
  EXPECT_EQ(all["total"], pad_irqs);
  EXPECT_EQ(all["shown"], pad_irqs);
  ASSERT_EQ(all["entries"].size(), pad_irqs);
  EXPECT_EQ(json_keys(all["entries"][0]), (Keys{"seq", "src", "slot", "delay", "byte_seq", "mc_state", "active_device",
                                                "ctrl", "func", "counter_7514", "i_stat_before", "i_stat_after"}));
  EXPECT_EQ(all["entries"][0]["src"], "pad");

  const Json pads = request_json(R"({"cmd":"sio_irq_dump","id":2,"src":2})");
  EXPECT_EQ(pads["src_filter"], 2);
  EXPECT_EQ(pads["emitted"], pad_irqs);
  // The filter works on entries already picked by count: shown still gives all of them, while
  // emitted drops to 0 because the poll raised no interrupt with source 1.
  const Json cards = request_json(R"({"cmd":"sio_irq_dump","id":3,"src":1})");
  EXPECT_EQ(cards["shown"], pad_irqs);
  EXPECT_EQ(cards["emitted"], 0);
  EXPECT_TRUE(cards["entries"].empty());

  const uint32_t first_byte = all["entries"][0]["byte_seq"];
  // With nothing before and a negative after, which counts as 0, the window covers a single byte,
  // and that byte raised one interrupt.
  const Json at = request_json(R"({"cmd":"sio_irq_window","id":4,"byte_seq":)" + std::to_string(first_byte) +
                               R"(,"before":0,"after":-1})");
  EXPECT_EQ(json_keys(at), (Keys{"id", "ok", "total", "available", "byte_seq", "src_filter", "entries", "emitted"}));
  EXPECT_EQ(at["emitted"], 1);
  // A window with no interrupts in it is a successful, empty answer, not an error.
  const Json none = request_json(R"({"cmd":"sio_irq_window","id":5,"byte_seq":5000,"before":10})");
  EXPECT_EQ(none["emitted"], 0);
}

TEST_F(SioCommands, ControlRegisterRingWrapsWindowsAndClears) {
  // The ring holds 65536 records, so three more overwrite seqs 0 to 2 and the newest is 65538. Two
  // records in a row share a byte_seq, as seqs 65536 and 65537 both have 32768. The value follows
  // the index, which ties each entry to its seq.
  for (uint32_t i = 0; i < kSioCtrlRegRingSize + 3; ++i) debug_sio_ctrl_reg_test_append(ctrl(i / 2, 0x1000 + i));
  const std::string text = request(R"({"cmd":"sio_ctrl_reg_trace","id":1,"count":2})");
  EXPECT_NE(text.find("\n,{\"seq\":65538"), std::string::npos);  // the comma leads the entry's line
  const Json j = Json::parse(text);
  EXPECT_EQ(j["total"], kSioCtrlRegRingSize + 3);
  EXPECT_EQ(j["available"], kSioCtrlRegRingSize);
  EXPECT_EQ(seqs(j["entries"]), (std::vector<uint64_t>{65537, 65538}));
  EXPECT_EQ(json_keys(j["entries"][0]),
            (Keys{"seq", "pc", "func", "value", "byte_seq", "cpu_pc", "ra", "sp", "v0", "v1", "a0", "a1", "a2", "a3",
                  "sr", "epc", "istat", "imask", "width", "in_exc", "ctr"}));
  // Seq 65538 is 0x10002, and adding 0x1000 gives 0x11002.
  EXPECT_EQ(j["entries"][1]["value"], "0x00011002");
  // Asking for 70000 gives the 65536 held, with no error.
  EXPECT_EQ(request_json(R"({"cmd":"sio_ctrl_reg_trace","id":2,"count":70000})")["entries"].size(),
            kSioCtrlRegRingSize);

  // byte_seq 0 belonged to records 0 and 1, which the ring no longer holds.
  EXPECT_EQ(request_json(R"({"cmd":"sio_ctrl_reg_window","id":3,"byte_seq":0,"before":0,"after":0})")["emitted"], 0);
  // The window is measured in bytes, not records. One byte before 32768 brings in both records of
  // 32767, seqs 65534 and 65535. The negative after counts as 0, so seq 65538, which belongs to
  // byte 32769, stays out.
  const Json w = request_json(R"({"cmd":"sio_ctrl_reg_window","id":4,"byte_seq":32768,"before":1,"after":-5})");
  EXPECT_EQ(seqs(w["entries"]), (std::vector<uint64_t>{65534, 65535, 65536, 65537}));
  EXPECT_EQ(w["emitted"], 4);

  request(R"({"cmd":"sio_ctrl_reg_clear","id":5})");
  const Json empty = request_json(R"({"cmd":"sio_ctrl_reg_trace","id":6})");
  // Clearing restarts the total as well, so numbering begins again and is not just hidden.
  EXPECT_EQ(empty["total"], 0);
  EXPECT_TRUE(empty["entries"].empty());
}

}  // namespace
