// The register read trace with its range table, byte watchpoints, the RAM
// read watch that feeds the one-frame access record, and capture_freeze.
#include "debug/debug_server_rtrace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_ring.h"
#include "debug/debug_trace_text.h"

namespace {

// Answers the debug commands over a ring of register reads, a small table of watched bytes and a
// freeze frame, and passes RAM reads inside one window on to the access record. The handlers and
// hooks share s_rt, which the start-up functions fill and the reset functions empty. Its seq
// counts the records stored since the last start or clear, and seq modulo the ring size picks the
// next slot, so a dump works out from seq which records to look for.
constexpr int kRtraceDumpDefault = 65536;
// The whole reply is one line: its buffer (count x 512 + 256 bytes) must fit
// under the reply limit, or a large request would be built only to be
// dropped.
constexpr int kRtraceDumpMax = static_cast<int>((kDebugReplyMax - 1024) / 512);
constexpr size_t kReadWatchTextSize = 64;

// One table slot. It is free while active is 0, and a new request takes the first free one.
struct Watchpoint {
  uint32_t addr;  // as the request gave it
  uint8_t old;    // the byte last seen
  uint32_t active;
};

struct RtraceState {
  TraceRange ranges[kRtraceMaxRanges];
  int range_count;
  RegReadRecord* ring;  // null until the start-up
  uint64_t seq;
  Watchpoint watch[kWatchpointSlots];
  int client = -1;  // never set: the server keeps no client for event lines
  uint32_t rwatch_lo, rwatch_hi;
};
RtraceState s_rt;

}  // namespace

// Set to 1 only for a window that is not empty. Each change is followed by
// memory_inline_switches_changed().
int32_t g_ram_read_watch_active = 0;
uint32_t g_capture_freeze_frame = 0;

// ---- Start-up

void debug_read_watch_start() {
  const char* value = std::getenv("PSX_READ_WATCH");
  if (value == nullptr || value[0] == '\0') return;
  char text[kReadWatchTextSize];
  // Works on a copy, because the comma is overwritten below and the string from getenv must not be
  // modified.
  std::snprintf(text, sizeof text, "%s", value);
  char* comma = std::strchr(text, ',');
  if (comma == nullptr) return;
  *comma = '\0';
  // Base 0 takes hex, decimal or octal text. The upper bound is exclusive: "0x1000,0x1010" watches
  // offsets 0x1000 to 0x100F.
  s_rt.rwatch_lo = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  s_rt.rwatch_hi = static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 0));
  if (s_rt.rwatch_lo < s_rt.rwatch_hi) g_ram_read_watch_active = 1;
  memory_inline_switches_changed();
}

void debug_read_watch_reset() {
  g_ram_read_watch_active = 0;
  memory_inline_switches_changed();
  s_rt.rwatch_lo = 0;
  s_rt.rwatch_hi = 0;
}

void debug_rtrace_start() {
  // If no ring can be had, the ranges and watchpoints are still set up; the dump and the append
  // check the pointer for null themselves.
  if (debug_ring_get(&s_rt.ring, kRtraceSize) != nullptr) debug_ring_clear(s_rt.ring, kRtraceSize * sizeof(RegReadRecord));
  s_rt.seq = 0;
  s_rt.ranges[0] = TraceRange{0x1F801800u, 0x1F801804u};
  s_rt.ranges[1] = TraceRange{0x1F801070u, 0x1F801078u};
  // Must match the slots filled above: the listing walks only the first range_count entries.
  s_rt.range_count = 2;
  std::memset(s_rt.watch, 0, sizeof s_rt.watch);
}

void debug_rtrace_reset() {
  debug_ring_unmap(s_rt.ring, kRtraceSize * sizeof(RegReadRecord));
  // Cleared at once, so that the dump and the append find null instead of an unmapped ring.
  s_rt.ring = nullptr;
  s_rt.seq = 0;
  std::memset(s_rt.ranges, 0, sizeof s_rt.ranges);
  s_rt.range_count = 0;
  std::memset(s_rt.watch, 0, sizeof s_rt.watch);
}

void debug_rtrace_test_append(const RegReadRecord& record) {
  if (s_rt.ring == nullptr) return;
  // The counter grows past the ring size and only the slot wraps: record 262144 lands in slot 0,
  // over record 0.
  s_rt.ring[s_rt.seq++ % kRtraceSize] = record;
}

// ---- Hooks

void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value) {
  if (offset < s_rt.rwatch_lo || offset >= s_rt.rwatch_hi) return;
  debug_access_record_append(kAccessRamRead, offset, value, 0, 0);
}

void debug_server_check_watchpoints() {
  if (s_rt.client == -1) return;
  for (Watchpoint& w : s_rt.watch) {
    if (w.active == 0) continue;
    const uint8_t now = static_cast<uint8_t>(psx_read_byte(w.addr));
    if (now == w.old) continue;
    debug_server_send_fmt("{\"event\":\"watchpoint\",\"addr\":\"0x%08X\",\"old\":\"0x%02X\",\"new\":\"0x%02X\",\"frame\":%llu}",
                          w.addr, w.old, now, static_cast<unsigned long long>(s_frame_count));
    w.old = now;
  }
}

// ---- Register read trace

void handle_rtrace_arm(int id, const char* line) {
  trace_range_arm(id, line, s_rt.ranges, kRtraceMaxRanges, &s_rt.range_count);
}

void handle_rtrace_ranges(int id, const char*) {
  // The list goes out in pieces, each ending in a newline from the reply buffer; between JSON
  // tokens that is plain white space.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_rt.range_count);
  for (int i = 0; i < s_rt.range_count; ++i) {
    if (i != 0) debug_server_send_line(",");
    debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, s_rt.ranges[i].lo, s_rt.ranges[i].hi);
  }
  debug_server_send_line("]}");
}

void handle_rtrace_stats(int id, const char*) { trace_send_stats(id, s_rt.seq, kRtraceSize, s_rt.range_count); }

void handle_rtrace_clear(int id, const char*) {
  s_rt.seq = 0;
  // A ring that does not exist is given a length of 0. The ranges stay armed.
  debug_ring_clear(s_rt.ring, s_rt.ring != nullptr ? kRtraceSize * sizeof(RegReadRecord) : 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_rtrace_dump(int id, const char* line) {
  if (s_rt.ring == nullptr) return debug_server_reply_error(id, "rtrace not initialized");
  uint32_t addr = 0;
  const bool has_addr = debug_hex_arg(line, "addr", &addr);
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const int count = std::clamp(json_get_int(line, "count", kRtraceDumpDefault), 1, kRtraceDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  // 512 bytes per entry and 256 for the head and tail: a count of 100 gives 51456 bytes.
  const size_t size = static_cast<size_t>(count) * 512 + 256;
  TraceText text(size);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const uint64_t total = s_rt.seq;
  const uint64_t available = trace_ring_available(total, kRtraceSize);
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  int emitted = 0;
  // The count limits matches, not records looked at, so a filtered dump may search the whole ring.
  // The last 256 bytes are left for the closing text.
  for (uint64_t i = 0; i < available && emitted < count && text.used() < size - 256; ++i) {
    // With total 10 and available 4, newest visits 9, 8, 7, 6 and the default visits 6, 7, 8, 9.
    const RegReadRecord* r = trace_ring_held(s_rt.ring, kRtraceSize, newest ? total - 1 - i : total - available + i);
    if (r == nullptr || (has_addr && r->addr != addr)) continue;
    // Widened to a signed type so that the comparison with the signed bounds cannot wrap. Both
    // bounds are inclusive, and a negative one means no limit.
    const int64_t frame = r->frame;
    if ((frame_lo >= 0 && frame < frame_lo) || (frame_hi >= 0 && frame > frame_hi)) continue;
    text.put("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
             "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
             "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\","
             "\"i_mask\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
             emitted++ == 0 ? "" : ",", static_cast<unsigned long long>(r->seq), r->addr, r->val, r->func, r->pc,
             r->cpu_pc, r->ra, r->sp, r->a0, r->a1, r->a2, r->a3, r->sr, r->epc, r->i_stat, r->i_mask, r->frame, r->w);
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

// ---- Watchpoints

void handle_watch(int id, const char* line) {
  uint32_t addr = 0;
  if (!debug_hex_arg(line, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  // The byte is read through the bus now and at every check: a device port
  // would be drained behind the guest's back.
  if (!debug_read_is_passive(addr)) return debug_server_reply_error(id, "address reads device registers");
  // An address already watched takes a further slot, and each unwatch frees only one.
  for (int slot = 0; slot < kWatchpointSlots; ++slot) {
    Watchpoint& w = s_rt.watch[slot];
    if (w.active != 0) continue;
    w = Watchpoint{addr, static_cast<uint8_t>(psx_read_byte(addr)), 1};
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
  }
  debug_server_reply_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* line) {
  uint32_t addr = 0;
  if (!debug_hex_arg(line, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  for (Watchpoint& w : s_rt.watch) {
    if (w.active == 0 || w.addr != addr) continue;
    w.active = 0;
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
  }
  debug_server_reply_error(id, "watchpoint not found");
}

// ---- Capture freeze

void handle_capture_freeze(int id, const char* line) {
  const int frame = json_get_int(line, "frame", -1);
  // Without a frame, or with a negative one, the command only reports. Frame 0 takes the freeze
  // back.
  if (frame >= 0) g_capture_freeze_frame = static_cast<uint32_t>(frame);
  const uint32_t cur = static_cast<uint32_t>(s_frame_count);
  // Subtracting 1 turns the unset 0 into 0xFFFFFFFF, which is below no 32-bit frame, so it never
  // reads as frozen. With 100 set, frame 99 compares 99 < 99 and gives 0, and frame 100 compares
  // 99 < 100 and gives 1.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                        g_capture_freeze_frame, cur, g_capture_freeze_frame - 1u < cur ? 1 : 0);
}
