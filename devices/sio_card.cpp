// The memory-card protocol: select 0x81, then read ('R'), write ('W') or
// identify ('S') one 128-byte frame. Each slot keeps its own FLAG byte (0x08
// until its first command after power-on) and a parked copy of an unfinished
// transaction while the pad borrows the port. Every transaction is recorded
// for the debug view.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "debug/card_read_summary.h"
#include "debug/debug_server.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/sio_internal.h"

// Answers the card side of the port one byte at a time: mc_select and mc_first_other_byte hand a
// byte to mc_process_byte, and step picks the reply from the state number in s_mc.live. Only that
// live copy advances; mc_park saves it to its slot and load_slot fetches a slot's copy back.
// States 0 to 3 are common to the commands, 4 and 5 take the sector number, 6 to 12 finish a read,
// 13 to 18 a write and 19 to 22 an identify. Alongside, txn_open and txn_close keep a record of
// each exchange, which never influences a reply.
McState s_mc = {
    {0, 0, 0, 0, 0, {}, 0, 0, kCardFlagFresh},
    0,
    {{0, 0, 0, 0, 0, {}, 0, 0, kCardFlagFresh}, {0, 0, 0, 0, 0, {}, 0, 0, kCardFlagFresh}},
};

namespace {

constexpr uint8_t kCmdRead = 'R';
constexpr uint8_t kCmdWrite = 'W';
constexpr uint8_t kCmdIdentify = 'S';
constexpr uint8_t kStatusGood = 'G';
constexpr uint8_t kStatusBadChecksum = 'N';
// Also the end status when the card file could not be written.
constexpr uint8_t kStatusBadSector = 0xFF;

enum CardTxnEnd : uint8_t {
  kTxnOpen = 0,
  kTxnSuccess = 1,
  kTxnAbortReselect = 2,
  kTxnAbortReset = 3,
  kTxnAbortSlot = 4,
  kTxnAbortBadCmd = 5,
  kTxnAbortOther = 6,
};

// probe counts fresh selects, ack the selects that found a card, cmd the command bytes including
// unknown ones. read counts started reads and read_done those that reached their last byte.
struct McCounters {
  uint32_t probe, ack, cmd, read, read_done, last_caller;
  uint32_t abort_count, abort_state;
  uint16_t abort_ctrl;
  uint32_t max_state;
};

McCounters s_count;
CardTransaction s_txn_cur;
int s_txn_open;
// With the usual alignment an entry takes 544 bytes, so the 65536 entries occupy 34 MiB of static
// storage.
CardTransaction s_txn_ring[kSioTxnRingSize];
uint32_t s_txn_seq, s_txn_idx;

McSlotState& live() { return s_mc.live; }

// XOR of both sector bytes and the frame. Sector 0x0102 with an all-zero frame gives 0x01 ^ 0x02 =
// 0x03.
uint8_t checksum_of(const McSlotState& m) {
  uint8_t c = static_cast<uint8_t>(m.sector_msb ^ m.sector_lsb);
  for (uint8_t b : m.data) c ^= b;
  return c;
}

// mc_select calls this for every byte, so an open record must be left as it is.
void txn_open() {
  if (s_txn_open) return;
  s_txn_cur = {};
  s_txn_cur.txn_seq = s_txn_seq;
  s_txn_cur.start_byte_seq = sio_trace_seq_now();
  s_txn_cur.start_func = g_debug_current_func_addr;
  s_txn_cur.slot = static_cast<uint8_t>(s_mc.slot);
  s_txn_cur.sector = 0xFFFF;
  s_txn_open = 1;
}

void txn_close(CardTxnEnd reason, int32_t terminal_state) {
  if (!s_txn_open) return;
  s_txn_cur.end_reason = reason;
  s_txn_cur.terminal_state = static_cast<uint8_t>(terminal_state);
  s_txn_cur.end_func = g_debug_current_func_addr;
  s_txn_ring[s_txn_idx] = s_txn_cur;
  s_txn_idx = (s_txn_idx + 1) % kSioTxnRingSize;
  // Sequence and index advance together from zero, so record n lies at n % 65536; number 65537 is
  // in entry 1.
  ++s_txn_seq;
  s_txn_open = 0;
}

// Called for a reselect and a reset only, so the count leaves out transactions that end in another
// way.
void note_abort(int32_t state, uint16_t ctrl) {
  s_count.abort_state = static_cast<uint32_t>(state);
  ++s_count.abort_count;
  s_count.abort_ctrl = ctrl;
}

// Overwrites the whole live state, FLAG byte included; progress that was not parked before is
// lost.
void load_slot(int slot) {
  const McSlotState& s = s_mc.slots[slot & 1];
  live() = s;
}

// A frame write reaches the card file at once; the guest learns whether it
// did through the end status.
uint8_t judge_write(uint8_t sent_checksum) {
  McSlotState& m = live();
  if (m.sector > kCardLastSector) return kStatusBadSector;
  if (sent_checksum != checksum_of(m)) return kStatusBadChecksum;
  if (memcard_write_sector(s_mc.slot, m.sector, m.data) != 0) return kStatusBadSector;
  // A card whose file could not be rewritten reports the write as failed, so
  // the game does not take an unsaved frame for a saved one.
  return memcard_flush(s_mc.slot) == 0 ? kStatusGood : kStatusBadSector;
}

void step(uint8_t b) {
  McSlotState& m = live();
  switch (m.state) {
    case 0: {
      // The select byte's value is not looked at here. The slot is fixed now, and the later card
      // accesses use s_mc.slot rather than the current selection.
      s_mc.slot = s_sio.selected_slot & 1;
      const bool present = memcard_is_present(s_mc.slot) != 0;
      if (present) ++s_count.ack;
      m.state = present ? 1 : 0;
      sio_reply(0xFF, present);
      return;
    }
    case 1:
      ++s_count.cmd;
      m.cmd = b;
      if (b == kCmdRead || b == kCmdWrite || b == kCmdIdentify) {
        if (b == kCmdRead) ++s_count.read;
        // The reply must go out before the flag is cleared: the first command after power-on sees
        // 0x08, the next one 0x00.
        sio_reply(m.flag, true);
        m.flag = 0;
        m.state = 2;
      } else {
        sio_reply(0xFF, false);
        m.state = 0;
      }
      return;
    case 2: sio_reply(0x5A, true), m.state = 3; return;
    case 3: sio_reply(0x5D, true), m.state = m.cmd == kCmdIdentify ? 19 : 4; return;
    case 4:
      m.sector_msb = b;
      sio_reply(0x00, true);
      m.state = 5;
      return;
    case 5:
      m.sector_lsb = b;
      // Bytes 0x01 and 0x02 give sector 258.
      m.sector = static_cast<uint16_t>(m.sector_msb * 256 + m.sector_lsb);
      m.data_idx = 0;
      if (m.cmd == kCmdRead) {
        // A sector past the card reads as 0xFF and ends with the bad-sector status.
        if (m.sector <= kCardLastSector) {
          // The whole frame is fetched here, so states 6 to 11 only play back what the live state
          // holds, even after a pause for the pad.
          memcard_read_sector(s_mc.slot, m.sector, m.data);
        } else {
          std::memset(m.data, 0xFF, sizeof(m.data));
        }
        m.checksum = checksum_of(m);
        sio_reply(0x00, true);
        m.state = 6;
      } else {
        sio_reply(m.sector_msb, true);
        m.state = 13;
      }
      return;
    case 6: sio_reply(0x5C, true), m.state = 7; return;
    case 7: sio_reply(0x5D, true), m.state = 8; return;
    case 8: sio_reply(m.sector_msb, true), m.state = 9; return;
    case 9:
      m.data_idx = 0;
      sio_reply(m.sector_lsb, true);
      m.state = 10;
      return;
    case 10: {
      const uint8_t v = m.data_idx < kCardFrameBytes ? m.data[m.data_idx] : 0xFF;
      ++m.data_idx;
      sio_reply(v, true);
      // The 128th byte takes data_idx from 127 to 128 and moves on to the checksum.
      if (m.data_idx >= kCardFrameBytes) m.state = 11;
      return;
    }
    case 11: sio_reply(m.checksum, true), m.state = 12; return;
    case 12:
      ++s_count.read_done;
      card_read_summary_record(static_cast<uint8_t>(s_mc.slot), m.cmd, m.sector, m.checksum,
                               static_cast<uint8_t>(m.data_idx), m.data);
      sio_reply(m.sector > kCardLastSector ? kStatusBadSector : kStatusGood, false);
      m.state = 0;
      return;
    case 13:
      // The first data byte arrives while the sector's low byte is echoed, so state 14 runs only
      // 127 times.
      m.data[0] = b;
      m.data_idx = 1;
      sio_reply(m.sector_lsb, true);
      m.state = 14;
      return;
    case 14:
      if (m.data_idx < kCardFrameBytes) m.data[m.data_idx] = b;
      ++m.data_idx;
      sio_reply(0x00, true);
      if (m.data_idx >= kCardFrameBytes) m.state = 15;
      return;
    case 15:
      // The frame is stored at this byte, three bytes before the guest gets the status; a
      // transaction dropped in between has already changed the card.
      m.checksum = judge_write(b);
      sio_reply(0x00, true);
      m.state = 16;
      return;
    case 16: sio_reply(0x5C, true), m.state = 17; return;
    case 17: sio_reply(0x5D, true), m.state = 18; return;
    case 18:
      sio_reply(m.checksum, false);
      m.flag = 0;
      m.state = 0;
      return;
    case 19: sio_reply(0x04, true), m.state = 20; return;
    case 20: sio_reply(0x00, true), m.state = 21; return;
    case 21: sio_reply(0x00, true), m.state = 22; return;
    case 22: sio_reply(0x80, false), m.state = 0; return;
    default: sio_reply(0xFF, false), m.state = 0; return;
  }
}

// Leaves flag alone, since it must outlast a transaction. The old data may stay because a read or
// write refills the frame before using it.
void clear_parked(McSlotState& s) {
  s.state = 0;
  s.cmd = 0;
  s.sector = 0;
  s.sector_msb = 0;
  s.sector_lsb = 0;
  s.data_idx = 0;
  s.checksum = 0;
}

}  // namespace

void mc_process_byte(uint8_t b) {
  McSlotState& m = live();
  const int32_t before = m.state;
  // A negative state would become a huge unsigned number, so it counts as 0.
  s_count.max_state = std::max(s_count.max_state, static_cast<uint32_t>(std::max(before, 0)));
  const bool select_byte = before == 0;
  step(b);
  if (!s_txn_open) return;
  CardTransaction& t = s_txn_cur;
  // A full read takes 140 bytes and a full write 138. A longer record keeps its first 256 bytes
  // while the count goes on.
  if (t.bytes < 256) {
    t.tx[t.bytes] = b;
    t.rx[t.bytes] = s_sio.rx_data;
  }
  ++t.bytes;
  t.end_byte_seq = sio_trace_seq_now();
  if (t.command == 0 && m.cmd != 0) t.command = m.cmd;
  if (m.state > 5) t.sector = m.sector;
  if (select_byte && m.state == 1) ++t.acks;
  if (before != 0 && m.state == 0) {
    // These are the last states of read, write and identify. Success means that the exchange ran
    // to its end; a write answered with 'N' counts too.
    const bool success = before == 12 || before == 18 || before == 22;
    txn_close(success ? kTxnSuccess : before == 1 ? kTxnAbortBadCmd : kTxnAbortOther, before);
  }
}

void mc_select(uint8_t b, bool fresh) {
  if (fresh) {
    load_slot(s_sio.selected_slot);
    if (live().state != 0) {
      // The slot's previous transaction never finished: it is given up.
      note_abort(live().state, s_sio.ctrl);
      // Must come before txn_open below, which would otherwise go on filling the old record.
      txn_close(kTxnAbortReselect, live().state);
      live().state = 0;
    }
    ++s_count.probe;
    s_mc.slot = s_sio.selected_slot & 1;
    s_count.last_caller = g_debug_current_func_addr;
    s_sio.active_device = kDevCard;
  }
  txn_open();
  mc_process_byte(b);
}

// The record stays open, so a transaction resumed on the same slot continues in it. An idle live
// state is what lets the port serve the pad meanwhile.
void mc_park() {
  if (s_mc.slot == 0 || s_mc.slot == 1) s_mc.slots[s_mc.slot] = live();
  live().state = 0;
}

// Picks up a parked transaction without a new select byte: one parked in state 10 continues at its
// data_idx. This works only on the slot it began on; on the other slot the open record is closed.
void mc_first_other_byte(uint8_t b) {
  load_slot(s_sio.selected_slot);
  if (live().state == 0) {
    sio_reply_none();
    return;
  }
  if (s_sio.selected_slot == s_mc.slot) {
    s_sio.active_device = kDevCard;
    txn_open();
    mc_process_byte(b);
    return;
  }
  txn_close(kTxnAbortSlot, live().state);
  live().state = 0;
  sio_reply_none();
}

void mc_deselect(bool card_active) {
  if (card_active) {
    if (live().state != 0) txn_close(kTxnAbortOther, live().state);
    // The next fresh select reloads live from the slot, so without this copy a cleared FLAG byte
    // would return as 0x08.
    s_mc.slots[s_mc.slot & 1].flag = live().flag;
  }
  live().state = 0;
  clear_parked(s_mc.slots[0]);
  clear_parked(s_mc.slots[1]);
}

// Only the states return to idle; FLAG bytes, counters and finished records stay.
void mc_reset(uint16_t ctrl) {
  if (live().state != 0) {
    note_abort(live().state, ctrl);
    txn_close(kTxnAbortReset, live().state);
  }
  live().state = 0;
  s_mc.slots[0].state = 0;
  s_mc.slots[1].state = 0;
}

void mc_init() {
  live().state = 0;
  for (McSlotState& s : s_mc.slots) {
    s = {};
    s.flag = kCardFlagFresh;
  }
  live().flag = kCardFlagFresh;
  // Drops an open record without storing it; the finished ones remain.
  s_txn_open = 0;
}

// Leaves the protocol state alone, so a transaction under way continues and its next byte through
// mc_select opens a record that starts midway.
void mc_diagnostics_reset() {
  s_count = {};
  s_txn_cur = {};
  s_txn_open = 0;
  for (CardTransaction& t : s_txn_ring) t = {};
  s_txn_seq = 0;
  s_txn_idx = 0;
}

uint32_t mc_abort_count() { return s_count.abort_count; }

// The count covers closed records only. The newest is just before next_index, or in the last entry
// when next_index has wrapped to 0.
uint32_t sio_get_card_txns(const CardTransaction** ring, uint32_t* next_index, int* open) {
  if (ring != nullptr) *ring = s_txn_ring;
  if (next_index != nullptr) *next_index = s_txn_idx;
  if (open != nullptr) *open = s_txn_open;
  return s_txn_seq;
}

// Points at the record still being filled, so its contents change with later bytes.
const CardTransaction* sio_get_card_txn_live() { return s_txn_open ? &s_txn_cur : nullptr; }
uint32_t sio_get_mc_abort_count() { return s_count.abort_count; }
uint32_t sio_get_mc_read_done() { return s_count.read_done; }
uint32_t sio_get_mc_probe_count() { return s_count.probe; }
uint32_t sio_get_mc_ack_count() { return s_count.ack; }
uint32_t sio_get_mc_cmd_count() { return s_count.cmd; }
uint32_t sio_get_mc_read_count() { return s_count.read; }
uint32_t sio_get_mc_last_caller() { return s_count.last_caller; }
uint32_t sio_get_mc_abort_state() { return s_count.abort_state; }
uint16_t sio_get_mc_abort_ctrl() { return s_count.abort_ctrl; }
uint32_t sio_get_mc_max_state() { return s_count.max_state; }
