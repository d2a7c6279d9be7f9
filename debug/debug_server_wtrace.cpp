// The write-trace commands: the range table of the ranged write trace and
// the dumps, counts and resets of the four write stores. Rings are mapped
// zeroed at the server start-up and cleared by handing their pages back.
#include "debug/debug_server_wtrace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_ring.h"
#include "debug/debug_trace_text.h"

namespace {

// Keeps four stores of memory writes in s_wt and serves them as JSON. Three are rings whose
// running sequence number gives both the total and the next slot; the boot store fills once and
// then keeps its first records. The two start functions map and clear the stores, after which the
// dumps select records by address and order, format them into a bounded text and send one line.
// Until a store is mapped, its dump answers with an error and its test append does nothing. The
// last two functions write the same record texts to a file.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr int kDumpDefault = 256;
// Also caps the memory for a reply: 2048 entries of 512 bytes make 1 MiB.
constexpr int kDumpMax = 2048;
constexpr int kBootDumpMax = 1024;
constexpr int kSummaryDefault = 256;
constexpr int kSummaryMax = 1024;
// Only the first eight values of an address are kept; transition_count goes on counting past them.
constexpr int kTransitionsHeld = 8;

// Copied into the live table by debug_wtrace_start with a plain memcpy, so the list must not
// outgrow kWtraceMaxRanges. The addresses are written without segment bits, the same form that
// trace_range_args produces.
constexpr TraceRange kPresetRanges[] = {
    {0x00079EB0, 0x00079EC0}, {0x00079DF0, 0x00079E04}, {0x0000E044, 0x0000E054}, {0x00066940, 0x00066954},
    {0x001B6810, 0x001B6830}, {0x00007514, 0x00007518}, {0x00007528, 0x00007530}, {0x0000755A, 0x0000755C},
    {0x00007520, 0x00007524}, {0x000074A4, 0x000074A8}, {0x000075C0, 0x000075C8}, {0x000074B8, 0x000074C0},
    {0x000072F0, 0x000072F4}, {0x0000B9D0, 0x0000B9F0}, {0x00066BC0, 0x00066BD0}, {0x00097420, 0x00097430},
    {0x000B4E2C, 0x000B4E40}, {0x000B4E50, 0x000B4E68}, {0x000B4ECC, 0x000B4ED4}, {0x000E3880, 0x000E3888},
    {0x0013AF50, 0x0013AF60}, {0x00007260, 0x00007270},
};

// Sequence counters never wrap at the ring size; the slot is the counter modulo the size. A zeroed
// state means nothing mapped and no ranges, which is what debug_wtrace_reset returns to.
struct WtraceState {
  TraceRange ranges[kWtraceMaxRanges];
  // Slots 0 up to this count are live, with no gaps; entries beyond it are leftovers.
  int range_count;
  WriteTraceRecord* ring;  // null until the start-up
  uint64_t seq;
  WriteTraceRecord* boot;
  // Slots filled, at most kWtraceBootSize. boot_total also counts the records that found the store
  // full, so the difference between them is what was dropped.
  uint32_t boot_count;
  uint64_t boot_total;
  int boot_range_count;
  WriteAllRecord* all;
  uint64_t all_seq;
  WriteTransRecord* trans;
  uint64_t trans_seq;
  // Set to 1 at the start and only reported by the stats command; like boot_range_count, it has no
  // table in this state.
  int trans_range_count;
};
WtraceState s_wt;

// One record of a summary per distinct address of the boot store.
struct BootWriteSummary {
  uint32_t used, addr;
  uint64_t writes, first_seq, last_seq;
  uint32_t first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func;
  uint32_t first_frame, last_frame, first_w, last_w;
  uint32_t nonzero_writes, min_new, max_new, or_new, has_ff, has_ffff;
  uint64_t first_nonzero_seq;
  uint32_t first_nonzero_new, first_nonzero_pc, first_nonzero_frame;
  // Counts runs of equal values, the first write included, so it is at least 1 for a table entry
  // in use and may exceed the values held.
  uint32_t transition_count;
  uint32_t transitions[kTransitionsHeld];
};

// The address filter [addr_lo, addr_hi) of the dumps; given bounds are masked.
struct AddrFilter {
  uint32_t lo = 0;
  uint32_t hi = 0xFFFFFFFFu;
  // The upper bound is exclusive: with lo 0x00079EB0 and hi 0x00079EC0, a write to 0x00079EBC
  // passes and one to 0x00079EC0 does not.
  bool pass(uint32_t addr) const { return addr >= lo && addr < hi; }
};
// An absent bound keeps its default and is not masked, so without arguments the filter stays open
// up to 0xFFFFFFFE. A given 0x80079EB0 becomes 0x00079EB0, to match records that hold physical
// addresses.
AddrFilter addr_filter(const char* line) {
  AddrFilter f;
  if (debug_hex_arg(line, "addr_lo", &f.lo)) f.lo &= kPhysMask;
  if (debug_hex_arg(line, "addr_hi", &f.hi)) f.hi &= kPhysMask;
  return f;
}

// A count of 0 or less becomes 1 and one of 5000 becomes the caller's maximum, so buffer sizes
// computed from it stay positive and bounded.
int clamped_count(const char* line, int fallback, int max) {
  return std::clamp(json_get_int(line, "count", fallback), 1, max);
}

// The members of a ranged or boot record from "seq" to "t1".
void put_write_record(TraceText& text, const WriteTraceRecord& r) {
  // Leaves the object open. The caller must add the closing brace, and may put further members
  // before it, as handle_wtrace_dump does with dma_ch.
  text.put("{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"ra\":\"0x%08X\",\"func\":\"0x%08X\","
           "\"pc\":\"0x%08X\",\"cpu_pc\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
           "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\","
           "\"frame\":%u,\"w\":%u",
           static_cast<unsigned long long>(r.seq), r.addr, r.old_val, r.new_val, r.ra, r.func, r.pc, r.cpu_pc, r.sp,
           r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.frame, r.w);
}

// Closes its object itself, unlike put_write_record.
void put_all_record(TraceText& text, const WriteAllRecord& r) {
  text.put("{\"seq\":%llu,\"addr\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
           static_cast<unsigned long long>(r.seq), r.addr, r.new_val, r.pc, r.ra, r.frame, r.w);
}

// Runs for every record of an address, the first included, after start_summary has seeded the
// entry. It overwrites last_new, so the caller has to test for a transition before calling it.
void fold_boot_record(BootWriteSummary& s, const WriteTraceRecord& r) {
  ++s.writes;
  s.last_seq = r.seq;
  s.last_new = r.new_val;
  s.last_pc = r.pc;
  s.last_ra = r.ra;
  s.last_func = r.func;
  s.last_frame = r.frame;
  s.last_w = r.w;
  s.min_new = std::min(s.min_new, r.new_val);
  s.max_new = std::max(s.max_new, r.new_val);
  s.or_new |= r.new_val;
  // Compares the whole value, not its bytes: a write of 0xFFFF sets has_ffff but not has_ff.
  if (r.new_val == 0xFFu) s.has_ff = 1;
  if (r.new_val == 0xFFFFu) s.has_ffff = 1;
  if (r.new_val != 0) {
    // The counter is tested before it is raised, so the first_nonzero fields are taken once and
    // later writes leave them alone.
    if (s.nonzero_writes++ == 0) {
      s.first_nonzero_seq = r.seq;
      s.first_nonzero_new = r.new_val;
      s.first_nonzero_pc = r.pc;
      s.first_nonzero_frame = r.frame;
    }
  }
}

// Sets only the "first" values and the seeds. The write is not counted here, since
// fold_boot_record follows for the same record and raises writes from 0 to 1.
void start_summary(BootWriteSummary& s, const WriteTraceRecord& r) {
  s.used = 1;
  s.addr = r.addr;
  s.first_seq = r.seq;
  s.first_new = r.new_val;
  s.first_pc = r.pc;
  s.first_ra = r.ra;
  s.first_func = r.func;
  s.first_frame = r.frame;
  s.first_w = r.w;
  // The table starts zeroed, so without this seed the minimum would stay 0 whatever was written.
  s.min_new = s.max_new = s.or_new = r.new_val;
  s.transitions[0] = r.new_val;
  s.transition_count = 1;
}

void put_summary(TraceText& text, const BootWriteSummary& s) {
  text.put("{\"addr\":\"0x%08X\",\"writes\":%llu,\"first_seq\":%llu,\"last_seq\":%llu,\"first_new\":\"0x%08X\","
           "\"last_new\":\"0x%08X\",\"first_pc\":\"0x%08X\",\"last_pc\":\"0x%08X\",\"first_ra\":\"0x%08X\","
           "\"last_ra\":\"0x%08X\",\"first_func\":\"0x%08X\",\"last_func\":\"0x%08X\",\"first_frame\":%u,"
           "\"last_frame\":%u,\"first_w\":%u,\"last_w\":%u,\"nonzero_writes\":%u,\"min_new\":\"0x%08X\","
           "\"max_new\":\"0x%08X\",\"or_new\":\"0x%08X\",\"has_ff\":%s,\"has_ffff\":%s",
           s.addr, static_cast<unsigned long long>(s.writes), static_cast<unsigned long long>(s.first_seq),
           static_cast<unsigned long long>(s.last_seq), s.first_new, s.last_new, s.first_pc, s.last_pc, s.first_ra,
           s.last_ra, s.first_func, s.last_func, s.first_frame, s.last_frame, s.first_w, s.last_w, s.nonzero_writes,
           s.min_new, s.max_new, s.or_new, s.has_ff != 0 ? "true" : "false", s.has_ffff != 0 ? "true" : "false");
  // An address that only ever received zeros has no such write, so the members are left out
  // instead of showing misleading zeros.
  if (s.nonzero_writes > 0) {
    text.put(",\"first_nonzero_seq\":%llu,\"first_nonzero_new\":\"0x%08X\",\"first_nonzero_pc\":\"0x%08X\","
             "\"first_nonzero_frame\":%u",
             static_cast<unsigned long long>(s.first_nonzero_seq), s.first_nonzero_new, s.first_nonzero_pc,
             s.first_nonzero_frame);
  }
  text.put(",\"transitions\":[");
  // The count may be beyond the array, so output stops at the values really held while
  // transition_count still gives the full number.
  const uint32_t held = std::min<uint32_t>(s.transition_count, kTransitionsHeld);
  for (uint32_t i = 0; i < held; ++i) text.put("%s\"0x%08X\"", i == 0 ? "" : ",", s.transitions[i]);
  text.put("],\"transition_count\":%u}", s.transition_count);
}

}  // namespace

// Shared by the ring stats commands. A negative ranges drops that member from the reply, for a
// store without a range table; the tail buffer has room for the key and any int.
void trace_send_stats(int id, uint64_t total, uint64_t capacity, int ranges) {
  char tail[32] = "";
  if (ranges >= 0) std::snprintf(tail, sizeof tail, ",\"ranges\":%d", ranges);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%llu,\"oldest_seq\":%llu,\"newest_seq\":%llu%s}",
                        id, static_cast<unsigned long long>(total), static_cast<unsigned long long>(capacity),
                        static_cast<unsigned long long>(trace_ring_oldest(total, capacity)),
                        static_cast<unsigned long long>(trace_ring_newest(total)), tail);
}

// Appends to the table it is given and answers the request itself. The count rises only after both
// addresses have parsed, so a refused request leaves the table as it was. Equal or overlapping
// ranges are not merged; each takes its own slot.
void trace_range_arm(int id, const char* line, TraceRange* ranges, int capacity, int* count) {
  if (*count >= capacity) return debug_server_reply_error(id, "max ranges reached");
  uint32_t lo = 0;
  uint32_t hi = 0;
  if (!trace_range_args(id, line, &lo, &hi)) return;
  const int slot = (*count)++;
  ranges[slot] = TraceRange{lo, hi};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo, hi);
}

// On failure the error reply has already been sent, so the caller must return without sending
// another. On success both bounds are physical: 0xA0079DF0 becomes 0x00079DF0.
bool trace_range_args(int id, const char* line, uint32_t* lo, uint32_t* hi) {
  if (!debug_hex_arg(line, "lo", lo)) {
    debug_server_reply_error(id, "missing lo");
    return false;
  }
  if (!debug_hex_arg(line, "hi", hi)) {
    debug_server_reply_error(id, "missing hi");
    return false;
  }
  *lo &= kPhysMask;
  *hi &= kPhysMask;
  return true;
}

// Brings the ranged trace to its initial state: an empty ring and the preset ranges. A repeated
// call drops the ranges armed since, along with the records.
void debug_wtrace_start() {
  // The clear runs only if the ring could be mapped; the range table is set up either way, so the
  // range commands work without a ring.
  if (debug_ring_get(&s_wt.ring, kWtraceSize) != nullptr) debug_ring_clear(s_wt.ring, kWtraceSize * sizeof(WriteTraceRecord));
  s_wt.seq = 0;
  std::memcpy(s_wt.ranges, kPresetRanges, sizeof kPresetRanges);
  s_wt.range_count = static_cast<int>(std::size(kPresetRanges));
}

// Prepares the other three stores. Each mapping is tested separately, so one that fails does not
// keep the rest from being used.
void debug_wtrace_more_start() {
  if (debug_ring_get(&s_wt.boot, kWtraceBootSize) != nullptr) {
    debug_ring_clear(s_wt.boot, kWtraceBootSize * sizeof(WriteTraceRecord));
  }
  if (debug_ring_get(&s_wt.all, kWtraceAllSize) != nullptr) debug_ring_clear(s_wt.all, kWtraceAllSize * sizeof(WriteAllRecord));
  if (debug_ring_get(&s_wt.trans, kWtraceTransSize) != nullptr) {
    debug_ring_clear(s_wt.trans, kWtraceTransSize * sizeof(WriteTransRecord));
  }
  s_wt.boot_count = 0;
  s_wt.boot_total = 0;
  s_wt.all_seq = 0;
  s_wt.trans_seq = 0;
  s_wt.boot_range_count = 1;
  s_wt.trans_range_count = 1;
}

// The unmapping must come before the state is zeroed, because the pointers it needs live there.
// Afterwards the dumps answer "not initialized" until the start functions run again.
void debug_wtrace_reset() {
  debug_ring_unmap(s_wt.ring, kWtraceSize * sizeof(WriteTraceRecord));
  debug_ring_unmap(s_wt.boot, kWtraceBootSize * sizeof(WriteTraceRecord));
  debug_ring_unmap(s_wt.all, kWtraceAllSize * sizeof(WriteAllRecord));
  debug_ring_unmap(s_wt.trans, kWtraceTransSize * sizeof(WriteTransRecord));
  s_wt = WtraceState{};
}

// The slot follows from the running counter, not from record.seq, which is stored as given. A test
// can therefore plant a slot whose sequence does not match its place.
void debug_wtrace_test_append(const WriteTraceRecord& record) {
  if (s_wt.ring == nullptr) return;
  s_wt.ring[s_wt.seq++ % kWtraceSize] = record;
}

// A full store keeps its first records and drops the new one, but boot_total still rises, so the
// stats show that writes were missed.
void debug_wtrace_boot_test_append(const WriteTraceRecord& record) {
  if (s_wt.boot == nullptr) return;
  ++s_wt.boot_total;
  if (s_wt.boot_count < kWtraceBootSize) s_wt.boot[s_wt.boot_count++] = record;
}

void debug_wtrace_all_test_append(const WriteAllRecord& record) {
  if (s_wt.all == nullptr) return;
  s_wt.all[s_wt.all_seq++ % kWtraceAllSize] = record;
}

void debug_wtrace_trans_test_append(const WriteTransRecord& record) {
  if (s_wt.trans == nullptr) return;
  s_wt.trans[s_wt.trans_seq++ % kWtraceTransSize] = record;
}

// ---- Range table

void handle_wtrace_arm(int id, const char* line) {
  trace_range_arm(id, line, s_wt.ranges, kWtraceMaxRanges, &s_wt.range_count);
}

// Removing a slot moves the later ones down by one: after slot 1 of three is disarmed, the former
// slot 2 answers as slot 1. A client must therefore read its slot numbers again after this.
void handle_wtrace_disarm(int id, const char* line) {
  const int slot = json_get_int(line, "slot", -1);
  if (slot < 0 || slot >= s_wt.range_count) return debug_server_reply_error(id, "invalid slot");
  // Source and destination overlap, hence memmove. For the last slot the length is 0 and only the
  // count changes.
  std::memmove(&s_wt.ranges[slot], &s_wt.ranges[slot + 1], sizeof(TraceRange) * (s_wt.range_count - slot - 1));
  --s_wt.range_count;
  debug_server_reply_ok(id);
}

void handle_wtrace_disarm_all(int id, const char*) {
  // Dropping the count is enough, since readers stop there and later arms overwrite the old
  // entries.
  s_wt.range_count = 0;
  debug_server_reply_ok(id);
}

// Replaces the whole table with one range in slot 0, so presets and armed ranges are gone. Equal
// bounds describe an empty range and leave the table with no ranges at all.
void handle_wtrace_range(int id, const char* line) {
  uint32_t lo = 0;
  uint32_t hi = 0;
  if (!trace_range_args(id, line, &lo, &hi)) return;
  s_wt.ranges[0] = TraceRange{lo, hi};
  s_wt.range_count = lo == hi ? 0 : 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_wtrace_ranges(int id, const char*) {
  // A range entry takes less than 64 bytes and the table is bounded, so the loop needs no check of
  // the text length. The extra 128 bytes hold the head and the closing brackets.
  TraceText text(static_cast<size_t>(kWtraceMaxRanges) * 64 + 128);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_wt.range_count);
  for (int i = 0; i < s_wt.range_count; ++i) {
    text.put("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i == 0 ? "" : ",", i, s_wt.ranges[i].lo,
             s_wt.ranges[i].hi);
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

// ---- Ranged write trace

void handle_wtrace_reset(int id, const char*) {
  s_wt.seq = 0;
  // An unmapped ring is passed with length 0. The range table is not touched, so the same ranges
  // stay armed.
  debug_ring_clear(s_wt.ring, s_wt.ring != nullptr ? kWtraceSize * sizeof(WriteTraceRecord) : 0);
  debug_server_reply_ok(id);
}

void handle_wtrace_stats(int id, const char*) { trace_send_stats(id, s_wt.seq, kWtraceSize, s_wt.range_count); }

// Count limits the entries sent, not the records searched: the filters run first, so a rare
// address is looked for through all the held records.
void handle_wtrace_dump(int id, const char* line) {
  if (s_wt.ring == nullptr) return debug_server_reply_error(id, "trace not initialized");
  const AddrFilter addr = addr_filter(line);
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const int count = clamped_count(line, kDumpDefault, kDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  // An entry stays below 400 bytes, so 512 for each leaves room for the requested number; the
  // extra 256 bytes cover the closing text.
  const size_t limit = static_cast<size_t>(count) * 512;
  TraceText text(limit + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const uint64_t total = s_wt.seq;
  const uint64_t available = trace_ring_available(total, kWtraceSize);
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  uint32_t emitted = 0;
  for (uint64_t i = 0; i < available && emitted < static_cast<uint32_t>(count) && text.used() < limit; ++i) {
    // With total 1000 and 256 available, the newest order runs 999, 998 and so on, and the other
    // order starts at 744.
    const uint64_t seq = newest ? total - 1 - i : total - available + i;
    const WriteTraceRecord* r = trace_ring_held(s_wt.ring, kWtraceSize, seq);
    // A null result means the slot does not hold this sequence, as with a planted stale record; it
    // is skipped and does not use up the count.
    if (r == nullptr || !addr.pass(r->addr)) continue;
    // Widened to a signed 64-bit value, because comparing the frame with an int could otherwise
    // turn the int unsigned. Both frame bounds are inclusive, and a negative one is open.
    const int64_t frame = r->frame;
    if ((frame_lo >= 0 && frame < frame_lo) || (frame_hi >= 0 && frame > frame_hi)) continue;
    if (emitted++ != 0) text.put(",");
    put_write_record(text, *r);
    text.put(",\"dma_ch\":%d}", r->dma_ch);
  }
  text.put("],\"emitted\":%u}", emitted);
  debug_server_send_line(text.data());
}

// ---- Boot store

void handle_wtrace_boot_stats(int id, const char*) {
  // newest_seq is derived from the total, so once the store is full it can name a record that was
  // not kept; "stored" gives the number that was.
  const uint64_t total = s_wt.boot_total;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"capacity\":%u,\"newest_seq\":%llu,"
                        "\"ranges\":%d,\"full\":%s}",
                        id, static_cast<unsigned long long>(total), s_wt.boot_count, kWtraceBootSize,
                        static_cast<unsigned long long>(trace_ring_newest(total)), s_wt.boot_range_count,
                        s_wt.boot_count >= kWtraceBootSize ? "true" : "false");
}

// Empties a full store, so that it takes records again from slot 0.
void handle_wtrace_boot_reset(int id, const char*) {
  s_wt.boot_total = 0;
  s_wt.boot_count = 0;
  debug_ring_clear(s_wt.boot, s_wt.boot != nullptr ? kWtraceBootSize * sizeof(WriteTraceRecord) : 0);
  debug_server_reply_ok(id);
}

// Slots are never overwritten here, so the loop indexes them directly and needs neither the modulo
// nor the sequence check of the ring dumps.
void handle_wtrace_boot_dump(int id, const char* line) {
  if (s_wt.boot == nullptr) return debug_server_reply_error(id, "boot trace not initialized");
  const AddrFilter addr = addr_filter(line);
  const int count = clamped_count(line, kDumpDefault, kBootDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const size_t limit = static_cast<size_t>(count) * 512;
  TraceText text(limit + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const uint32_t stored = s_wt.boot_count;
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"entries\":[", id,
           static_cast<unsigned long long>(s_wt.boot_total), stored);
  uint32_t emitted = 0;
  for (uint32_t i = 0; i < stored && emitted < static_cast<uint32_t>(count) && text.used() < limit; ++i) {
    // With 10 stored, the newest order reads slots 9 down to 0.
    const WriteTraceRecord& r = s_wt.boot[newest ? stored - 1 - i : i];
    if (!addr.pass(r.addr)) continue;
    if (emitted++ != 0) text.put(",");
    put_write_record(text, r);
    text.put("}");
  }
  text.put("],\"emitted\":%u}", emitted);
  debug_server_send_line(text.data());
}

// Groups the stored writes by address in one pass. Entries appear in the order in which each
// address was first written, because the table is only appended to.
void handle_wtrace_boot_summary(int id, const char* line) {
  if (s_wt.boot == nullptr) return debug_server_reply_error(id, "boot trace not initialized");
  const AddrFilter addr = addr_filter(line);
  const uint32_t max_addrs =
      static_cast<uint32_t>(std::clamp(json_get_int(line, "max_addrs", kSummaryDefault), 1, kSummaryMax));
  // The trailing parentheses zero the table; fold_boot_record relies on that for its counters and
  // flags.
  std::unique_ptr<BootWriteSummary[]> table(new (std::nothrow) BootWriteSummary[max_addrs]());
  const size_t size = static_cast<size_t>(max_addrs) * 1024 + 512;
  TraceText text(size);
  if (!table || !text.ok()) return debug_server_reply_error(id, "oom");
  uint32_t distinct = 0;
  bool overflow = false;
  for (uint32_t i = 0; i < s_wt.boot_count; ++i) {
    const WriteTraceRecord& r = s_wt.boot[i];
    if (!addr.pass(r.addr)) continue;
    BootWriteSummary* s = nullptr;
    // A linear search over the addresses found so far, run once per stored record, so the cost
    // grows with max_addrs.
    for (uint32_t k = 0; k < distinct && s == nullptr; ++k) {
      if (table[k].addr == r.addr) s = &table[k];
    }
    if (s != nullptr) {
      // Compared with the previous write to the same address, before the fold replaces it. Writes
      // of 1, 1, 2, 1 give the transitions 1, 2, 1 and a count of 3.
      if (r.new_val != s->last_new) {
        if (s->transition_count < kTransitionsHeld) s->transitions[s->transition_count] = r.new_val;
        ++s->transition_count;
      }
    } else if (distinct == max_addrs) {
      // A full table turns away new addresses only; writes to those already in it are still
      // folded, so the entries shown are complete even when overflow is true.
      overflow = true;
      continue;
    } else {
      s = &table[distinct++];
      start_summary(*s, r);
    }
    fold_boot_record(*s, r);
  }
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%u,\"distinct\":%u,\"overflow\":%s,\"entries\":[", id,
           static_cast<unsigned long long>(s_wt.boot_total), s_wt.boot_count, distinct, overflow ? "true" : "false");
  // Stops with 1024 bytes left, enough for one more entry of at most some 820 bytes and the
  // closing brackets.
  for (uint32_t k = 0; k < distinct && text.used() < size - 1024; ++k) {
    if (k != 0) text.put(",");
    put_summary(text, table[k]);
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

// ---- All-writes ring

void handle_wtrace_all_stats(int id, const char*) { trace_send_stats(id, s_wt.all_seq, kWtraceAllSize, -1); }

// Restarts the numbering at 0, so a client that remembers sequences from before must forget them.
void handle_wtrace_all_reset(int id, const char*) {
  s_wt.all_seq = 0;
  debug_ring_clear(s_wt.all, s_wt.all != nullptr ? kWtraceAllSize * sizeof(WriteAllRecord) : 0);
  debug_server_reply_ok(id);
}

// Works like the ranged dump but without a frame filter. Its shorter records, about 130 bytes at
// most, need only 200 bytes each.
void handle_wtrace_all_dump(int id, const char* line) {
  if (s_wt.all == nullptr) return debug_server_reply_error(id, "wtrace_all not initialized");
  const AddrFilter addr = addr_filter(line);
  const int count = clamped_count(line, kDumpDefault, kDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const size_t limit = static_cast<size_t>(count) * 200;
  TraceText text(limit + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const uint64_t total = s_wt.all_seq;
  const uint64_t available = trace_ring_available(total, kWtraceAllSize);
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  uint32_t emitted = 0;
  for (uint64_t i = 0; i < available && emitted < static_cast<uint32_t>(count) && text.used() < limit; ++i) {
    const uint64_t seq = newest ? total - 1 - i : total - available + i;
    const WriteAllRecord* r = trace_ring_held(s_wt.all, kWtraceAllSize, seq);
    if (r == nullptr || !addr.pass(r->addr)) continue;
    if (emitted++ != 0) text.put(",");
    put_all_record(text, *r);
  }
  text.put("],\"emitted\":%u}", emitted);
  debug_server_send_line(text.data());
}

// ---- Trans ring

void handle_wtrace_trans_stats(int id, const char*) {
  trace_send_stats(id, s_wt.trans_seq, kWtraceTransSize, s_wt.trans_range_count);
}

void handle_wtrace_trans_reset(int id, const char*) {
  s_wt.trans_seq = 0;
  debug_ring_clear(s_wt.trans, s_wt.trans != nullptr ? kWtraceTransSize * sizeof(WriteTransRecord) : 0);
  debug_server_reply_ok(id);
}

// Besides the two orders it can resume at a sequence, which lets a client page forward: pass the
// last received sequence plus one as seq_lo in the next request.
void handle_wtrace_trans_dump(int id, const char* line) {
  if (s_wt.trans == nullptr) return debug_server_reply_error(id, "wtrace_trans not initialized");
  const AddrFilter addr = addr_filter(line);
  const int count = clamped_count(line, kDumpDefault, kDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const size_t size = static_cast<size_t>(count) * 448 + 256;
  // Lies 448 bytes below the buffer size, which holds one whole entry of some 310 bytes and the
  // closing text. With count 1 it is 256, still above the length of the head, so the loop can
  // start.
  const size_t limit = static_cast<size_t>(count) * 448 - 192;
  TraceText text(size);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const uint64_t total = s_wt.trans_seq;
  const uint64_t available = trace_ring_available(total, kWtraceTransSize);
  const uint64_t oldest = total - available;
  uint64_t start = oldest;
  uint64_t seq_lo = 0;
  // Clamped to the held part: with oldest 500 and total 900, a seq_lo of 100 starts at 500, 700
  // stays, and 2000 becomes 900, which gives an empty list instead of an underflow in span. In
  // newest order the argument is not read.
  if (!newest && trace_number_arg(line, "seq_lo", &seq_lo)) start = std::min(std::max(seq_lo, oldest), total);
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  uint32_t emitted = 0;
  const uint64_t span = total - start;
  for (uint64_t i = 0; i < span && emitted < static_cast<uint32_t>(count) && text.used() < limit; ++i) {
    const uint64_t seq = newest ? total - 1 - i : start + i;
    // A slot overwritten or cleared since holds another sequence.
    const WriteTransRecord* r = trace_ring_held(s_wt.trans, kWtraceTransSize, seq);
    if (r == nullptr || !addr.pass(r->addr)) continue;
    if (emitted++ != 0) text.put(",");
    text.put("{\"seq\":%llu,\"addr\":\"0x%08X\",\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
             "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\","
             "\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
             static_cast<unsigned long long>(r->seq), r->addr, r->old_val, r->new_val, r->pc, r->func, r->ra, r->sp,
             r->s0, r->s1, r->s2, r->s3, r->stk20, r->stk40, r->frame, r->w);
  }
  text.put("],\"emitted\":%u}", emitted);
  debug_server_send_line(text.data());
}

// ---- Freeze dump sections

void debug_wtrace_all_json(FILE* file, uint32_t limit) {
  // Writes the entries separated by commas but without enclosing brackets, which the caller has to
  // supply. The limit caps the number of records, so that a freeze dump stays manageable.
  const uint64_t total = s_wt.all_seq;
  bool first = true;
  trace_ring_each(s_wt.all, kWtraceAllSize, total, std::min<uint64_t>(trace_ring_available(total, kWtraceAllSize), limit),
                  [&](const WriteAllRecord& r) {
                    // Each record gets a small text of its own, so memory use does not grow with
                    // the limit.
                    TraceText entry(256);
                    put_all_record(entry, r);
                    std::fprintf(file, "%s%s", first ? "" : ",", entry.data());
                    first = false;
                  });
}

// The same scheme for the ranged trace, again without the enclosing brackets.
void debug_wtrace_json(FILE* file, uint32_t limit) {
  const uint64_t total = s_wt.seq;
  bool first = true;
  trace_ring_each(s_wt.ring, kWtraceSize, total, std::min<uint64_t>(trace_ring_available(total, kWtraceSize), limit),
                  [&](const WriteTraceRecord& r) {
                    TraceText entry(512);
                    put_write_record(entry, r);
                    // The brace closes the object that put_write_record leaves open; dma_ch is not
                    // part of this form.
                    std::fprintf(file, "%s%s}", first ? "" : ",", entry.data());
                    first = false;
                  });
}
