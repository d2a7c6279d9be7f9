// Memory-card commands: the card images, the serial port's card transactions,
// the first sector reads and the guest stores of card data, and the server's
// card-manager ring.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "debug/card_data_writes.h"
#include "debug/card_read_summary.h"
#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_devices.h"
#include "debug/debug_server_internal.h"
#include "devices/memcard.h"
#include "devices/sio.h"

namespace {

constexpr int kCardBytes = 131072;
// The fill limits below stop the entry loops while at least 513 bytes remain, enough for one more
// entry and the closing brackets. A long reply therefore loses entries but stays well-formed JSON.
constexpr size_t kReadSummaryReply = 16384;
constexpr size_t kReadSummaryFill = 15871;
constexpr size_t kDataWritesReply = 65536;
constexpr size_t kDataWritesFill = 65024;
// Room kept per card-manager entry; the longest entry (all numbers at their
// widest) takes 761 bytes with its separator.
constexpr size_t kCardMgrEntry = 800;

// mgr_seq is both the number of records appended since the last clear and the sequence the next
// one gets. Its remainder by the ring size is the next slot.
struct CardCmdState {
  CardMgrRecord* mgr_ring;  // mapped at the first record
  uint64_t mgr_seq;
};
CardCmdState s_card_cmd;

// The table is indexed by the numeric code, so the order of the names matters. Codes from 7 up
// give "unknown" instead of reading past the end.
const char* end_reason_name(uint8_t code) {
  static const char* const kNames[] = {"open",       "success",       "abort_reselect", "abort_reset",
                                       "abort_slot", "abort_bad_cmd", "abort_other"};
  return code < 7 ? kNames[code] : "unknown";
}

// Appends one "slotN" member without a surrounding comma, which handle_mc_status supplies.
void format_slot(char* buffer, size_t size, size_t* pos, int slot) {
  const char* path = nullptr;
  uint8_t magic[2] = {};
  int present = 0;
  int dirty = 0;
  memcard_debug_info(slot, &path, magic, &present, &dirty);
  char text[3];
  // Bytes outside printable ASCII become '?', while magic_hex keeps the real values: 4D 00 shows
  // as "M?" and "4D00". Quotes and backslashes pass this test, so the text still needs the
  // escaping below.
  for (int i = 0; i < 2; ++i) text[i] = magic[i] >= 32 && magic[i] <= 126 ? static_cast<char>(magic[i]) : '?';
  text[2] = '\0';
  char escaped_path[kJsonEscapeSize];
  char escaped_magic[kJsonEscapeSize];
  json_escape_string(escaped_path, path);
  json_escape_string(escaped_magic, text);
  debug_put(buffer, size, pos,
            "\"slot%d\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%s\",\"magic_hex\":\"%02X%02X\"}",
            slot, present != 0 ? "true" : "false", dirty != 0 ? "true" : "false", escaped_path, escaped_magic, magic[0],
            magic[1]);
}

// Sends one transaction in several pieces, so its caller must have sent any separating comma first
// and must send nothing else in between.
void send_txn(const CardTransaction& t, bool live) {
  debug_server_send_fmt(
      "{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
      "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
      "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
      t.txn_seq, t.slot, t.command, t.sector, t.bytes, t.acks, t.start_byte_seq, t.end_byte_seq, t.start_func,
      t.end_func, end_reason_name(t.end_reason), t.terminal_state, live ? "true" : "false");
  // At most 256 bytes are listed in each direction, although the "bytes" member still reports the
  // full number.
  const int n = std::min<int>(t.bytes, 256);
  for (int i = 0; i < n; ++i) {
    if (i > 0) debug_server_send_line(",");
    debug_server_send_fmt("\"0x%02X\"", t.tx[i]);
  }
  debug_server_send_line("],\"rx\":[");
  for (int i = 0; i < n; ++i) {
    if (i > 0) debug_server_send_line(",");
    debug_server_send_fmt("\"0x%02X\"", t.rx[i]);
  }
  debug_server_send_line("]}");
}

}  // namespace

void debug_card_mgr_test_append(const CardMgrRecord& record) {
  CardMgrRecord* ring = debug_ring_get(&s_card_cmd.mgr_ring, kCardMgrRingSize);
  // When the ring cannot be had, the record is dropped and the sequence does not advance.
  if (ring == nullptr) return;
  CardMgrRecord& slot = ring[s_card_cmd.mgr_seq % kCardMgrRingSize];
  slot = record;
  // Must follow the copy, which would otherwise overwrite it. The caller's seq is replaced,
  // because handle_card_mgr_trace accepts a record only if its number fits its slot.
  slot.seq = s_card_cmd.mgr_seq++;
}

// The ring stays mapped and only its contents and the count are cleared, so numbering starts again
// from 0.
void debug_card_mgr_clear() {
  if (s_card_cmd.mgr_ring != nullptr) debug_ring_clear(s_card_cmd.mgr_ring, sizeof(CardMgrRecord) * kCardMgrRingSize);
  s_card_cmd.mgr_seq = 0;
}

// Puts back the state behind the device commands: the card-manager ring here, and the serial
// control-register and input-override state kept elsewhere.
void debug_device_commands_reset() {
  debug_card_mgr_clear();
  debug_sio_ctrl_reg_clear();
  debug_input_override_reset();
}

void handle_mc_status(int id, const char*) {
  // Room for both card paths at full escaped length, plus 512 bytes for the fixed text and the
  // short magic members.
  constexpr size_t kSize = 2 * kJsonEscapeSize + 512;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSize]);
  if (!buffer) return debug_server_reply_error(id, "alloc failed");
  size_t pos = 0;
  debug_put(buffer.get(), kSize, &pos, "{\"id\":%d,\"ok\":true,", id);
  format_slot(buffer.get(), kSize, &pos, 0);
  debug_put(buffer.get(), kSize, &pos, ",");
  format_slot(buffer.get(), kSize, &pos, 1);
  debug_put(buffer.get(), kSize, &pos, "}");
  debug_server_send_line(buffer.get());
}

void handle_card_buffer_dump(int id, const char* line) {
  const int slot = json_get_int(line, "slot", 0);
  const int offset = json_get_int(line, "offset", 0);
  int len = json_get_int(line, "len", 256);
  if (slot != 0 && slot != 1) return debug_server_reply_error(id, "bad slot");
  if (offset < 0 || offset > kCardBytes) return debug_server_reply_error(id, "bad offset");
  if (len <= 0) return debug_server_reply_error(id, "bad len");
  // The offset was checked above, so the difference cannot be negative. A request for 256 bytes at
  // offset 131000 is cut to the 72 that remain.
  len = std::min(len, kCardBytes - offset);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[kCardBytes]);
  if (!bytes) return debug_server_reply_error(id, "alloc failed");
  const uint32_t got = memcard_debug_read_buffer(slot, offset, len, bytes.get());
  if (got == 0) return debug_server_reply_error(id, "slot empty or read failed");
  // Two hex digits for each byte actually read, plus 128 for the text around them. The reply's len
  // is likewise the number read, which need not be the number requested.
  const size_t size = 2 * static_cast<size_t>(got) + 128;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return debug_server_reply_error(id, "alloc failed");
  size_t pos = 0;
  debug_put(text.get(), size, &pos, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%u,\"hex\":\"", id, slot,
            offset, got);
  static const char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < got; ++i) {
    // The digits are stored directly, without a debug_put call for each byte. pos moves along with
    // them, so the closing text lands right after the last digit.
    text[pos++] = kDigits[bytes[i] >> 4];
    text[pos++] = kDigits[bytes[i] & 15];
  }
  text[pos] = '\0';
  debug_put(text.get(), size, &pos, "\"}");
  debug_server_send_line(text.get());
}

void handle_card_trace_dump(int id, const char* line) {
  // No card byte trace exists; the request is only echoed.
  int count = json_get_int(line, "count", 200);
  if (count > 65536) count = 65536;
  char probe[32];
  const bool filtered = json_get_str(line, "addr_lo", probe, sizeof probe) != nullptr ||
                        json_get_str(line, "addr_hi", probe, sizeof probe) != nullptr;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}\n", id, count,
                        filtered ? 1 : 0);
}

void handle_card_txn_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 16), 1, static_cast<int>(kSioTxnRingSize));
  const int slot = json_get_int(line, "slot", -1);
  const CardTransaction* ring = nullptr;
  uint32_t next = 0;
  int open = 0;
  const uint32_t total = sio_get_card_txns(&ring, &next, &open);
  // Limited by what was recorded, what the ring holds and what was asked for. A null ring gives 0,
  // which keeps the loop below from touching it.
  const uint32_t n = ring == nullptr ? 0 : std::min({total, kSioTxnRingSize, static_cast<uint32_t>(count)});
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%u,\"entries\":[", id, total,
      open != 0 ? "true" : "false", slot, n);
  int emitted = 0;
  auto show = [&](const CardTransaction& t, bool live) {
    // The slot filter works within the n newest transactions and does not search further back for
    // replacements. "emitted" can therefore be smaller than "count".
    if (slot >= 0 && t.slot != slot) return;
    if (emitted > 0) debug_server_send_line(",");
    send_txn(t, live);
    ++emitted;
  };
  for (uint32_t i = 0; i < n; ++i) {
    // Walks from oldest to newest, ending just before next. The ring size is added first so that
    // the unsigned subtraction cannot wrap. In a ring of 8 with next 2 and n 5, the slots are 5,
    // 6, 7, 0, 1.
    const CardTransaction& t = ring[(next + kSioTxnRingSize - n + i) % kSioTxnRingSize];
    // Checks that the slot holds the expected transaction: with total 20 and n 5, sequences 15 to
    // 19. Anything else is left out.
    if (t.txn_seq == total - n + i) show(t, false);
  }
  // A transaction still in progress comes last and is not part of n, so "emitted" can also exceed
  // "count" by one.
  if (const CardTransaction* live = sio_get_card_txn_live(); live != nullptr) show(*live, true);
  debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void handle_card_read_summary(int id, const char*) {
  const CardReadRecord* ring = nullptr;
  const uint32_t count = card_read_summary_get(&ring);
  char buffer[kReadSummaryReply];
  size_t pos = 0;
  debug_put(buffer, sizeof buffer, &pos, "{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%u,\"entries\":[", id, count,
            kCardReadSummarySize);
  // These records are read from index 0 upward with no wrapping. None is skipped, so i == 0 is
  // enough to decide about the comma.
  for (uint32_t i = 0; i < count && ring != nullptr && pos <= kReadSummaryFill; ++i) {
    const CardReadRecord& r = ring[i];
    char peek[33];
    // Each call writes two digits and a terminator, which the next call overwrites. Sixteen bytes
    // need 33 characters.
    for (int b = 0; b < 16; ++b) std::snprintf(peek + 2 * b, 3, "%02X", r.data[b]);
    debug_put(buffer, sizeof buffer, &pos,
              "%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
              "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
              "\"data_peek\":\"%s\"}",
              i == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cyc), r.slot,
              r.cmd, r.sector, r.checksum, r.data_idx, r.current_func, r.last_store_pc, r.dest_ram, peek);
  }
  debug_put(buffer, sizeof buffer, &pos, "]}");
  debug_server_send_line(buffer);
}

void handle_card_read_summary_reset(int id, const char*) {
  card_read_summary_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

// Lists the newest stores, oldest of them first. The header's "count" is fixed before the loop, so
// fewer entries may follow when the buffer fills or a slot fails its sequence check.
void handle_card_data_writes(int id, const char* line) {
  const uint32_t want =
      static_cast<uint32_t>(std::clamp(json_get_int(line, "count", 256), 1, static_cast<int>(kCardDataWritesSize)));
  const CardDataWriteRecord* ring = nullptr;
  uint64_t total = 0;
  uint32_t head = 0;
  const uint32_t avail = card_data_writes_get(&ring, &total, &head);
  const uint32_t count = std::min(avail, want);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kDataWritesReply]);
  if (!buffer) return debug_server_reply_error(id, "oom");
  size_t pos = 0;
  debug_put(buffer.get(), kDataWritesReply, &pos,
            "{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%u,\"entries\":[", id,
            static_cast<unsigned long long>(total), avail, count);
  bool first = true;
  for (uint32_t i = 0; i < count && ring != nullptr && pos < kDataWritesFill; ++i) {
    const CardDataWriteRecord& r = ring[(head + kCardDataWritesSize - count + i) % kCardDataWritesSize];
    // The slot must hold the sequence its position implies. Because entries can be skipped here,
    // the comma depends on first and not on i.
    if (r.seq != total - count + i) continue;
    debug_put(buffer.get(), kDataWritesReply, &pos,
              "%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
              "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
              first ? "" : ",", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cyc), r.addr,
              r.value, r.width, r.mc_state, r.mc_idx, r.slot, r.store_pc, r.func);
    first = false;
  }
  debug_put(buffer.get(), kDataWritesReply, &pos, "]}");
  debug_server_send_line(buffer.get());
}

void handle_card_data_writes_reset(int id, const char*) {
  card_data_writes_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

// Pages through the ring by sequence number. "before" is an exclusive upper end, so a client can
// walk back by passing the lowest sequence it has received.
void handle_card_mgr_trace(int id, const char* line) {
  const uint64_t count =
      static_cast<uint64_t>(std::clamp(json_get_int(line, "count", 256), 1, static_cast<int>(kCardMgrRingSize)));
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const int before = json_get_int(line, "before", -1);
  const uint64_t total = s_card_cmd.mgr_seq;
  const uint64_t oldest = total > kCardMgrRingSize ? total - kCardMgrRingSize : 0;
  uint64_t end = before >= 0 && static_cast<uint64_t>(before) < total ? static_cast<uint64_t>(before) : total;
  // If "before" lies behind the oldest record still held, the end is raised to it. The subtraction
  // below then gives 0 instead of wrapping, and the reply is empty.
  end = std::max(end, oldest);
  const uint64_t n = std::min(end - oldest, count);
  const size_t size = n == 0 ? 256 : n * kCardMgrEntry + 256;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return debug_server_reply_error(id, "oom");
  size_t pos = 0;
  debug_put(buffer.get(), size, &pos, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
            static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest));
  // Paired by index with the record's ram words, so the order here must match the order in which
  // those are stored.
  static const char* const kWordNames[kCardMgrWords] = {
      "s9f20", "s9f24", "s9f28", "s9f2c", "s9f30", "s9f34", "s7258", "s725c", "s7264", "s74bc", "s7500", "s7504",
      "s7508", "s750c", "s7510", "s7514", "s7518", "s751c", "s7520", "s7528", "s752c", "s7558", "s7568", "s756c"};
  bool first = true;
  // Stops unless a full entry's room is left, so an entry is not begun that could be cut short.
  for (uint64_t i = 0; i < n && size - pos > kCardMgrEntry && s_card_cmd.mgr_ring != nullptr; ++i) {
    // With end 50 and n 10, newest lists 49 down to 40; otherwise the same records run from 40 up
    // to 49.
    const uint64_t seq = newest ? end - 1 - i : end - n + i;
    const CardMgrRecord& r = s_card_cmd.mgr_ring[seq % kCardMgrRingSize];
    if (r.seq != seq) continue;
    debug_put(
        buffer.get(), size, &pos,
        "%s{\"seq\":%llu,\"src\":%u,\"rep\":%u,\"frame\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
        "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"v0\":\"0x%08X\",\"t0\":\"0x%08X\","
        "\"t1\":\"0x%08X\"",
        first ? "" : ",", static_cast<unsigned long long>(r.seq), r.src, r.rep, r.frame, r.func, r.pc, r.ra, r.a0, r.a1,
        r.a2, r.a3, r.v0, r.t0, r.t1);
    for (int w = 0; w < kCardMgrWords; ++w)
      debug_put(buffer.get(), size, &pos, ",\"%s\":\"0x%08X\"", kWordNames[w], r.ram[w]);
    debug_put(buffer.get(), size, &pos, "}");
    first = false;
  }
  debug_put(buffer.get(), size, &pos, "]}");
  debug_server_send_line(buffer.get());
}

void handle_card_mgr_clear(int id, const char*) {
  debug_card_mgr_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}
