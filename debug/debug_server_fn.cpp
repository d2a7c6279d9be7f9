// Direct function entry and exit trace: two rings of the debug server, their
// counters and address filter, and the commands that set the filter, clear
// the rings and read them.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/fntrace.h"
#include "debug/debug_fn_trace.h"
#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_text.h"

namespace {

// ANDing a sequence number with this mask gives its slot. That equals a modulo only while
// kFnRingSize is a power of two.
constexpr uint32_t kFnRingMask = kFnRingSize - 1;
// The default low sequence bound of a dump looks this far back.
constexpr uint64_t kFnDumpWindow = 1048576;
// At the 640 bytes allowed for an entry record, 2048 records make a text buffer of 1310976 bytes,
// with the 256 bytes for head and tail included.
constexpr int kFnDumpMaxCount = 2048;

// Both sequence counters hold the number of records written and, at once, the number the next
// record takes, so valid numbers lie below them.
struct FnTraceState {
  FnEntryRecord* entry;  // null until the server starts
  FnExitRecord* exit;
  uint64_t entry_seq;
  uint64_t exit_seq;
  int32_t stack_top;
  uint64_t unmatched_returns;
  uint64_t stack_overflows;
  uint64_t tail_calls;
  uint64_t direct_seen;
  uint64_t direct_no_cpu;
  uint64_t direct_filtered;
  // Set to 1 by a usable PSX_FN_FILTER at the start or by handle_fn_filter. The dumps below don't
  // consult it or the filter bounds; they take address bounds of their own from the request.
  int32_t active;
  uint32_t filter_lo = 0;
  uint32_t filter_hi = 0xFFFFFFFFu;
};
FnTraceState s_fn;

// Numbering restarts at 0, so a record left in its slot could match a sequence number again.
// Callers therefore also clear rings that they did not just obtain. The filter and its active flag
// stay as they are.
void reset_counters() {
  s_fn.entry_seq = 0;
  s_fn.exit_seq = 0;
  s_fn.stack_top = 0;
  s_fn.unmatched_returns = 0;
  s_fn.stack_overflows = 0;
  s_fn.tail_calls = 0;
  s_fn.direct_seen = 0;
  s_fn.direct_no_cpu = 0;
  s_fn.direct_filtered = 0;
}

void clear_rings() {
  if (s_fn.entry != nullptr) debug_ring_clear(s_fn.entry, kFnRingSize * sizeof(FnEntryRecord));
  if (s_fn.exit != nullptr) debug_ring_clear(s_fn.exit, kFnRingSize * sizeof(FnExitRecord));
}

// One number of "PSX_FN_FILTER" (base prefix allowed); null when none starts at `p`.
const char* parse_bound(const char* p, uint32_t* out) {
  // strtoull would also take leading blanks and a sign, and would turn "-1" into a huge value;
  // demanding a digit first rules both out. The cast is needed because isdigit is undefined for
  // negative char values.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(p, &end, 0);
  // A number too long for strtoull comes back as its largest value, so this range test refuses it
  // as well.
  if (end == p || value > 0xFFFFFFFFull) return nullptr;
  *out = static_cast<uint32_t>(value);
  return end;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// "low <sep> high" with one separator out of ",-:;"; false when it does not parse.
bool parse_filter(const char* text, uint32_t* lo, uint32_t* hi) {
  // "0x1000 - 0x2000" gives lo 0x1000, skips the blank, takes '-' as separator, skips the next
  // blank and gives hi 0x2000. Text after the second number is ignored. A failure may come after
  // lo was written, so callers should pass temporaries.
  const char* p = parse_bound(text, lo);
  if (p == nullptr) return false;
  p = skip_blanks(p);
  // strchr also finds the terminating zero, so the end of the text must be tested first; otherwise
  // it would pass as a separator and p + 1 would lie beyond the string.
  if (*p == '\0' || std::strchr(",-:;", *p) == nullptr) return false;
  p = parse_bound(skip_blanks(p + 1), hi);
  return p != nullptr;
}

// Sequence bounds, address bounds and count of a dump request over a ring
// that has written `total` records.
struct FnDumpArgs {
  uint64_t seq_lo, seq_hi;
  uint32_t addr_lo, addr_hi;
  int count;
};

// Base 0 accepts decimal, 0x and octal text. Text without a number yields 0, not the fallback,
// which is kept for a null result of json_get_str.
uint64_t seq_arg(const char* line, const char* key, uint64_t fallback) {
  char text[32];
  if (json_get_str(line, key, text) == nullptr) return fallback;
  return std::strtoull(text, nullptr, 0);
}

FnDumpArgs fn_dump_parse(const char* line, uint64_t total) {
  FnDumpArgs a{};
  // With 2000000 records written the default low bound is 951424. A smaller total than the window
  // gives 0, since the unsigned subtraction would wrap.
  a.seq_lo = seq_arg(line, "seq_lo", total >= kFnDumpWindow ? total - kFnDumpWindow : 0);
  a.seq_hi = seq_arg(line, "seq_hi", total);
  a.addr_lo = 0;
  a.addr_hi = 0xFFFFFFFFu;
  debug_hex_arg(line, "addr_lo", &a.addr_lo);
  debug_hex_arg(line, "addr_hi", &a.addr_hi);
  a.count = std::clamp(json_get_int(line, "count", 256), 1, kFnDumpMaxCount);
  return a;
}

uint64_t oldest_of(uint64_t total) { return total >= kFnRingSize ? total - kFnRingSize : 0; }

// Walks seq_lo..seq_hi-1 of a ring; `emit` writes one record (false: not shown).
template <typename Record, typename Emit>
void fn_dump(int id, const char* line, const Record* ring, uint64_t total, size_t per_entry, Emit emit) {
  if (ring == nullptr) return debug_server_reply_error(id, "not initialized");
  FnDumpArgs a = fn_dump_parse(line, total);
  const uint64_t oldest = oldest_of(total);
  // Requested bounds are narrowed to what the ring can still hold. If that leaves seq_lo at or
  // above seq_hi, the loop doesn't run and the reply has an empty list.
  a.seq_hi = std::min(a.seq_hi, total);
  a.seq_lo = std::max(a.seq_lo, oldest);
  const size_t size = static_cast<size_t>(a.count) * per_entry + 256;
  TraceText text(size);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest),
           static_cast<unsigned long long>(a.seq_lo), static_cast<unsigned long long>(a.seq_hi));
  int emitted = 0;
  // The walk runs from old to new and ends at the range's end, at the requested count or when less
  // than one record's budget is left. Records dropped by the address bounds don't use up the
  // count.
  for (uint64_t seq = a.seq_lo; seq < a.seq_hi && emitted < a.count && size - text.used() >= per_entry; ++seq) {
    const Record& r = ring[seq & kFnRingMask];
    // A slot still holding an older record (cleared or not yet rewritten)
    // is not this sequence number's.
    if (r.seq != seq || r.func < a.addr_lo || r.func >= a.addr_hi) continue;
    emit(text, emitted == 0 ? "" : ",", r);
    ++emitted;
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

// Both branches below close the JSON object, so a new field for both forms belongs in the first
// put. The full form serves handle_fn_entry_dump, the short one handle_fn_entry_tail.
void put_entry(TraceText& text, const char* comma, const FnEntryRecord& r, bool full) {
  text.put("%s{\"seq\":\"0x%08llX\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
           "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\","
           "\"s2\":\"0x%08X\",\"s3\":\"0x%08X\"",
           comma, static_cast<unsigned long long>(r.seq), r.func, r.ra, r.a0, r.a1, r.a2, r.a3, r.t1, r.s0, r.s1, r.s2,
           r.s3);
  if (full) {
    text.put(",\"depth\":%u,\"frame\":%u,\"exit_seq\":%llu}", r.depth, r.frame,
             static_cast<unsigned long long>(r.exit_seq));
  } else {
    text.put(",\"frame\":%u}", r.frame);
  }
}

}  // namespace

void debug_fn_trace_start() {
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
  // Must be read before debug_ring_get sets the pointer. On a later start the rings still hold the
  // previous run's records and have to be cleared.
  const bool fresh = s_fn.entry == nullptr;
  debug_ring_get(&s_fn.entry, kFnRingSize);
  debug_ring_get(&s_fn.exit, kFnRingSize);
  if (!fresh) clear_rings();
  reset_counters();
  s_fn.active = 0;
  s_fn.filter_lo = 0;
  s_fn.filter_hi = 0xFFFFFFFFu;
  const char* env = std::getenv("PSX_FN_FILTER");
  uint32_t lo = 0;
  uint32_t hi = 0;
  // The bounds are parsed into locals, so a text that fails halfway, or one with lo equal to or
  // above hi, leaves the full range and active at 0.
  if (env != nullptr && env[0] != '\0' && parse_filter(env, &lo, &hi) && lo < hi) {
    s_fn.filter_lo = lo;
    s_fn.filter_hi = hi;
    s_fn.active = 1;
  }
}

uint64_t debug_fn_entry_total() { return s_fn.entry_seq; }

// Refuses numbers not written yet, numbers already overwritten and slots whose own seq differs. On
// false, out is left untouched.
bool debug_fn_entry_get(uint64_t seq, FnEntryRecord* out) {
  if (s_fn.entry == nullptr || seq >= s_fn.entry_seq || seq < oldest_of(s_fn.entry_seq)) return false;
  const FnEntryRecord& r = s_fn.entry[seq & kFnRingMask];
  if (r.seq != seq) return false;
  *out = r;
  return true;
}

bool debug_fn_entry_func(uint64_t seq, uint32_t* func) {
  FnEntryRecord r{};
  if (!debug_fn_entry_get(seq, &r)) return false;
  *func = r.func;
  return true;
}

// Writes comma-separated objects without the enclosing brackets, which are the caller's to add,
// and nothing at all before the start.
void debug_fn_entry_json(FILE* file, uint32_t limit) {
  if (s_fn.entry == nullptr) return;
  const uint64_t total = s_fn.entry_seq;
  // Taking total into the minimum keeps total - n from wrapping: with a limit of 100 and 30
  // records written, the walk covers 0 to 29.
  const uint64_t n = std::min<uint64_t>({limit, kFnRingSize, total});
  bool first = true;
  for (uint64_t seq = total - n; seq < total; ++seq) {
    FnEntryRecord r{};
    if (!debug_fn_entry_get(seq, &r)) continue;
    std::fprintf(file,
                 "%s{\"seq\":%llu,\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t1\":\"0x%08X\",\"frame\":%u}",
                 first ? "" : ",", static_cast<unsigned long long>(seq), r.func, r.ra, r.a0, r.a1, r.a2, r.a3, r.t1,
                 r.frame);
    first = false;
  }
}

// The record is stored as given. Readers compare its seq with its position, so it must carry the
// current entry total to be found; another seq makes a slot that they skip.
void debug_fn_entry_test_append(const FnEntryRecord& record) {
  if (s_fn.entry == nullptr) return;
  s_fn.entry[s_fn.entry_seq & kFnRingMask] = record;
  ++s_fn.entry_seq;
}

void debug_fn_exit_test_append(const FnExitRecord& record) {
  if (s_fn.exit == nullptr) return;
  s_fn.exit[s_fn.exit_seq & kFnRingMask] = record;
  ++s_fn.exit_seq;
}

// The rings are unmapped first because the fresh state forgets their pointers. It also puts the
// filter back to the full range.
void debug_fn_trace_reset() {
  debug_ring_unmap(s_fn.entry, kFnRingSize * sizeof(FnEntryRecord));
  debug_ring_unmap(s_fn.exit, kFnRingSize * sizeof(FnExitRecord));
  s_fn = FnTraceState{};
}

// ---- Commands

void handle_fn_filter(int id, const char* line) {
  debug_hex_arg(line, "lo", &s_fn.filter_lo);
  debug_hex_arg(line, "hi", &s_fn.filter_hi);
  s_fn.active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":1}\n", id,
                        s_fn.filter_lo, s_fn.filter_hi);
}

// The bounds are kept and still show up in the stats.
void handle_fn_disable(int id, const char*) {
  s_fn.active = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

void handle_fn_clear(int id, const char*) {
  reset_counters();
  clear_rings();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_fn_stats(int id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,\"unmatched_returns\":%llu,"
      "\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%u,\"exit_capacity\":%u,"
      "\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":%llu,\"direct_no_cpu\":%llu,"
      "\"direct_filtered\":%llu}\n",
      id, static_cast<unsigned long long>(s_fn.entry_seq), static_cast<unsigned long long>(s_fn.exit_seq),
      s_fn.stack_top, static_cast<unsigned long long>(s_fn.unmatched_returns),
      static_cast<unsigned long long>(s_fn.stack_overflows), static_cast<unsigned long long>(s_fn.tail_calls),
      kFnRingSize, kFnRingSize, s_fn.filter_lo, s_fn.filter_hi, s_fn.active,
      static_cast<unsigned long long>(s_fn.direct_seen), static_cast<unsigned long long>(s_fn.direct_no_cpu),
      static_cast<unsigned long long>(s_fn.direct_filtered));
}

void handle_fn_entry_dump(int id, const char* line) {
  fn_dump(id, line, s_fn.entry, s_fn.entry_seq, 640,
          [](TraceText& text, const char* comma, const FnEntryRecord& r) { put_entry(text, comma, r, true); });
}

void handle_fn_exit_dump(int id, const char* line) {
  fn_dump(id, line, s_fn.exit, s_fn.exit_seq, 512, [](TraceText& text, const char* comma, const FnExitRecord& r) {
    text.put("%s{\"seq\":%llu,\"entry_seq\":%llu,\"func\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\","
             "\"depth\":%u,\"frame\":%u}",
             comma, static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.entry_seq), r.func,
             r.v0, r.v1, r.depth, r.frame);
  });
}

void handle_fn_entry_tail(int id, const char* line) {
  if (s_fn.entry == nullptr) return debug_server_reply_error(id, "not initialized");
  const int count = std::clamp(json_get_int(line, "count", 64), 1, 256);
  const uint64_t total = s_fn.entry_seq;
  // For a count of 64 writing stops at 32512 of 33024 bytes, which leaves 512 for the last record
  // and the closing. Even a count of 1 has a mark of 256, above the length of the reply's head.
  const size_t limit = static_cast<size_t>(count) * 512 - 256;
  TraceText text(static_cast<size_t>(count) * 512 + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<unsigned long long>(total));
  // Goes back count records, but not past the oldest one the ring can hold. The first case avoids
  // a wrap when fewer were written.
  const uint64_t start = total <= static_cast<uint64_t>(count) ? 0 : std::max(total - count, oldest_of(total));
  int emitted = 0;
  for (uint64_t seq = start; seq < total && text.used() < limit; ++seq) {
    const FnEntryRecord& r = s_fn.entry[seq & kFnRingMask];
    if (r.seq != seq) continue;
    put_entry(text, emitted == 0 ? "" : ",", r, false);
    ++emitted;
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}
