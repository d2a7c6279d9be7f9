// Serial-port commands: the port's registers and protocol counters, its byte
// trace and interrupt ring, the timing model, and the control-register ring
// of the server. Replies of the rings come in pieces, one entry a line.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_devices.h"
#include "devices/sio.h"

namespace {

// Answers the serial-port commands by reading the port's state through its getters and writing it
// as JSON into the reply of the running command. The byte trace and the interrupt ring belong to
// the port and are borrowed through pointers while a handler runs; the control-register ring is
// kept here in s_sio_cmd. Rings are read by sequence: a handler works out the range of numbers it
// wants, maps each to a slot, and skips a slot whose stored number differs. The plain listings
// take the newest entries, the window commands those around a given number.
struct SioCmdState {
  SioCtrlRegRecord* ctrl_ring;  // mapped at the first record
  // Number the next record gets, and the count since the last clear; modulo the ring size it gives
  // the slot.
  uint64_t ctrl_seq;
};
SioCmdState s_sio_cmd;

// A required argument is missing when absent or negative.
bool required(const char* line, const char* key, int* out) {
  *out = json_get_int(line, key, -1);
  // Zero is a valid value, so only a negative one stands for missing.
  return *out >= 0;
}

// Whether `value` lies in the window [centre - before, centre + after] with
// the lower end floored at 0 and a negative `after` ending at the centre.
bool in_byte_window(uint32_t value, int centre, int before, int after) {
  // The sums are 64-bit, so a centre near the top of the int range cannot overflow. Centre 5,
  // before 8 and after 16 accept 0 to 21; a negative before counts as 0.
  const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(centre) - std::max(before, 0));
  const int64_t hi = after < 0 ? centre : static_cast<int64_t>(centre) + after;
  return value >= lo && value <= hi;
}

// Writes the entry without a separator: the callers send a comma line ahead of each entry but the
// first.
void send_trace_entry(const SioTraceEntry& e) {
  debug_server_send_fmt(
      "{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%u,\"mc_post\":%u,\"dev_pre\":%u,\"dev_post\":%u,"
      "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%u,\"irq_cd\":%u,\"in_exc\":%u,\"ctr\":%u,\"sr\":\"0x%08X\","
      "\"slot0\":%u,\"slot1\":%u}",
      e.seq, e.tx, e.rx, e.card_state_before, e.card_state_after, e.device_before, e.device_after, e.ctrl, e.guest_func,
      e.abort, e.countdown, e.in_exception, e.guest_byte, e.sr, e.slot_state[0], e.slot_state[1]);
}

// Names for the reply. The src filter of the interrupt commands takes the same numbers, 1 for card
// and 2 for pad.
const char* irq_source_name(uint8_t source) {
  if (source == 1) return "card";
  if (source == 2) return "pad";
  return "unknown";
}

void send_irq_entry(const SioIrqEntry& e) {
  debug_server_send_fmt(
      "{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,\"active_device\":%u,"
      "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,\"i_stat_before\":\"0x%08X\","
      "\"i_stat_after\":\"0x%08X\"}",
      e.seq, irq_source_name(e.source), e.slot, e.delay, e.byte_seq, e.card_state, e.active_device, e.ctrl & 0xFFFFu,
      e.guest_func, e.guest_byte, e.istat_before, e.istat_after);
}

// Unlike the other two entry writers, this one puts the comma in front of the entry itself, so
// callers pass first and send no separator.
void send_ctrl_entry(const SioCtrlRegRecord& e, bool first) {
  debug_server_send_fmt(
      "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"value\":\"0x%08X\",\"byte_seq\":%u,"
      "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
      "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
      "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"width\":%u,\"in_exc\":%u,\"ctr\":%u}",
      first ? "" : ",", static_cast<unsigned long long>(e.seq), e.pc, e.func, e.value, e.byte_seq, e.cpu_pc, e.ra, e.sp,
      e.v0, e.v1, e.a0, e.a1, e.a2, e.a3, e.sr, e.epc, e.istat, e.imask, e.width, e.in_exc, e.ctr);
}

// The control-register record of sequence `seq`, or null when its slot was
// cleared or holds another record.
const SioCtrlRegRecord* ctrl_record(uint64_t seq) {
  // The ring is mapped only when a record is stored, so null is the normal state before that.
  if (s_sio_cmd.ctrl_ring == nullptr) return nullptr;
  const SioCtrlRegRecord& r = s_sio_cmd.ctrl_ring[seq % kSioCtrlRegRingSize];
  // After a wrap an older record's slot holds a newer one; the stored number tells them apart.
  return r.seq == seq ? &r : nullptr;
}

uint64_t ctrl_available() { return std::min<uint64_t>(s_sio_cmd.ctrl_seq, kSioCtrlRegRingSize); }

// Entries of the serial port's interrupt ring oldest first; `visit` gets
// each entry whose slot still holds the expected sequence.
template <typename Visit>
void for_irq_entries(uint64_t n, Visit visit) {
  const SioIrqEntry* ring = nullptr;
  uint32_t next = 0;
  const uint32_t total = sio_get_irq_ring(&ring, &next);
  if (ring == nullptr) return;
  // n must exceed neither the total nor the ring size, and both callers cut it to fit. Otherwise
  // the subtractions below would run under zero.
  for (uint64_t i = 0; i < n; ++i) {
    // With total 100 and n 3 the numbers are 97, 98 and 99.
    const uint32_t seq = static_cast<uint32_t>(total - n + i);
    // next is the slot the port writes next, so the newest entry lies just before it. Adding the
    // ring size first keeps the sum from going below zero: next 1 and n 3 read the last two slots
    // and then slot 0.
    const SioIrqEntry& e = ring[(next + kSioIrqRingSize - n + i) % kSioIrqRingSize];
    if (e.seq == seq) visit(e);
  }
}

}  // namespace

void debug_sio_ctrl_reg_test_append(const SioCtrlRegRecord& record) {
  SioCtrlRegRecord* ring = debug_ring_get(&s_sio_cmd.ctrl_ring, kSioCtrlRegRingSize);
  // Without memory for the ring the record is dropped and not counted.
  if (ring == nullptr) return;
  SioCtrlRegRecord& slot = ring[s_sio_cmd.ctrl_seq % kSioCtrlRegRingSize];
  slot = record;
  // The caller's seq is replaced by the running number, which ctrl_record checks for.
  slot.seq = s_sio_cmd.ctrl_seq++;
}

void debug_sio_ctrl_reg_clear() {
  if (s_sio_cmd.ctrl_ring != nullptr) {
    debug_ring_clear(s_sio_cmd.ctrl_ring, sizeof(SioCtrlRegRecord) * kSioCtrlRegRingSize);
  }
  // Numbering restarts at 0, so a listing after a clear looks for none of the earlier records.
  s_sio_cmd.ctrl_seq = 0;
}

void handle_sio_state(int id, const char*) {
  // The arguments must follow the order of the keys in the format; swapping two of one type would
  // still compile and print under the wrong names.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
      "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%u,\"mc_acks\":%u,\"mc_cmds\":%u,\"mc_reads\":%u,\"mc_read_done\":%u,"
      "\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%u,\"mc_abort_state\":%u,\"mc_abort_ctrl\":\"0x%04X\","
      "\"mc_max_state\":%u,\"tx_writes\":%u,\"tx_gated\":%u,\"last_ctrl_on_tx\":\"0x%04X\"}",
      id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(), sio_get_pad_buttons(), sio_get_mc_probe_count(),
      sio_get_mc_ack_count(), sio_get_mc_cmd_count(), sio_get_mc_read_count(), sio_get_mc_read_done(),
      sio_get_mc_last_caller(), sio_get_mc_abort_count(), sio_get_mc_abort_state(), sio_get_mc_abort_ctrl(),
      sio_get_mc_max_state(), sio_get_tx_writes(), sio_get_tx_gated(), sio_get_last_ctrl_on_tx() & 0xFFFFu);
}

void handle_sio_arm_audit(int id, const char*) {
  // Three owners with seven words each: card in 0 to 6, pad in 7 to 13, none in 14 to 20.
  uint32_t audit[21];
  sio_get_card_arm_audit(audit);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%u,\"by_device\":{", id,
                        sio_get_card_arm_countdown_after());
  static const char* const kOwners[] = {"card", "pad", "none"};
  for (int owner = 0; owner < 3; ++owner) {
    const uint32_t* a = audit + owner * 7;
    if (owner > 0) debug_server_send_line(",");
    debug_server_send_fmt(
        "\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
        "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
        kOwners[owner], a[0], a[1], a[2], a[3], a[4] & 0xFFFFu, a[5] & 0xFFFFu, a[6] & 0xFFFFu);
  }
  // The newline in the text comes on top of the one the reply buffer adds, so this reply ends with
  // an empty line.
  debug_server_send_line("}}\n");
}

void handle_sio_burst_stats(int id, const char*) {
  SioBurstStats b{};
  sio_get_burst_stats(&b);
  static const char* const kReasons[] = {"n/a", "idle", "mode_clear", "capped"};
  // The table has four names; a larger reason falls back to "n/a" instead of reading past it.
  const char* reason = b.last_break_reason <= 3 ? kReasons[b.last_break_reason] : "n/a";
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
      "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
      "\"last_break_reason\":\"%s\"}\n",
      id, static_cast<unsigned long long>(b.calls), static_cast<unsigned long long>(b.iterations_total),
      static_cast<unsigned long long>(b.iterations_max), static_cast<unsigned long long>(b.breaks_idle),
      static_cast<unsigned long long>(b.breaks_mode_clear), static_cast<unsigned long long>(b.breaks_cap),
      static_cast<unsigned long long>(b.fires_in_burst), static_cast<unsigned long long>(b.last_iterations), reason);
}

void handle_pace_state(int id, const char*) {
  SioPaceState p{};
  sio_get_pace_state(&p);
  // The numbering differs from the arm audit's table, where card comes first and none last.
  const char* owner = p.bus_owner == 0 ? "none" : p.bus_owner == 1 ? "card" : p.bus_owner == 2 ? "pad" : "unknown";
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%lld,\"timing_active\":%d,"
      "\"shift_active\":%lld,\"shift_remaining\":%lld,\"tx_buffered\":%lld,\"ack_active\":%lld,"
      "\"ack_remaining\":%lld,\"bus_owner\":\"%s\",\"bus_byte_index\":%lld,\"tx_writes_buffered\":%lld,"
      "\"tx_writes_dropped_busy\":%lld,\"tx_writes_dropped_cross_device\":%lld,\"tx_buffer_promoted\":%lld,"
      "\"tx_buffer_promoted_during_card\":%lld,\"pad_byte_processed_in_card_data\":%lld,"
      "\"cross_device_pad_during_card\":%lld}\n",
      id, p.model != 0 ? "cycle_paced" : "access_legacy", static_cast<long long>(p.quantum_cycles),
      sio_get_timing_active(), static_cast<long long>(p.shift_active), static_cast<long long>(p.shift_remaining),
      static_cast<long long>(p.tx_buffered), static_cast<long long>(p.ack_active),
      static_cast<long long>(p.ack_remaining), owner, static_cast<long long>(p.bus_byte_index),
      static_cast<long long>(p.tx_writes_buffered), static_cast<long long>(p.tx_writes_dropped_busy),
      static_cast<long long>(p.tx_writes_dropped_cross_device), static_cast<long long>(p.tx_buffer_promoted),
      static_cast<long long>(p.tx_buffer_promoted_during_card),
      static_cast<long long>(p.pad_byte_processed_in_card_data),
      static_cast<long long>(p.cross_device_pad_during_card));
}

void handle_chain_trace(int id, const char* line) {
  (void)json_get_int(line, "count", 200);  // no chain trace exists to limit
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void handle_sio_trace(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 64), 1, static_cast<int>(kSioTraceSize));
  const SioTraceEntry* ring = nullptr;
  uint32_t next = 0;
  const uint32_t total = sio_get_trace(&ring, &next);
  // The newest n entries are shown, limited by the request, by what was recorded and by the ring.
  // A null ring gives 0, though total is still reported.
  const uint32_t n = ring == nullptr ? 0 : std::min({total, kSioTraceSize, static_cast<uint32_t>(count)});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, n);
  bool first = true;
  for (uint32_t i = 0; i < n; ++i) {
    const SioTraceEntry& e = ring[(next + kSioTraceSize - n + i) % kSioTraceSize];
    // The head has gone out by now: its count is an upper bound, as skipped entries are not
    // listed.
    if (e.seq != total - n + i) continue;
    if (!first) debug_server_send_line(",");
    send_trace_entry(e);
    first = false;
  }
  debug_server_send_line("]}\n");
}

void handle_sio_trace_window(int id, const char* line) {
  int seq = 0;
  if (!required(line, "seq", &seq)) return debug_server_reply_error(id, "missing seq");
  const int before = std::max(0, json_get_int(line, "before", 8));
  const int after = json_get_int(line, "after", 16);
  const SioTraceEntry* ring = nullptr;
  // The next slot is not asked for, because here the slot is found from the number alone, as seq
  // modulo the ring size.
  const uint32_t total = sio_get_trace(&ring, nullptr);
  // Entries numbered below this have been overwritten. Nothing is lost until the total passes the
  // ring size.
  const uint64_t oldest = total > kSioTraceSize ? total - kSioTraceSize : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%llu,\"seq\":%d,\"entries\":[", id, total,
                        static_cast<unsigned long long>(oldest), seq);
  int emitted = 0;
  // A total of 0 would give an upper end of -1; the guard also covers a null ring.
  if (total > 0 && ring != nullptr) {
    // Asking for seq 10 with before 8 and after 16 gives 2 to 26; with only 20 entries recorded
    // the upper end becomes 19. For a seq far past the newest entry lo exceeds hi and the list is
    // empty.
    const int64_t lo = std::max<int64_t>(static_cast<int64_t>(seq) - before, static_cast<int64_t>(oldest));
    const int64_t hi = std::min<int64_t>(after < 0 ? seq : static_cast<int64_t>(seq) + after, total - 1LL);
    for (int64_t s = lo; s <= hi; ++s) {
      const SioTraceEntry& e = ring[s % kSioTraceSize];
      if (e.seq != static_cast<uint32_t>(s)) continue;
      if (emitted > 0) debug_server_send_line(",");
      send_trace_entry(e);
      ++emitted;
    }
  }
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void handle_pad_cfg(int id, const char* line) {
  const int set = json_get_int(line, "set", -1);
  // Without set, or with a negative one, the command only reports.
  if (set >= 0) sio_set_legacy_cfg(set);
  // Read back after the change, so the reply shows what the port reports now, not what was asked
  // for.
  const int on = sio_get_legacy_cfg();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"legacy_cfg\":%d,\"mode\":\"%s\"}\n", id, on,
                        on != 0 ? "legacy-0xF3" : "new-state-machine");
}

void handle_sio_pc_trace(int id, const char*) {
  // No pc trace of the port exists; its count and address filters have nothing to act on.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n", id);
}

void handle_sio_pc_window(int id, const char* line) {
  int byte_seq = 0;
  if (!required(line, "byte_seq", &byte_seq)) return debug_server_reply_error(id, "missing byte_seq");
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],\"emitted\":0}\n", id,
      byte_seq);
}

void handle_sio_ctrl_reg_trace(int id, const char* line) {
  // Here 0 is allowed and returns the totals with an empty list, while the serial trace raises it
  // to 1.
  const uint64_t count =
      static_cast<uint64_t>(std::clamp(json_get_int(line, "count", 200), 0, static_cast<int>(kSioCtrlRegRingSize)));
  const uint64_t total = s_sio_cmd.ctrl_seq;
  const uint64_t available = ctrl_available();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  const uint64_t n = std::min(available, count);
  bool first = true;
  for (uint64_t seq = total - n; seq < total; ++seq) {
    const SioCtrlRegRecord* r = ctrl_record(seq);
    if (r == nullptr) continue;
    send_ctrl_entry(*r, first);
    first = false;
  }
  debug_server_send_line("]}\n");
}

void handle_sio_ctrl_reg_window(int id, const char* line) {
  int byte_seq = 0;
  if (!required(line, "byte_seq", &byte_seq)) return debug_server_reply_error(id, "missing byte_seq");
  const int before = json_get_int(line, "before", 8);
  const int after = json_get_int(line, "after", 16);
  const uint64_t total = s_sio_cmd.ctrl_seq;
  const uint64_t available = ctrl_available();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(available), byte_seq);
  int emitted = 0;
  // The window is over byte numbers, which do not give a slot, so each held record is tested.
  // Several records may carry the same byte number.
  for (uint64_t seq = total - available; seq < total; ++seq) {
    const SioCtrlRegRecord* r = ctrl_record(seq);
    if (r == nullptr || !in_byte_window(r->byte_seq, byte_seq, before, after)) continue;
    send_ctrl_entry(*r, emitted == 0);
    ++emitted;
  }
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void handle_sio_ctrl_reg_clear(int id, const char*) {
  debug_sio_ctrl_reg_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_sio_irq_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 64), 1, static_cast<int>(kSioIrqRingSize));
  const int src = json_get_int(line, "src", -1);
  // Null pointers ask for the total alone; for_irq_entries fetches the ring itself.
  const uint32_t total = sio_get_irq_ring(nullptr, nullptr);
  const uint32_t n = std::min({total, kSioIrqRingSize, static_cast<uint32_t>(count)});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%u,\"src_filter\":%d,\"entries\":[", id, total,
                        n, src);
  int emitted = 0;
  for_irq_entries(n, [&](const SioIrqEntry& e) {
    // The filter works inside the newest n entries and does not reach further back: count 64 with
    // src 1 lists the card entries among the last 64, so emitted may be below shown.
    if (src >= 0 && e.source != src) return;
    if (emitted > 0) debug_server_send_line(",");
    send_irq_entry(e);
    ++emitted;
  });
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void handle_sio_irq_window(int id, const char* line) {
  int byte_seq = 0;
  if (!required(line, "byte_seq", &byte_seq)) return debug_server_reply_error(id, "missing byte_seq");
  const int before = json_get_int(line, "before", 8);
  const int after = json_get_int(line, "after", 16);
  const int src = json_get_int(line, "src", -1);
  const uint32_t total = sio_get_irq_ring(nullptr, nullptr);
  const uint32_t available = std::min(total, kSioIrqRingSize);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[", id, total,
      available, byte_seq, src);
  int emitted = 0;
  for_irq_entries(available, [&](const SioIrqEntry& e) {
    if (src >= 0 && e.source != src) return;
    // With byte_seq 100 and the defaults, entries of bytes 92 to 116 pass.
    if (!in_byte_window(e.byte_seq, byte_seq, before, after)) return;
    if (emitted > 0) debug_server_send_line(",");
    send_irq_entry(e);
    ++emitted;
  });
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}
