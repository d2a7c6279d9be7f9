// "bioscall_dump" and "hle_dump": the debug server's own BIOS call log and
// the machine core's HLE call ring, as counts or as the newest records.
#include "debug/debug_server_bios_calls.h"

#include <algorithm>
#include <cstring>

#include "core/bios_hle.h"
#include "core/interrupts.h"
#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_ring.h"
#include "debug/debug_trace_text.h"

namespace {

// Logs BIOS calls in a ring and a count table, and turns that log or the machine core's HLE ring
// into JSON replies. Recording a call feeds the ring and the counts together. In both dump
// commands a "tail" of at least 1 selects records, while without it the reply is a summary: counts
// for one, backend status for the other. Replies are built in a TraceText and sent as a single
// line.
constexpr size_t kBiosCallTextSize = 2u * 1024u * 1024u;
// The limits are tested before an entry is written, so the gap up to the buffer size must hold one
// whole entry and the closing text. Counts leave 256 bytes and the two record dumps 512; a longer
// entry format needs a wider gap.
constexpr size_t kCountsTextLimit = 0x1FFF00;
constexpr size_t kEntriesTextLimit = 0x1FFE00;
constexpr size_t kHleTextSize = 8u * 1024u * 1024u;
constexpr size_t kHleTextLimit = 0x7FFE00;
constexpr uint32_t kCountHash = 0x9E3779B1u;

struct BiosCallLogRecord {
  uint64_t seq;
  uint32_t table, index, func, a0, a1, a2, a3, ra;
  uint32_t current_func;  // g_debug_current_func_addr when recorded
  uint32_t frame;
  uint8_t in_exc;
};

// A zero count marks a free slot, so zeroing the array empties the table.
struct BiosCallCount {
  uint32_t table, index;
  uint64_t count;  // 0: free slot
};

struct BiosCallState {
  BiosCallLogRecord* ring;  // mapped at the first call
  uint64_t seq;
  BiosCallCount counts[kBiosCallCountSlots];
  uint32_t unique_count;
};
BiosCallState s_bc;

void count_pair(uint32_t table, uint32_t index) {
  // Linear probing from a hashed start. For index 0 the product is 0, so table 0xA0 starts at slot
  // 40 and 0xB0 at slot 44.
  const uint32_t h = (index * kCountHash) ^ (table >> 2);
  for (uint32_t i = 0; i < kBiosCallCountSlots; ++i) {
    BiosCallCount& slot = s_bc.counts[(h + i) % kBiosCallCountSlots];
    // A free slot proves the pair is absent, because entries are never removed singly. Deleting
    // one pair would break the probe chains that pass over its slot.
    if (slot.count == 0) {
      slot = BiosCallCount{table, index, 1};
      ++s_bc.unique_count;
      return;
    }
    if (slot.table == table && slot.index == index) {
      ++slot.count;
      return;
    }
  }
}

void hle_status(int id) {
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}\n",
                id, psx_bios_hle_backend_name(), psx_bios_hle_boot_skip_enabled(), psx_bios_hle_boot_turbo_active(),
                static_cast<unsigned long long>(psx_hle_ring_seq()));
  debug_server_send_line(text);
}

}  // namespace

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra) {
  // The number is taken before the ring is tried, so the total and the pair counts go on even when
  // the ring cannot be mapped.
  const uint64_t s = s_bc.seq++;
  if (debug_ring_get(&s_bc.ring, kBiosCallRingSize) != nullptr) {
    // The record carries its own sequence number, which lets a reader tell it from an older or
    // newer record that shares the slot.
    s_bc.ring[s % kBiosCallRingSize] =
        BiosCallLogRecord{s,  table, index, func, a0, a1, a2, a3, ra, g_debug_current_func_addr,
                          static_cast<uint32_t>(s_frame_count), static_cast<uint8_t>(psx_get_in_exception() != 0)};
  }
  count_pair(table, index);
}

void debug_bioscall_reset() {
  s_bc.seq = 0;
  // A ring that was never mapped is passed with size 0, so there is nothing to clear.
  debug_ring_clear(s_bc.ring, s_bc.ring != nullptr ? kBiosCallRingSize * sizeof(BiosCallLogRecord) : 0);
  std::memset(s_bc.counts, 0, sizeof s_bc.counts);
  s_bc.unique_count = 0;
}

void handle_bioscall_dump(int id, const char* line) {
  TraceText text(kBiosCallTextSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const int tail = json_get_int(line, "tail", 0);
  const int index = json_get_int(line, "index", -1);
  uint64_t table = 0;
  // Kept apart from the value so that table 0 can be asked for; an absent "index" is -1 and
  // matches all.
  const bool has_table = trace_number_arg(line, "table", &table);
  auto pass = [&](uint32_t t, uint32_t i) {
    return (index < 0 || i == static_cast<uint32_t>(index)) && (!has_table || t == static_cast<uint32_t>(table));
  };
  if (tail < 1) {
    // "total" and "unique" describe the whole log, not the filtered list that follows.
    text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"counts\":[", id,
             static_cast<unsigned long long>(s_bc.seq), s_bc.unique_count);
    bool first = true;
    for (const BiosCallCount& slot : s_bc.counts) {
      if (text.used() > kCountsTextLimit) break;
      if (slot.count == 0 || !pass(slot.table, slot.index)) continue;
      text.put("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", slot.table, slot.index,
               static_cast<unsigned long long>(slot.count));
      first = false;
    }
  } else {
    const uint64_t total = s_bc.seq;
    // Limited by the request, by what was logged and by what the ring holds. With tail 100000 and
    // 70000 calls logged, n is 65536 and the walk starts at sequence 4464. The filters apply
    // inside this window, so fewer than n entries may come back.
    const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), total, kBiosCallRingSize});
    text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"entries\":[", id,
             static_cast<unsigned long long>(total), static_cast<unsigned long long>(n));
    bool first = true;
    for (uint64_t seq = total - n; seq < total; ++seq) {
      if (text.used() > kEntriesTextLimit) break;
      const BiosCallLogRecord* r = trace_ring_held(s_bc.ring, kBiosCallRingSize, seq);
      if (r == nullptr || !pass(r->table, r->index)) continue;
      text.put("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
               "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\",\"in_exc\":%u,"
               "\"frame\":%u}",
               first ? "" : ",", static_cast<unsigned long long>(r->seq), r->table, r->index, r->func, r->a0, r->a1,
               r->a2, r->a3, r->ra, r->current_func, r->in_exc, r->frame);
      first = false;
    }
  }
  text.put("]}\n");
  debug_server_send_line(text.data());
}

void handle_hle_dump(int id, const char* line) {
  const int tail = json_get_int(line, "tail", 0);
  if (tail < 1) return hle_status(id);
  const int fn = json_get_int(line, "fn", -1);
  const int route = json_get_int(line, "route", -1);
  const int since = json_get_int(line, "since", -1);
  const uint64_t total = psx_hle_ring_seq();
  uint64_t start = 0;
  if (since < 0) {
    // Without "since", the newest tail records are taken: a total of 100 and a tail of 20 start at
    // 80. With "since", tail merely has to be at least 1 to get past the status reply.
    start = total - std::min<uint64_t>({total, kHleRingSize, static_cast<uint64_t>(tail)});
  } else {
    start = static_cast<uint32_t>(since);
    // A start that has already left the ring moves up to the oldest number still held. Adding on
    // the left avoids the unsigned wrap that total - kHleRingSize would give while the ring is not
    // yet full.
    if (start + kHleRingSize < total) start = total - kHleRingSize;
  }
  TraceText text(kHleTextSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(start));
  int truncated = 0;
  bool first = true;
  for (uint64_t seq = start; seq < total; ++seq) {
    const BiosCallRecord* r = psx_hle_ring_entry(seq);
    if (r == nullptr || (fn >= 0 && r->function != static_cast<uint32_t>(fn)) ||
        (route >= 0 && r->outcome != static_cast<uint32_t>(route))) {
      continue;
    }
    // Tested after the filters, so truncated is 1 just when a matching record was left out. A
    // client can go on with "since" set to the last sequence received plus one.
    if (text.used() > kHleTextLimit) {
      truncated = 1;
      break;
    }
    text.put("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
             "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
             "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
             first ? "" : ",", static_cast<unsigned long long>(r->seq), static_cast<unsigned long long>(r->first_cycle),
             static_cast<unsigned long long>(r->last_cycle), r->vector, r->function, r->a0, r->a1, r->a2, r->a3, r->ra,
             r->result, r->count, r->tcb, r->in_exception, r->outcome);
    first = false;
  }
  text.put("],\"truncated\":%d}\n", truncated);
  debug_server_send_line(text.data());
}
