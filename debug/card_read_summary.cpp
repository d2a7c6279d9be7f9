// Memory-card read summary and data-write watch.
#include "debug/card_read_summary.h"

#include <cstring>

#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "debug/card_data_writes.h"
#include "debug/debug_server.h"

// Padding is part of these sizes: the read record's fields end at byte 52 and the write record's
// at 37, and 8-byte alignment rounds them to 56 and 40. A layout change that alters either size
// stops the build.
static_assert(sizeof(CardReadRecord) == 56);
static_assert(sizeof(CardDataWriteRecord) == 40);

namespace {

// Despite its name, `ring` does not wrap: it fills once, and `count` is both the number held and
// the next free row.
struct CardReadState {
  CardReadRecord ring[kCardReadSummarySize];
  uint32_t count;
  uint64_t seq;
};
CardReadState s_reads;

// `head` is the next row to write and `seq` the total recorded since the last reset; the armed_
// fields matter only while `armed` is set.
struct CardWriteState {
  CardDataWriteRecord ring[kCardDataWritesSize];
  uint32_t head;
  uint64_t seq;
  int armed;
  uint8_t armed_value;
  uint16_t armed_state;
  uint8_t armed_idx;
  uint8_t armed_slot;
};
CardWriteState s_writes;

}  // namespace

void card_read_summary_record(uint8_t slot, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data) {
  // A dropped read does not advance `seq` either, so a record's `seq` equals its index.
  if (s_reads.count >= kCardReadSummarySize) return;
  CardReadRecord& r = s_reads.ring[s_reads.count];
  r = CardReadRecord{};
  r.seq = s_reads.seq++;
  r.cyc = psx_get_cycle_count();
  r.current_func = g_debug_current_func_addr;
  r.last_store_pc = g_debug_last_store_pc;
  r.sector = sector;
  r.slot = slot;
  r.cmd = cmd;
  r.checksum = checksum;
  r.data_idx = data_idx;
  // Copies 16 bytes, so a non-null `data` must point to at least that many; with null the bytes
  // stay zero.
  if (data != nullptr) std::memcpy(r.data, data, sizeof r.data);
  ++s_reads.count;
}

uint32_t card_read_summary_get(const CardReadRecord** ring) {
  if (ring != nullptr) *ring = s_reads.ring;
  return s_reads.count;
}

void card_read_summary_reset() { s_reads = CardReadState{}; }

void card_read_summary_set_dest(uint32_t address) {
  // The check also keeps `count - 1` from wrapping when nothing is held.
  if (s_reads.count > 0) s_reads.ring[s_reads.count - 1].dest_ram = address;
}

void card_data_writes_arm(uint8_t value, uint16_t mc_state, uint8_t mc_idx, uint8_t slot) {
  s_writes.armed = 1;
  s_writes.armed_value = value;
  s_writes.armed_state = mc_state;
  s_writes.armed_idx = mc_idx;
  s_writes.armed_slot = slot;
  // The watch bit is updated before memory_inline_switches_changed is called, in the same order as
  // in disarm.
  g_debug_store_watch |= kStoreWatchCardData;
  memory_inline_switches_changed();
}

namespace {

void disarm() {
  s_writes.armed = 0;
  g_debug_store_watch &= ~kStoreWatchCardData;
  memory_inline_switches_changed();
}

}  // namespace

int card_data_writes_check(uint32_t address, uint32_t value, uint32_t width) {
  // Only the low byte is compared: with 0x34 armed, a store of 0x1234 matches and is recorded
  // whole. A store that does not match leaves the watch armed.
  if (s_writes.armed == 0 || (value & 0xFFu) != s_writes.armed_value) return 0;
  CardDataWriteRecord& r = s_writes.ring[s_writes.head];
  r.seq = s_writes.seq++;
  r.cyc = psx_get_cycle_count();
  r.addr = address;
  r.store_pc = g_debug_last_store_pc;
  r.func = g_debug_current_func_addr;
  r.value = value;
  r.mc_state = s_writes.armed_state;
  r.mc_idx = s_writes.armed_idx;
  r.width = static_cast<uint8_t>(width);
  r.slot = s_writes.armed_slot;
  s_writes.head = (s_writes.head + 1) % kCardDataWritesSize;
  disarm();
  return 1;
}

uint32_t card_data_writes_get(const CardDataWriteRecord** ring, uint64_t* total, uint32_t* head) {
  if (ring != nullptr) *ring = s_writes.ring;
  if (total != nullptr) *total = s_writes.seq;
  if (head != nullptr) *head = s_writes.head;
  // Until 4,096 records exist the oldest is at index 0; from then on it is at `head`, the next to
  // be overwritten.
  return s_writes.seq < kCardDataWritesSize ? static_cast<uint32_t>(s_writes.seq) : kCardDataWritesSize;
}

void card_data_writes_reset() {
  s_writes = CardWriteState{};
  // Clearing the struct does not touch the global watch bit, so disarm has to drop it.
  disarm();
}
