// Function-trace and dispatch commands: the arm list and call ring of the
// machine core's function trace, the unknown-dispatch ring with its count
// table, and the dispatcher's counters. Three commands of a per-dispatch
// trace that no longer exists keep their reply shapes with fixed values.
#include <algorithm>
#include <cstdlib>

#include "core/fntrace.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_ring.h"
#include "debug/debug_trace_text.h"

// Only read in this file, where handle_dispatch_stats reports it as static_hits.
uint64_t g_dispatch_static_hits = 0;

namespace {

constexpr size_t kFntraceDumpSize = 4194304;
// Writing may begin at or below this mark, 256 bytes before the buffer's end, so that the last
// record and the closing still fit. The unknown-dispatch tail keeps the same distance, the summary
// 128 bytes.
constexpr size_t kFntraceDumpLimit = 4194048;
constexpr size_t kUnknownLogSize = 2097152;
constexpr size_t kUnknownTailLimit = 2096896;
constexpr size_t kUnknownSummaryLimit = 2097024;
constexpr int kUnknownSummaryMax = 200;

// Lists addresses by falling hit count through repeated maximum search: each pass scans the table,
// prints the best slot and takes it out. This uses up the table, hence the rebuild at the end,
// which must also run when the listing stops early.
void put_unknown_summary(TraceText& text) {
  text.put("\"summary\":[");
  int listed = 0;
  while (listed < kUnknownSummaryMax && text.used() <= kUnknownSummaryLimit) {
    int best = -1;
    uint64_t best_hits = 0;
    for (uint32_t slot = 0; slot < kUnknownUniqueSlots; ++slot) {
      uint64_t hits = 0;
      // A returned address of 0 marks a slot to skip. The strict comparison leaves out zero counts
      // and lets the lower slot win a tie: counts 5, 9, 9 are listed as slot 1, slot 2, slot 0.
      if (crash_trace_unknown_slot(slot, &hits) != 0 && hits > best_hits) {
        best = static_cast<int>(slot);
        best_hits = hits;
      }
    }
    if (best < 0) break;
    text.put("%s{\"phys\":\"0x%08X\",\"count\":%llu}", listed == 0 ? "" : ",",
             crash_trace_unknown_slot(static_cast<uint32_t>(best), nullptr),
             static_cast<unsigned long long>(best_hits));
    // Without this the next pass would pick the same slot again. The address has to be printed
    // before, since it is read from the slot.
    crash_trace_unknown_slot_take(static_cast<uint32_t>(best));
    ++listed;
  }
  text.put("]}");
  // The table then holds the histogram of the ring's recent history again.
  crash_trace_unknown_rebuild();
}

}  // namespace

void handle_fntrace_arm(int id, const char* line) {
  uint32_t target = 0;
  if (!debug_hex_arg(line, "target", &target)) return debug_server_reply_error(id, "missing target");
  fntrace_arm(target);
  // Target 0 is handed to fntrace_arm like any other, but its reply names no target and no arm
  // count.
  if (target == 0) return debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%d}", id, target, fntrace_arm_count());
}

void handle_fntrace_arm_clear(int id, const char*) {
  fntrace_arm_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_fntrace_armed(int id, const char*) {
  TraceText text(2048);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  // Read once, so that the reported count and the number of listed targets agree.
  const int count = fntrace_arm_count();
  text.put("{\"id\":%d,\"ok\":true,\"count\":%d,\"targets\":[", id, count);
  for (int i = 0; i < count; ++i) text.put("%s\"0x%08X\"", i == 0 ? "" : ",", fntrace_arm_get(i));
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_fntrace_clear(int id, const char*) {
  fntrace_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Has two walks: a request with seq_lo or seq_hi goes forward through that range, one with neither
// goes from the newest record back. In both, count limits the records shown, not those looked at.
void handle_fntrace_dump(int id, const char* line) {
  uint32_t target_lo = 0;
  uint32_t target_hi = 0xFFFFFFFFu;
  debug_hex_arg(line, "target_lo", &target_lo);
  debug_hex_arg(line, "target_hi", &target_hi);
  uint64_t seq_lo = 0;
  uint64_t seq_hi = 0;
  const bool has_lo = trace_number_arg(line, "seq_lo", &seq_lo);
  const bool has_hi = trace_number_arg(line, "seq_hi", &seq_hi);
  const int count = std::clamp(json_get_int(line, "count", 256), 1, static_cast<int>(kFntraceRingSize));
  const uint64_t total = g_fntrace_seq;
  const uint64_t available = std::min<uint64_t>(total, kFntraceRingSize);
  const uint64_t oldest = total - available;
  const bool forward = has_lo || has_hi;
  if (forward) {
    // An upper bound of 0 stands for the end, which also covers a request that gives only seq_lo:
    // with 100 records written, seq_lo 90 shows 90 to 99.
    if (seq_hi == 0 || seq_hi > total) seq_hi = total;
    // Raised to the oldest record held, then capped at seq_hi, so the reply doesn't report a
    // reversed range.
    seq_lo = std::min(std::max(seq_lo, oldest), seq_hi);
  } else {
    // The backward walk uses no sequence range, and the reply says so with two zeros.
    seq_lo = 0;
    seq_hi = 0;
  }
  TraceText text(kFntraceDumpSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
           "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%d,\"entries\":[",
           id, static_cast<unsigned long long>(total), static_cast<unsigned long long>(available),
           static_cast<unsigned long long>(seq_lo), static_cast<unsigned long long>(seq_hi), target_lo, target_hi,
           fntrace_arm_count());
  int emitted = 0;
  auto visit = [&](uint64_t seq) {
    // The slot is read without comparing a stored number, so callers may pass only numbers from
    // oldest to total - 1. The mask needs a power-of-two ring size.
    const FntraceRecord& r = g_fntrace_ring[seq & (kFntraceRingSize - 1)];
    if (r.target < target_lo || r.target >= target_hi) return;
    text.put("%s{\"seq\":\"0x%08llX\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
             "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
             emitted == 0 ? "" : ",", static_cast<unsigned long long>(seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3,
             r.s3, r.sp, r.frame);
    ++emitted;
  };
  if (forward) {
    for (uint64_t seq = seq_lo; seq < seq_hi && emitted < count && text.used() <= kFntraceDumpLimit; ++seq) visit(seq);
  } else {
    // Since i stays below available, total - 1 - i doesn't go under oldest, and an empty ring runs
    // no pass.
    for (uint64_t i = 0; i < available && emitted < count && text.used() <= kFntraceDumpLimit; ++i) {
      visit(total - 1 - i);
    }
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

void handle_unknown_dispatch_log(int id, const char* line) {
  const int tail = json_get_int(line, "tail", 0);
  const uint64_t total = crash_trace_unknown_seq_get();
  const uint32_t unique = crash_trace_unknown_unique_count();
  TraceText text(kUnknownLogSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,", id, static_cast<unsigned long long>(total), unique);
  // No tail, or one below 1, asks for the summary. Returning here also keeps negative values from
  // the unsigned cast below.
  if (tail < 1) {
    put_unknown_summary(text);
    return debug_server_send_line(text.data());
  }
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), kUnknownRingSize, total});
  text.put("\"tail\":%llu,\"entries\":[", static_cast<unsigned long long>(n));
  bool first = true;
  for (uint64_t seq = total - n; seq < total && text.used() <= kUnknownTailLimit; ++seq) {
    UnknownDispatchRecord r{};
    crash_trace_unknown_get(&r, seq);
    // The record starts zeroed and its seq is compared with the one asked for, so a slot that
    // holds another record is left out and the list can be shorter than the tail announced.
    if (r.seq != seq) continue;
    text.put("%s{\"seq\":\"0x%08llX\",\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
             "\"a1\":\"0x%08X\",\"frame\":%u}",
             first ? "" : ",", static_cast<unsigned long long>(seq), r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
    first = false;
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_dispatch_stats(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%u}", id,
                        static_cast<unsigned long long>(g_dispatch_static_hits),
                        static_cast<unsigned long long>(crash_trace_unknown_seq_get()),
                        crash_trace_unknown_unique_count());
}

void handle_dispatch_check(int id, const char* line) {
  uint64_t addr = 0;
  trace_number_arg(line, "addr", &addr);
  // Here found depends on nothing but the address being 0, and total is fixed.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}\n", id,
                        static_cast<uint32_t>(addr), addr == 0 ? "true" : "false");
}

void handle_dispatch_tail(int id, const char* line) {
  // The count is read and dropped; the list is empty whatever was asked.
  json_get_int(line, "count", 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[", id);
  debug_server_send_line("]}");
}
