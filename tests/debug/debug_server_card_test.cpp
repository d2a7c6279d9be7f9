// Memory-card commands through the protocol: card images, transactions of
// the real port driven by short scripts, the read summary and data-write
// rings, and the card-manager ring through its test append.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/card_data_writes.h"
#include "debug/card_read_summary.h"
#include "debug/debug_server_devices.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/debug/device_port_script.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;
using Keys = std::vector<std::string>;

// Each test starts with a card in slot 0, an empty slot 1 and cleared rings. The transaction tests
// drive the real port through port_, while others fill a ring directly.
class CardCommands : public vtest::DebugServer {
 protected:
  void SetUp() override {
    sio_init();
    sio_diagnostics_reset();
    // The second member switches the slot on: slot 0 gets a card and slot 1 stays empty. The null
    // paths leave the image's location to the folder passed below.
    const MemcardSlotConfig slots[2] = {{nullptr, 1}, {nullptr, 0}};
    memcard_init_slots(dir_.path().c_str(), slots);
    // Clears interrupts left pending by an earlier test before the port is used.
    i_stat = 0;
    card_read_summary_reset();
    card_data_writes_reset();
    debug_device_commands_reset();
    DebugServer::SetUp();
  }
  void TearDown() override {
    DebugServer::TearDown();
    debug_device_commands_reset();
    card_read_summary_reset();
    card_data_writes_reset();
    // Detaches the cards while the temporary folder still exists, since dir_ is destroyed only
    // after TearDown.
    memcard_init_slots(nullptr, nullptr);
  }
  static std::string error_of(const Json& j) { return j.value("error", std::string()); }
  vtest::TempDir dir_;
  vtest::PortScript port_;
};

TEST_F(CardCommands, StatusShowsBothSlots) {
  const Json j = request_json(R"({"cmd":"mc_status","id":1})");
  EXPECT_EQ(json_keys(j), (Keys{"id", "ok", "slot0", "slot1"}));
  EXPECT_EQ(json_keys(j["slot0"]), (Keys{"present", "dirty", "path", "magic", "magic_hex"}));
  EXPECT_EQ(j["slot0"]["present"], true);
  EXPECT_EQ(j["slot0"]["dirty"], false);
  EXPECT_EQ(j["slot0"]["magic"], "MC");
  EXPECT_EQ(j["slot0"]["magic_hex"], "4D43");
  // Only the folder is checked, so the test does not depend on the default name of the image.
  EXPECT_NE(j["slot0"]["path"].get<std::string>().find(dir_.path().string()), std::string::npos);
  EXPECT_EQ(j["slot1"]["present"], false);
}

TEST_F(CardCommands, BufferDumpChecksAndCutsItsRange) {
  struct Case {
    const char* request;
    const char* error;
    int len;
  };
  // The checks run in the order slot, offset, length, so a request with two bad values reports the
  // slot. An offset of 131072, the card's size, passes the range check but has nothing to read.
  // Past that, lengths are cut: from 131000 only 72 bytes remain. The default length is 256.
  const Case cases[] = {
      {R"({"cmd":"card_buffer_dump","id":1,"slot":2})", "bad slot", 0},
      {R"({"cmd":"card_buffer_dump","id":1,"slot":-1,"offset":-1})", "bad slot", 0},
      {R"({"cmd":"card_buffer_dump","id":1,"offset":-1})", "bad offset", 0},
      {R"({"cmd":"card_buffer_dump","id":1,"offset":131073})", "bad offset", 0},
      {R"({"cmd":"card_buffer_dump","id":1,"len":0})", "bad len", 0},
      {R"({"cmd":"card_buffer_dump","id":1,"offset":131072})", "slot empty or read failed", 0},
      {R"({"cmd":"card_buffer_dump","id":1,"slot":1})", "slot empty or read failed", 0},
      {R"({"cmd":"card_buffer_dump","id":1,"offset":131000,"len":500})", "", 72},
      {R"({"cmd":"card_buffer_dump","id":1,"len":999999})", "", 131072},
      {R"({"cmd":"card_buffer_dump","id":1})", "", 256},
  };
  for (const Case& c : cases) {
    const Json j = request_json(c.request);
    EXPECT_EQ(error_of(j), c.error) << c.request;
    // A length of 0 marks the cases that expect an error, which have no data to check.
    if (c.len == 0) continue;
    EXPECT_EQ(j["len"], c.len) << c.request;
    EXPECT_EQ(j["hex"].get<std::string>().size(), 2u * c.len) << c.request;
  }
  const Json head = request_json(R"({"cmd":"card_buffer_dump","id":2,"offset":0,"len":2})");
  EXPECT_EQ(json_keys(head), (Keys{"id", "ok", "slot", "offset", "len", "hex"}));
  // The same two letters as the magic above, 'M' and 'C', but this command writes its hex digits
  // in lower case.
  EXPECT_EQ(head["hex"], "4d43");
}

TEST_F(CardCommands, FixedAndEmptyRepliesAreExact) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // The text is compared unparsed, because some replies end in one newline and others in two, and
  // clients see the difference. The first case also shows a count of 70000 cut to 65536, and the
  // second that one address bound is enough to set the filtered flag.
  const Case cases[] = {
      {R"({"cmd":"card_trace_dump","id":1,"count":70000})",
       "{\"id\":1,\"ok\":true,\"total\":0,\"count\":65536,\"filtered\":0,\"entries\":[]}\n\n"},
      {R"({"cmd":"card_trace_dump","id":2,"addr_hi":"0x10"})",
       "{\"id\":2,\"ok\":true,\"total\":0,\"count\":200,\"filtered\":1,\"entries\":[]}\n\n"},
      {R"({"cmd":"card_mgr_trace","id":3})", "{\"id\":3,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}\n"},
      {R"({"cmd":"card_mgr_clear","id":4})", "{\"id\":4,\"ok\":true}\n"},
      {R"({"cmd":"card_txn_dump","id":5})",
       "{\"id\":5,\"ok\":true,\"total_closed\":0,\"open\":false,\"slot_filter\":-1,\"count\":0,\"entries\":[\n"
       "],\"emitted\":0}\n\n"},
      {R"({"cmd":"card_read_summary","id":6})", "{\"id\":6,\"ok\":true,\"count\":0,\"cap\":32,\"entries\":[]}\n"},
      {R"({"cmd":"card_read_summary_reset","id":7})", "{\"id\":7,\"ok\":true}\n\n"},
      {R"({"cmd":"card_data_writes","id":8})",
       "{\"id\":8,\"ok\":true,\"total_seq\":0,\"avail\":0,\"count\":0,\"entries\":[]}\n"},
      {R"({"cmd":"card_data_writes_reset","id":9})", "{\"id\":9,\"ok\":true}\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
}

TEST_F(CardCommands, TransactionsOfTheRealPortWithTheOpenOne) {
  // Twelve bytes are sent and the port is left selected, so nothing has ended the transaction yet.
  port_.card_read(5, 12);  // a read cut off mid-way stays open
  Json j = request_json(R"({"cmd":"card_txn_dump","id":1})");
  EXPECT_EQ(j["total_closed"], 0);
  EXPECT_EQ(j["open"], true);
  // The open transaction is listed although total_closed is still 0; the live flag and the "open"
  // reason tell it apart from the closed ones.
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["emitted"], 1);
  const Json& live = j["entries"][0];
  EXPECT_EQ(json_keys(live), (Keys{"txn_seq", "slot", "cmd", "sector", "bytes", "acks", "start_byte_seq",
                                   "end_byte_seq", "start_func", "end_func", "end_reason", "terminal_state", "live",
                                   "tx", "rx"}));
  EXPECT_EQ(live["live"], true);
  EXPECT_EQ(live["end_reason"], "open");
  EXPECT_EQ(live["cmd"], "0x52");
  EXPECT_EQ(live["bytes"], 12);
  ASSERT_EQ(live["tx"].size(), 12u);
  EXPECT_EQ(live["tx"][0], "0x81");
  EXPECT_EQ(live["rx"][2], "0x5A");
  // Ends the cut-off read, which becomes closed transaction 0. The two full reads that follow are
  // 1 and 2.
  port_.deselect();

  port_.card_read(5);
  port_.deselect();
  port_.card_read(6);
  port_.deselect();
  // Kept as text first, because parsing would hide the line breaks between the bytes.
  const std::string text = request(R"({"cmd":"card_txn_dump","id":2,"count":2})");
  EXPECT_NE(text.find("\n\"0x81\"\n,\n"), std::string::npos);  // one byte a line
  j = Json::parse(text);
  EXPECT_EQ(j["total_closed"], 3);
  EXPECT_EQ(j["open"], false);
  ASSERT_EQ(j["entries"].size(), 2u);
  // A count of 2 takes the newest two of the three, listed oldest first, so the cut-off read drops
  // out and the read of sector 5 leads.
  EXPECT_EQ(j["entries"][0]["txn_seq"], 1);
  EXPECT_EQ(j["entries"][0]["end_reason"], "success");
  EXPECT_EQ(j["entries"][1]["sector"], "0x0006");
  // A complete sector read is 140 bytes on the wire: the 128 data bytes and 12 of protocol around
  // them.
  EXPECT_EQ(j["entries"][1]["tx"].size(), 140u);

  j = request_json(R"({"cmd":"card_txn_dump","id":3,"slot":1})");
  EXPECT_EQ(j["slot_filter"], 1);
  // The count is taken before the slot filter and emitted after it: three transactions were looked
  // at, but none belongs to slot 1.
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["emitted"], 0);
  EXPECT_EQ(j["entries"].size(), 0u);

  j = request_json(R"({"cmd":"card_read_summary","id":4})");
  // Only the two completed reads are summarised; the one that stopped after 12 bytes adds nothing.
  EXPECT_EQ(j["count"], 2);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(json_keys(j["entries"][0]), (Keys{"seq", "cyc", "slot", "cmd", "sector", "checksum", "data_idx",
                                              "current_func", "last_store_pc", "dest_ram", "data_peek"}));
  EXPECT_EQ(j["entries"][1]["sector"], 6);
  EXPECT_EQ(j["entries"][0]["data_peek"].get<std::string>().size(), 32u);
  request(R"({"cmd":"card_read_summary_reset","id":5})");
  EXPECT_EQ(request_json(R"({"cmd":"card_read_summary","id":6})")["count"], 0);
}

TEST_F(CardCommands, DataWritesListTheNewestOldestFirst) {
  for (uint32_t i = 0; i < 5; ++i) {
    // Each step arms the watcher with a byte value and then reports a store of that same value,
    // which adds one record. The addresses rise with the sequence, so an address identifies its
    // record.
    card_data_writes_arm(static_cast<uint8_t>(0x10 + i), 7, static_cast<uint8_t>(i), 0);
    card_data_writes_check(0x80100000u + i, 0x10 + i, 1);
  }
  const Json j = request_json(R"({"cmd":"card_data_writes","id":1,"count":2})");
  EXPECT_EQ(j["total_seq"], 5);
  EXPECT_EQ(j["avail"], 5);
  EXPECT_EQ(j["count"], 2);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(json_keys(j["entries"][0]),
            (Keys{"seq", "cyc", "addr", "value", "width", "mc_state", "mc_idx", "slot", "store_pc", "func"}));
  // Of sequences 0 to 4, a count of 2 keeps 3 and 4. They come oldest first, so the second entry
  // is the store to 0x80100004.
  EXPECT_EQ(j["entries"][0]["seq"], 3);
  EXPECT_EQ(j["entries"][1]["addr"], "0x80100004");
  // A count of 0 is raised to 1 and does not mean an empty list.
  EXPECT_EQ(request_json(R"({"cmd":"card_data_writes","id":2,"count":0})")["count"], 1);
  request(R"({"cmd":"card_data_writes_reset","id":3})");
  EXPECT_EQ(request_json(R"({"cmd":"card_data_writes","id":4})")["avail"], 0);
}

TEST_F(CardCommands, ManagerRingWrapsAndWalksBothWays) {
  CardMgrRecord r{};
  // Ten more than the ring holds, so sequences 0 to 9 are overwritten and 10 becomes the oldest.
  for (uint32_t i = 0; i < kCardMgrRingSize + 10; ++i) {
    r.frame = i;
    // The large values here and below make each entry print long, which matters for the full-ring
    // request near the end of the test.
    r.ram[kCardMgrWords - 1] = 0xFFFFFFFFu;
    r.rep = 0xFFFFFFFFu;
    r.src = 255;
    debug_card_mgr_test_append(r);
  }
  Json j = request_json(R"({"cmd":"card_mgr_trace","id":1,"count":3})");
  EXPECT_EQ(j["total"], kCardMgrRingSize + 10);
  EXPECT_EQ(j["oldest"], 10);
  ASSERT_EQ(j["entries"].size(), 3u);
  // The newest sequence is the ring size plus 9, so the last three records start at the size plus
  // 7.
  EXPECT_EQ(j["entries"][0]["seq"], kCardMgrRingSize + 7);
  const Keys keys = json_keys(j["entries"][0]);
  // Fourteen fixed fields plus one for each captured word, so a change to kCardMgrWords carries
  // over to this check.
  ASSERT_EQ(keys.size(), 14u + kCardMgrWords);
  EXPECT_EQ((Keys(keys.begin(), keys.begin() + 5)), (Keys{"seq", "src", "rep", "frame", "func"}));
  EXPECT_EQ(keys.back(), "s756c");
  EXPECT_EQ(j["entries"][0]["s756c"], "0xFFFFFFFF");

  // The end is exclusive: walking back from 100 starts at 99.
  j = request_json(R"({"cmd":"card_mgr_trace","id":2,"count":2,"newest":1,"before":100})");
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["seq"], 99);
  EXPECT_EQ(j["entries"][1]["seq"], 98);
  // An end before the oldest held record is raised to it: nothing to show.
  EXPECT_TRUE(request_json(R"({"cmd":"card_mgr_trace","id":3,"before":5})")["entries"].empty());
  // Every entry at its widest still fits the reply: the whole ring, whole.
  j = request_json(R"({"cmd":"card_mgr_trace","id":4,"count":65536})");
  EXPECT_EQ(j["entries"].size(), kCardMgrRingSize);

  request(R"({"cmd":"card_mgr_clear","id":5})");
  // After a clear the total returns to 0 as well, so numbering starts again and the reply equals
  // that of a ring that was never used.
  EXPECT_EQ(request(R"({"cmd":"card_mgr_trace","id":6})"),
            "{\"id\":6,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}\n");
}

}  // namespace
