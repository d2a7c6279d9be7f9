/*
 * Drives the emulated serial port the way a guest program would: tests write its control and data
 * registers, move time on in cycles, and check reply bytes, status bits and interrupt 7 in i_stat.
 * Pad bytes are answered at once and acknowledged later, while card bytes first shift for 1088
 * cycles, so the fixture has one helper for each path. The port, the cards and i_stat are global
 * state, which SetUp brings back to a known start. Tables cover the pad commands, a derived
 * fixture loads two cards for the card protocol, and the last tests cover snapshots, counters and
 * the event log.
 */
#include "devices/sio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "debug/starvation_ring.h"
#include "devices/memcard.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kData = 0x1F801040;
constexpr uint32_t kStat = 0x1F801044;
constexpr uint32_t kCtrl = 0x1F80104A;

constexpr uint16_t kTxEn = 0x0001, kDtr = 0x0002, kAckCmd = 0x0010, kReset = 0x0040, kAckIrq = 0x1000;
constexpr uint16_t kSlot1 = 0x2000;
constexpr uint16_t kStatAckBit = 0x0080, kStatIrqBit = 0x0200;
// Interrupt 7 is bit 7 of i_stat, value 0x80. The status register has its acknowledge flag at the
// same position, but the two are set and cleared separately.
constexpr uint32_t kIrq7 = 1u << 7;

// What the guest sees for one byte sent: the byte received, and whether the device acknowledged
// it. A missing acknowledge tells the guest that the device is finished or absent.
struct Reply {
  uint8_t rx;
  bool ack;
  bool operator==(const Reply&) const = default;
};

// Lets a failed comparison print readable values: a reply of 0x5A with an acknowledge shows as
// 0x5a+ack.
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << std::hex << "0x" << int(r.rx) << (r.ack ? "+ack" : "");
}

class SioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_init();
    sio_set_legacy_cfg(0);
    for (int slot = 0; slot < 2; ++slot) {
      sio_set_pad_analog(slot, 0, 0x80, 0x80, 0x80, 0x80);
      sio_set_pad_config_capable(slot, 1);
    }
    // This has to be repeated for every test, since cards loaded by an earlier one would otherwise
    // still be in their slots.
    memcard_init_slots(nullptr, nullptr);  // no cards unless a test loads them
    i_stat = 0;
  }

  void select(uint16_t extra = kAckIrq) {
    // The value is kept because later acknowledge commands are written to the same register and
    // must repeat these bits, or they would end the selection. The default gives 0x1003, and
    // adding kSlot1 gives 0x3003.
    base_ = static_cast<uint16_t>(kTxEn | kDtr | extra);
    sio_write(kCtrl, base_);
  }
  void deselect() { sio_write(kCtrl, 0); }

  // One pad byte on the immediate path; the acknowledge (when any) is let
  // through and cleared again.
  Reply pad(uint8_t b) {
    sio_write(kData, b);
    // The reply is read before any time passes, which works for pads because the exchange happens
    // on the write itself.
    const auto rx = static_cast<uint8_t>(sio_read(kData));
    // All ones means that no interrupt is due. For an armed byte, 1300 cycles are enough to pass
    // the 1258 of the acknowledge.
    const bool armed = sio_cycles_to_irq(0xFFFFFFFFu) != 0xFFFFFFFFu;
    if (armed) sio_advance(1300);
    // Peeking has no side effect. A normal status read would use up one of the two reads for which
    // the acknowledge bit stays set.
    const bool ack = (sio_peek_stat() & kStatAckBit) != 0;
    sio_write(kCtrl, base_ | kAckCmd);
    i_stat = 0;
    return {rx, ack};
  }
  std::vector<Reply> pad_seq(const std::vector<uint8_t>& tx) {
    std::vector<Reply> out;
    for (uint8_t b : tx) out.push_back(pad(b));
    return out;
  }

  // One card byte on the paced path: the shift, then room for the acknowledge.
  Reply card(uint8_t b) {
    sio_write(kData, b);
    // One cycle more than the 1088 of the shift, because a step that ends exactly on the deadline
    // does not complete it. The 171 below is 170 plus one for the same reason.
    sio_advance(1089);
    const auto rx = static_cast<uint8_t>(sio_read(kData));
    sio_advance(171);
    const bool ack = (sio_peek_stat() & kStatAckBit) != 0;
    sio_write(kCtrl, base_ | kAckCmd);
    i_stat = 0;
    return {rx, ack};
  }
  std::vector<Reply> card_seq(const std::vector<uint8_t>& tx) {
    std::vector<Reply> out;
    for (uint8_t b : tx) out.push_back(card(b));
    return out;
  }

  // The control value of the current selection, set by select and reused by pad and card. Calling
  // either of them before select would write a control value without the enable bits.
  uint16_t base_ = 0;
  // Holds a card folder for those tests that need one. It lives in the fixture so that the folder
  // outlasts the test body's last card access.
  std::unique_ptr<vtest::TempDir> tmp_;
};

// Builds the usual pattern of a complete reply, in which every byte but the last is acknowledged:
// {0xFF, 0x41} becomes 0xFF with and 0x41 without.
std::vector<Reply> acked(std::vector<uint8_t> rx) {
  std::vector<Reply> out;
  for (size_t i = 0; i < rx.size(); ++i) out.push_back({rx[i], i + 1 < rx.size()});
  return out;
}

// ---- Port timing

TEST_F(SioTest, PadByteAcknowledgeFollowsAfter1258Cycles) {
  sio_set_pad_connected(0, 1);
  select();
  sio_write(kData, 0x01);
  EXPECT_EQ(sio_read(kData), 0xFFu);
  // Armed: TX ready, TX done and ACK all drop until the acknowledge arrives.
  EXPECT_EQ(sio_peek_stat() & (0x0005 | kStatAckBit), 0);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1258u);
  // With an argument of 0 no deadline is reported, although the acknowledge is still armed.
  EXPECT_EQ(sio_cycles_to_irq(0), 0xFFFFFFFFu);
  sio_advance(1257);
  EXPECT_EQ(i_stat & kIrq7, 0u);
  // Steps from cycle 1257 to 1259, across the deadline instead of onto it.
  sio_advance(2);
  EXPECT_EQ(i_stat & kIrq7, kIrq7);
  EXPECT_EQ(sio_peek_stat() & (kStatAckBit | kStatIrqBit), kStatAckBit | kStatIrqBit);
}

TEST_F(SioTest, LastPadByteIsNotAcknowledgedAndLeavesTransmitterIdle) {
  sio_set_pad_connected(0, 1);
  select();
  // A digital pad's reply is five bytes long. These four are acknowledged, so the next one is the
  // last.
  pad_seq({0x01, 0x42, 0x00, 0x00});
  sio_write(kData, 0x00);
  EXPECT_EQ(sio_peek_stat() & 0x0005, 0x0005);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
  // Far longer than the 1258 cycles an acknowledge would take, so a late one would be caught.
  sio_advance(5000);
  EXPECT_EQ(i_stat & kIrq7, 0u);
}

TEST_F(SioTest, CardByteShiftsThenAcknowledges170CyclesLater) {
  tmp_ = std::make_unique<vtest::TempDir>();
  memcard_init(tmp_->path().c_str());
  select();
  // Counts completed bytes. Tests compare it with an earlier reading instead of a fixed number.
  const uint32_t seq = sio_get_seq();
  sio_write(kData, 0x81);
  EXPECT_EQ(sio_peek_stat() & 0x0005, 0);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1088u);
  sio_write(kData, 'R');   // waits behind the shift
  sio_write(kData, 0x00);  // no room: dropped
  sio_advance(1087);
  EXPECT_EQ(sio_peek_rx_data(), 0xFF);  // still the value after init
  EXPECT_EQ(sio_get_seq(), seq);
  sio_advance(2);  // the shift completes; the buffered byte starts its own
  EXPECT_EQ(sio_get_seq(), seq + 1);
  EXPECT_EQ(sio_peek_stat() & kStatAckBit, 0);
  // The shift ended at cycle 1088, so the acknowledge is due at 1258. The clock stands at 1089 +
  // 168 = 1257 after this step and at 1259 after the next.
  sio_advance(168);
  EXPECT_EQ(i_stat & kIrq7, 0u);
  sio_advance(2);
  EXPECT_EQ(i_stat & kIrq7, kIrq7);
  EXPECT_EQ(sio_read(kData), 0xFFu);
  // The buffered 'R' completes 1088 cycles after the first shift ended.
  sio_advance(2 * 1088 - (1087 + 2 + 168 + 2) - 1);
  // The clock is at 2175, one cycle before the second shift ends at 2 * 1088 = 2176. The step
  // below moves it to 2177.
  EXPECT_EQ(sio_get_seq(), seq + 1);
  sio_advance(2);
  EXPECT_EQ(sio_get_seq(), seq + 2);
  EXPECT_EQ(sio_read(kData), 0x08u);  // the fresh card's FLAG byte
}

TEST_F(SioTest, AcknowledgeBitStaysForExactlyTwoStatusReads) {
  sio_set_pad_connected(0, 1);
  select();
  sio_write(kData, 0x01);
  sio_advance(1300);
  // Reading through the register is what counts here, so this test uses sio_read where others
  // peek.
  EXPECT_TRUE(sio_read(kStat) & kStatAckBit);
  EXPECT_TRUE(sio_read(kStat) & kStatAckBit);
  EXPECT_FALSE(sio_read(kStat) & kStatAckBit);
}

TEST_F(SioTest, CardAcknowledgeWithInterruptDisabledRaisesNothing) {
  tmp_ = std::make_unique<vtest::TempDir>();
  memcard_init(tmp_->path().c_str());
  // Selects without the interrupt enable bit. The acknowledge must still show in the status, but
  // neither the interrupt flag nor i_stat may change.
  select(0);
  sio_write(kData, 0x81);
  sio_advance(1089);
  sio_advance(171);
  EXPECT_TRUE(sio_peek_stat() & kStatAckBit);
  EXPECT_FALSE(sio_peek_stat() & kStatIrqBit);
  EXPECT_EQ(i_stat & kIrq7, 0u);
}

TEST_F(SioTest, ClearingTxEnableCancelsTheShift) {
  tmp_ = std::make_unique<vtest::TempDir>();
  memcard_init(tmp_->path().c_str());
  select();
  const uint32_t seq = sio_get_seq();
  sio_write(kData, 0x81);
  // The device stays selected and just the transmit enable goes away, so the lost byte is due to
  // that bit alone. The transmitter must be idle again at once.
  sio_write(kCtrl, kDtr | kAckIrq);
  EXPECT_EQ(sio_peek_stat() & 0x0005, 0x0005);
  sio_advance(5000);
  EXPECT_EQ(sio_get_seq(), seq);
  EXPECT_EQ(i_stat & kIrq7, 0u);
}

TEST_F(SioTest, BudgetEqualToTheShiftLeavesItForTheNextStep) {
  tmp_ = std::make_unique<vtest::TempDir>();
  memcard_init(tmp_->path().c_str());
  select();
  const uint32_t seq = sio_get_seq();
  sio_write(kData, 0x81);
  sio_advance(1088);
  EXPECT_EQ(sio_get_seq(), seq);
  // The clock is asked back one cycle later rather than at a later deadline.
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 1u);
  sio_advance(1);
  EXPECT_EQ(sio_get_seq(), seq + 1);
}

TEST_F(SioTest, DataWriteWithoutTxEnableIsDropped) {
  sio_set_pad_connected(0, 1);
  const uint32_t gated = sio_get_tx_gated();
  const uint32_t seq = sio_get_seq();
  sio_write(kCtrl, kDtr);
  sio_write(kData, 0x01);
  // The dropped byte shows up in its own counter and not among the completed ones.
  EXPECT_EQ(sio_get_tx_gated(), gated + 1);
  EXPECT_EQ(sio_get_seq(), seq);
}

// ---- Pads

struct PadCase {
  const char* name;
  int analog;
  int capable;
  int legacy;
  std::vector<std::vector<uint8_t>> transfers;  // each its own selection
  std::vector<Reply> last_replies;              // of the last transfer
};

// Joins the port fixture with a table row, so each case gets a fresh port from SetUp.
class PadTable : public SioTest, public ::testing::WithParamInterface<PadCase> {};

TEST_P(PadTable, Replies) {
  const PadCase& c = GetParam();
  sio_set_pad_connected(1, 1);
  // Four different stick values make the order visible: an analog reply carries 0x33, 0x44, 0x11,
  // 0x22, so the last two arguments are sent first.
  sio_set_pad_analog(1, c.analog, 0x11, 0x22, 0x33, 0x44);
  sio_set_pad_config_capable(1, c.capable);
  sio_set_legacy_cfg(c.legacy);
  // The button word is sent low byte first, so 0xBEEF arrives as 0xEF, 0xBE.
  sio_set_pad_state_slot(1, 0xBEEF);
  std::vector<Reply> got;
  for (const auto& t : c.transfers) {
    select(kAckIrq | kSlot1);
    // Each transfer replaces the result of the one before. Earlier transfers only bring the pad
    // into the state under test.
    got = pad_seq(t);
    // Dropping the selection makes the next 0x01 start a new transfer. Modes such as configuration
    // mode must survive this.
    deselect();
  }
  EXPECT_EQ(got, c.last_replies);
}

const std::vector<uint8_t> kRead = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
// The fourth byte decides: 1 enters configuration mode and 0 leaves it. Five bytes are enough here
// because the pad still answers with its short digital reply, while leaving takes nine.
const std::vector<uint8_t> kEnterConfig = {0x01, 0x43, 0x00, 0x01, 0x00};
const std::vector<uint8_t> kLeaveConfig = {0x01, 0x43, 0x00, 0x00, 0x00, 0, 0, 0, 0};

// The second reply byte names the mode, and its low digit gives the number of byte pairs after
// 0x5A: 0x41 is followed by 2 bytes, 0x73 and 0xF3 by 6. Whole replies are therefore 5 or 9 bytes
// long. In a refused command, the command byte itself gets 0xFF without an acknowledge.
INSTANTIATE_TEST_SUITE_P(
    Sio, PadTable,
    ::testing::Values(
        PadCase{"Digital", 0, 1, 0, {{0x01, 0x42, 0, 0, 0}}, acked({0xFF, 0x41, 0x5A, 0xEF, 0xBE})},
        PadCase{"Analog", 1, 1, 0, {{0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}},
                acked({0xFF, 0x73, 0x5A, 0xEF, 0xBE, 0x33, 0x44, 0x11, 0x22})},
        PadCase{"ByteAfterTheReplyIsRefused", 0, 1, 0, {{0x01, 0x42, 0, 0, 0, 0}},
                {{0xFF, true}, {0x41, true}, {0x5A, true}, {0xEF, true}, {0xBE, false}, {0xFF, false}}},
        PadCase{"EnterConfigFromDigital", 0, 1, 0, {kEnterConfig}, acked({0xFF, 0x41, 0x5A, 0xEF, 0xBE})},
        PadCase{"ReadInConfigMode", 0, 1, 0, {kEnterConfig, kRead},
                acked({0xFF, 0xF3, 0x5A, 0xEF, 0xBE, 0x33, 0x44, 0x11, 0x22})},
        PadCase{"LeaveConfigMode", 0, 1, 0, {kEnterConfig, kLeaveConfig, {0x01, 0x42, 0, 0, 0}},
                acked({0xFF, 0x41, 0x5A, 0xEF, 0xBE})},
        PadCase{"StatusAnalog", 1, 1, 0, {kEnterConfig, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}},
                acked({0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00})},
        PadCase{"StatusDigital", 0, 1, 0, {kEnterConfig, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}},
                acked({0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00})},
        PadCase{"Query46", 0, 1, 0, {kEnterConfig, {0x01, 0x46, 0, 0, 0, 0, 0, 0, 0}},
                acked({0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A})},
        PadCase{"Query47", 0, 1, 0, {kEnterConfig, {0x01, 0x47, 0, 0, 0, 0, 0, 0, 0}},
                acked({0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00})},
        PadCase{"Query4C", 0, 1, 0, {kEnterConfig, {0x01, 0x4C, 0, 0, 0, 0, 0, 0, 0}},
                acked({0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00})},
        PadCase{"QueryOutsideConfigRefused", 0, 1, 0, {{0x01, 0x45}}, {{0xFF, true}, {0xFF, false}}},
        PadCase{"UnusedCommandRefused", 0, 1, 0, {kEnterConfig, {0x01, 0x48}}, {{0xFF, true}, {0xFF, false}}},
        PadCase{"SetModeAnalogThenRead", 0, 1, 0,
                {kEnterConfig, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}, kLeaveConfig, kRead},
                acked({0xFF, 0x73, 0x5A, 0xEF, 0xBE, 0x33, 0x44, 0x11, 0x22})},
        PadCase{"DigitalOnlyPadRefusesConfig", 0, 0, 0, {{0x01, 0x43, 0x00}},
                {{0xFF, true}, {0xFF, false}, {0xFF, false}}},
        PadCase{"LegacyConfigAnswersButKeepsMode", 0, 1, 1, {kEnterConfig, {0x01, 0x42, 0, 0, 0}},
                acked({0xFF, 0x41, 0x5A, 0xEF, 0xBE})},
        PadCase{"LegacyConfigReply", 0, 1, 1, {{0x01, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0}},
                acked({0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0})},
        PadCase{"LegacyRefusesSetMode", 1, 1, 1, {{0x01, 0x44}}, {{0xFF, true}, {0xFF, false}}},
        PadCase{"LegacyStatusInAnyMode", 1, 1, 1, {{0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}},
                acked({0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SioTest, FirstByteNamingNoDeviceGets0xFF) {
  sio_set_pad_connected(0, 1);
  select();
  // The card helper is used because a first byte that names no device is checked with the full
  // shift and acknowledge time allowed to pass.
  EXPECT_EQ(card(0x42), (Reply{0xFF, false}));
  EXPECT_EQ(i_stat & kIrq7, 0u);
}

TEST_F(SioTest, EmptySlotNeverAcknowledges) {
  select();
  // No pad was connected in this test, so each byte reads 0xFF and the missing acknowledge is the
  // guest's sign that the slot is empty.
  EXPECT_EQ(pad_seq({0x01, 0x42, 0x00}), (std::vector<Reply>{{0xFF, false}, {0xFF, false}, {0xFF, false}}));
  EXPECT_EQ(i_stat & kIrq7, 0u);
}

TEST_F(SioTest, ModeRequestWaitsForLockAndConfigMode) {
  sio_set_pad_connected(0, 1);
  // Analog and locked from configuration mode.
  for (const auto& t : {kEnterConfig, std::vector<uint8_t>{0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}, kLeaveConfig}) {
    select();
    pad_seq(t);
    deselect();
  }
  EXPECT_EQ(sio_get_pad_analog(0), 1);
  // Asks for digital mode while the pad is locked in analog mode. The next read still shows 0x73.
  sio_request_pad_type(0, 0);
  select();
  EXPECT_EQ(pad_seq(kRead)[1].rx, 0x73);  // locked: the request waits
  deselect();
  // The last parameter is now 2 instead of 3, which keeps analog mode but removes the lock, so the
  // waiting request can take effect after configuration mode ends.
  for (const auto& t : {kEnterConfig, std::vector<uint8_t>{0x01, 0x44, 0x00, 0x01, 0x02, 0, 0, 0, 0}}) {
    select();
    pad_seq(t);
    deselect();
  }
  sio_request_pad_type(0, 0);  // the host asks again every frame
  select();
  pad_seq(kLeaveConfig);  // its first idle byte is still in configuration mode
  deselect();
  select();
  EXPECT_EQ(pad_seq({0x01, 0x42, 0, 0, 0})[1].rx, 0x41);
  deselect();
  // Asking for the mode the pad already has withdraws an earlier request.
  sio_request_pad_type(0, 1);
  sio_request_pad_type(0, 0);
  select();
  EXPECT_EQ(pad_seq({0x01, 0x42, 0, 0, 0})[1].rx, 0x41);
}

TEST_F(SioTest, SlotsOutsideRangeAreIgnored) {
  sio_set_pad_state_slot(2, 0x1234);
  sio_set_pad_connected(-1, 1);
  sio_set_pad_sticks(5, 1, 2, 3, 4);
  EXPECT_EQ(sio_get_pad_buttons_slot(2), -1);
  EXPECT_EQ(sio_get_pad_connected(-1), 0);
  uint8_t st[4];
  sio_get_pad_sticks(7, st);
  // For a slot that does not exist the sticks are reported as centred, so the caller's array is
  // filled and not left uninitialised.
  EXPECT_EQ(st[0], 0x80);
  // The call for slot -1 must not have connected a real pad.
  EXPECT_EQ(sio_get_pad_connected(0), 0);
}

// ---- Memory cards through the port

class SioCardTest : public SioTest {
 protected:
  void SetUp() override {
    // The base setup must run first because it removes all cards; the other way round it would
    // take away the two loaded here.
    SioTest::SetUp();
    const MemcardSlotConfig slots[2] = {{nullptr, 1}, {nullptr, 1}};
    memcard_init_slots(dir_.path().c_str(), slots);
  }
  std::vector<Reply> read_cmd(uint16_t sector) {
    const auto msb = static_cast<uint8_t>(sector >> 8), lsb = static_cast<uint8_t>(sector);
    // Ten bytes come before the data: address, command, two idle bytes, the sector number high
    // byte first, and four more idle bytes. With 128 data bytes, the checksum and the end status,
    // the command has 140 bytes, and data byte i is reply 10 + i.
    std::vector<uint8_t> tx = {0x81, 'R', 0, 0, msb, lsb, 0, 0, 0, 0};
    tx.insert(tx.end(), 128 + 2, 0);
    return card_seq(tx);
  }
  // Sends 6 bytes of header, 128 of data, the checksum and 3 idle bytes, 138 in all. The final
  // status is the last reply. A checksum_delta other than 0 spoils the checksum on purpose.
  std::vector<Reply> write_cmd(uint16_t sector, const uint8_t* data, int checksum_delta = 0) {
    const auto msb = static_cast<uint8_t>(sector >> 8), lsb = static_cast<uint8_t>(sector);
    std::vector<uint8_t> tx = {0x81, 'W', 0, 0, msb, lsb};
    // The checksum covers both sector bytes as well as the data, so a damaged sector number is
    // noticed too.
    uint8_t c = msb ^ lsb;
    for (int i = 0; i < 128; ++i) tx.push_back(data[i]), c ^= data[i];
    tx.push_back(static_cast<uint8_t>(c + checksum_delta));
    tx.insert(tx.end(), {0, 0, 0});
    return card_seq(tx);
  }
  // What is on disk once the writer thread has caught up.
  std::string card_file(int n) {
    memcard_flush_all();
    return vtest::read_file(dir_.path() / ("card" + std::to_string(n) + ".mcd"));
  }

  vtest::TempDir dir_;
};

TEST_F(SioCardTest, ReadFrameZeroOfAFreshCard) {
  select();
  const auto r = read_cmd(0);
  ASSERT_EQ(r.size(), 140u);
  const std::vector<Reply> head = {{0xFF, true}, {0x08, true}, {0x5A, true}, {0x5D, true}, {0x00, true},
                                   {0x00, true}, {0x5C, true}, {0x5D, true}, {0x00, true}, {0x00, true}};
  EXPECT_EQ(std::vector<Reply>(r.begin(), r.begin() + 10), head);
  EXPECT_EQ(r[10].rx, 'M');
  EXPECT_EQ(r[11].rx, 'C');
  EXPECT_EQ(r[137].rx, 0x0E);
  // Frame 0 ends with the XOR of its own bytes, so it folds to 0, and both sector bytes are 0 as
  // well.
  EXPECT_EQ(r[138], (Reply{0x00, true}));   // checksum
  EXPECT_EQ(r[139], (Reply{0x47, false}));  // end status
  // The FLAG byte is 0 from now on, also in a later selection, but the
  // other slot still has its own.
  EXPECT_EQ(read_cmd(1)[1].rx, 0x00);
  deselect();
  select();
  EXPECT_EQ(read_cmd(1)[1].rx, 0x00);
  deselect();
  select(kAckIrq | kSlot1);
  EXPECT_EQ(read_cmd(1)[1].rx, 0x08);
}

TEST_F(SioCardTest, ReadPastTheLastSector) {
  select();
  // 0x400 is 1024, one past the last sector. The read still runs to its full length, and its end
  // status tells of the error.
  const auto r = read_cmd(0x400);
  for (int i = 10; i < 138; ++i) ASSERT_EQ(r[static_cast<size_t>(i)].rx, 0xFF);
  // The 128 bytes of 0xFF cancel out because their number is even, which leaves 0x04 ^ 0x00 from
  // the sector number.
  EXPECT_EQ(r[138].rx, 0x04);
  EXPECT_EQ(r[139], (Reply{0xFF, false}));
}

TEST_F(SioCardTest, WritesCheckedBySumAndSector) {
  uint8_t frame[128];
  // Gives 128 different values, so a frame stored shifted by some bytes would not compare equal.
  for (int i = 0; i < 128; ++i) frame[i] = static_cast<uint8_t>(i * 3 + 1);
  const std::string before = card_file(2);
  select(kAckIrq | kSlot1);
  auto r = write_cmd(0x0123, frame, 1);
  EXPECT_EQ(r.back(), (Reply{'N', false}));
  EXPECT_EQ(card_file(2), before);
  // The checksum is right this time, so the refusal comes from the sector number. The guest can
  // tell the two apart: 'N' for a bad sum, 0xFF for a bad sector.
  r = write_cmd(0x0400, frame);
  EXPECT_EQ(r.back(), (Reply{0xFF, false}));
  EXPECT_EQ(card_file(2), before);
  r = write_cmd(0x0123, frame);
  // An echo arrives one byte late: reply 5, sent while the low byte goes out, carries the high
  // byte.
  EXPECT_EQ(r[5], (Reply{0x01, true}));  // the MSB echoed
  EXPECT_EQ(r[6], (Reply{0x23, true}));  // then the LSB
  EXPECT_EQ(r.back(), (Reply{'G', false}));
  const std::string after = card_file(2);
  ASSERT_EQ(after.size(), 131072u);
  EXPECT_EQ(std::memcmp(after.data() + 0x123 * 128, frame, 128), 0);
  // Card 1 is compared with the old content of card 2, which works because both were formatted
  // alike.
  EXPECT_EQ(card_file(1).substr(0x123 * 128, 128), before.substr(0x123 * 128, 128));  // card 1 untouched
  // And it reads back.
  const auto back = read_cmd(0x0123);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(back[static_cast<size_t>(10 + i)].rx, frame[i]);
}

TEST_F(SioCardTest, FailedFileWriteIsReportedToTheGuest) {
  uint8_t frame[128] = {1, 2, 3};
  select();
  EXPECT_EQ(write_cmd(5, frame).back().rx, 'G');
  // Makes sure sector 5 is on disk before the folder goes, so the failure that follows belongs to
  // sector 6.
  ASSERT_EQ(memcard_sync(0), 0);
  std::filesystem::remove_all(dir_.path());
  testing::internal::CaptureStderr();
  // The write in flight when the disk fails is taken as good; it fails on
  // the writer thread, and from then on every frame waits for its own write.
  EXPECT_EQ(write_cmd(6, frame).back().rx, 'G');
  EXPECT_EQ(memcard_sync(0), -1);
  EXPECT_EQ(write_cmd(7, frame).back(), (Reply{0xFF, false}));
  EXPECT_EQ(write_cmd(7, frame).back(), (Reply{0xFF, false}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("memory card 1"), std::string::npos);
  // Three frames met the missing folder, but the failure is reported in one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  std::filesystem::create_directories(dir_.path());
  EXPECT_EQ(write_cmd(7, frame).back().rx, 'G');
  EXPECT_EQ(write_cmd(8, frame).back().rx, 'G');
  EXPECT_EQ(card_file(1).substr(6 * 128, 3), "\x01\x02\x03");  // the frame in flight was written again
}

TEST_F(SioCardTest, Identify) {
  select();
  EXPECT_EQ(card_seq({0x81, 'S', 0, 0, 0, 0, 0, 0}), acked({0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  // The end of the command closes the protocol by itself, without waiting for the guest to
  // deselect.
  EXPECT_EQ(sio_card_protocol_active(), 0);
}

TEST_F(SioCardTest, AbsentCardDoesNotAcknowledge) {
  const MemcardSlotConfig slots[2] = {{nullptr, 1}, {nullptr, 0}};
  // Loads the slots again with the second one switched off, since the fixture's setup enabled
  // both.
  memcard_init_slots(dir_.path().c_str(), slots);
  select(kAckIrq | kSlot1);
  EXPECT_EQ(card_seq({0x81, 'R'}), (std::vector<Reply>{{0xFF, false}, {0xFF, false}}));
  EXPECT_EQ(i_stat & kIrq7, 0u);
}

TEST_F(SioCardTest, BadCommandEndsTheTransaction) {
  select();
  EXPECT_EQ(card_seq({0x81, 'X'}), (std::vector<Reply>{{0xFF, true}, {0xFF, false}}));
  const CardTransaction* ring = nullptr;
  uint32_t idx = 0;
  const uint32_t n = sio_get_card_txns(&ring, &idx, nullptr);
  ASSERT_GT(n, 0u);
  // idx is where the next record will go, so the newest is one before it. Adding the ring size
  // first keeps the unsigned value from wrapping: with idx 0 the result is the last entry.
  EXPECT_EQ(ring[(idx + kSioTxnRingSize - 1) % kSioTxnRingSize].end_reason, 5);
}

TEST_F(SioCardTest, DeselectMidReadAbortsAndKeepsFlag) {
  select();
  card_seq({0x81, 'R', 0, 0, 0, 0});
  EXPECT_EQ(sio_card_protocol_active(), 1);
  const uint32_t before = sio_get_card_txns(nullptr, nullptr, nullptr);
  deselect();
  EXPECT_EQ(sio_card_protocol_active(), 0);
  const CardTransaction* ring = nullptr;
  uint32_t idx = 0;
  ASSERT_EQ(sio_get_card_txns(&ring, &idx, nullptr), before + 1);
  const CardTransaction& t = ring[(idx + kSioTxnRingSize - 1) % kSioTxnRingSize];
  EXPECT_EQ(t.end_reason, 6);
  EXPECT_EQ(t.terminal_state, 6);
  EXPECT_EQ(t.command, 'R');
  select();
  EXPECT_EQ(card_seq({0x81, 'R'})[1].rx, 0x00);  // the FLAG byte was kept
}

TEST_F(SioCardTest, ResetAbortsTheTransaction) {
  select();
  card_seq({0x81, 'R', 0, 0});
  const uint32_t aborts = sio_get_mc_abort_count();
  // Writes the reset bit alone, so the selection ends with it. Afterwards the status shows an idle
  // transmitter and the control register reads 0.
  sio_write(kCtrl, kReset);
  EXPECT_EQ(sio_get_mc_abort_count(), aborts + 1);
  EXPECT_EQ(sio_card_protocol_active(), 0);
  EXPECT_EQ(sio_peek_stat(), 0x0005);
  EXPECT_EQ(sio_peek_ctrl(), 0);
}

// ---- Snapshot section

TEST_F(SioCardTest, SnapshotRoundTripsMidTransfer) {
  sio_set_pad_connected(0, 1);
  select();
  card_seq({0x81, 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0});  // into the data bytes
  sio_write(kData, 0x00);                             // one byte still shifting
  ASSERT_EQ(sio_snapshot_bytes(), 549);
  std::vector<uint8_t> a(549), b(549);
  sio_snapshot_write(a.data());
  // Run the transfer on: the rest of the frame differs from the snapshot.
  sio_advance(1089);
  const auto rx_then = static_cast<uint8_t>(sio_read(kData));
  card_seq({0, 0, 0});
  ASSERT_EQ(sio_snapshot_read(a.data(), 549), 1);
  sio_snapshot_write(b.data());
  // Restoring and saving again must give the same bytes, which shows that the extra bytes sent in
  // between left nothing behind.
  EXPECT_EQ(a, b);
  // The byte that was shifting when the snapshot was taken starts again with its remaining time,
  // so the same step completes it.
  sio_advance(1089);
  EXPECT_EQ(sio_read(kData), rx_then);  // the same byte arrives again
}

TEST_F(SioTest, SnapshotOfAnotherSizeOrWithBadIndexesIsRefused) {
  sio_set_pad_connected(0, 1);
  select();
  pad_seq({0x01, 0x42});
  // One byte longer than a snapshot, so the call with size 550 has that much memory behind it.
  std::vector<uint8_t> good(550);
  sio_snapshot_write(good.data());
  std::vector<uint8_t> now(549);
  EXPECT_EQ(sio_snapshot_read(good.data(), 548), 0);
  EXPECT_EQ(sio_snapshot_read(good.data(), 550), 0);
  EXPECT_EQ(sio_snapshot_read(nullptr, 549), 0);
  struct Bad {
    int offset;
    uint8_t value;
  };
  // Each row damages one byte of a good snapshot with a value out of its range. The record of slot
  // 1 lies 148 bytes after that of slot 0, so its data index is at 183 + 148 + 140 = 471.
  const Bad cases[] = {
      {17, 2},     // selected slot
      {40, 0xFF},  // card slot -1
      {29, 9},     // pad reply length
      {30, 9},     // pad reply index
      {13, 3},     // pad state
      {34, 2},     // mode request
      {36, 23},    // card state
      {177, 129},  // card data index
      {183, 0x80}, // slot 0 record state
      {183 + 148 + 140, 200},  // slot 1 record data index
      {479, 3},    // active device
  };
  for (const Bad& c : cases) {
    std::vector<uint8_t> bad(good.begin(), good.begin() + 549);
    bad[static_cast<size_t>(c.offset)] = c.value;
    EXPECT_EQ(sio_snapshot_read(bad.data(), 549), 0) << "offset " << c.offset;
    // A refused snapshot must change nothing: the state is saved again and compared with the good
    // one, so fields loaded before the bad one was found would show.
    sio_snapshot_write(now.data());
    EXPECT_TRUE(std::equal(now.begin(), now.end(), good.begin())) << "offset " << c.offset;
  }
}

TEST_F(SioTest, RestoredAccessCountdownFiresOnTheThirdAccess) {
  std::vector<uint8_t> snap(549);
  sio_snapshot_write(snap.data());
  snap[529] = 1;  // armed
  snap[533] = 3;  // register accesses left
  ASSERT_EQ(sio_snapshot_read(snap.data(), 549), 1);
  // In this restored form the countdown runs on register accesses, not cycles, and reports the
  // accesses left.
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 3u);
  sio_read(kCtrl);
  sio_write(0x1F801048, 0);
  EXPECT_EQ(i_stat & kIrq7, 0u);
  // The control read and the mode write were the first two accesses. The tick counts as the third
  // even with 0 cycles, and the interrupt fires.
  sio_tick(0);
  EXPECT_EQ(i_stat & kIrq7, kIrq7);
  // 0x0285 is the interrupt flag 0x0200, the acknowledge flag 0x0080 and the two transmitter bits
  // 0x0005.
  EXPECT_EQ(sio_peek_stat() & 0x0285, 0x0285);
  EXPECT_EQ(sio_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(SioTest, ArmAuditCountsPadBytes) {
  uint32_t before[21], after[21];
  sio_get_card_arm_audit(before);
  sio_set_pad_connected(0, 1);
  select();
  pad_seq({0x01, 0x42, 0, 0, 0});
  sio_get_card_arm_audit(after);
  // Differences are used because the counters may already hold earlier bytes. The five bytes
  // written split into four armed and one without an acknowledge.
  EXPECT_EQ(after[7] - before[7], 5u);  // pad: writes
  EXPECT_EQ(after[8] - before[8], 4u);  // armed
  EXPECT_EQ(after[9] - before[9], 1u);  // no acknowledge: the last byte
}

// The watchdog's ring holds the port's events in the order they happened: a
// card byte (shift, reply, acknowledge), a pad byte (exchanged at once,
// acknowledged later), a status poll that repeats one value, and a reset.
TEST_F(SioTest, StarvationRingListsThePortEventsInOrder) {
  tmp_ = std::make_unique<vtest::TempDir>();
  memcard_init(tmp_->path().c_str());
  sio_set_pad_connected(0, 1);
  // Clears the ring after the setup, so the list begins with the mode write below.
  starvation_ring_reset();
  sio_write(0x1F801048, 0x000D);
  select();
  card(0x81);
  deselect();
  select();
  pad(0x01);
  for (int i = 0; i < 3; ++i) sio_read(kStat);
  sio_write(kCtrl, kReset);

  const std::string path = (tmp_->path() / "starvation.jsonl").string();
  ASSERT_EQ(starvation_ring_dump(path.c_str()), 1);
  starvation_ring_reset();
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> kinds, tx, dev;
  // Returns the text of one member of the current line, without quotes, or an empty string when
  // the line lacks it. From "tx":"0x81" it takes 0x81. It captures line by reference, so it
  // follows the reading loop.
  auto member = [&](const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::string();
    size_t from = at + key.size();
    if (line[from] == '"') ++from;
    return line.substr(from, line.find_first_of("\",}", from) - from);
  };
  ASSERT_TRUE(std::getline(in, line));  // the meta line
  EXPECT_EQ(line.rfind("{\"meta\":", 0), 0u);
  while (std::getline(in, line)) {
    // All three lists grow by one for each record, so an index in one names the same event in the
    // others.
    kinds.push_back(member("kind"));
    tx.push_back(member("tx"));
    dev.push_back(member("dev"));
  }
  const std::vector<std::string> expected = {
      "MODE_WRITE",
      "CTRL_WRITE", "SELECT_ASSERT",                                         // select
      "TX_WRITE", "SHIFT_START", "SHIFT_DONE", "RX_READ", "ACK_FIRE",        // the card byte
      "CTRL_WRITE",                                                          // its acknowledge
      "CTRL_WRITE", "SELECT_DEASSERT", "CTRL_WRITE", "SELECT_ASSERT",        // deselect, select
      "TX_WRITE", "RX_READ", "ACK_FIRE", "CTRL_WRITE",                       // the pad byte
      "STAT_READ",                                                           // one value, one record
      "CTRL_WRITE", "RESET", "SELECT_DEASSERT",                              // the reset
  };
  // Stops the test on a difference, because the checks below pick records by position: 3 to 7
  // belong to the card byte and 13 to 15 to the pad byte.
  ASSERT_EQ(kinds, expected);
  EXPECT_EQ(tx[3], "0x81");
  EXPECT_EQ(tx[4], "0x81");
  EXPECT_EQ(dev[5], "0") << "the shift ends before the byte reaches a device";
  EXPECT_EQ(dev[7], "2") << "the card's acknowledge";
  EXPECT_EQ(tx[13], "0x01");
  EXPECT_EQ(dev[15], "1") << "the pad's acknowledge";
}

}  // namespace
