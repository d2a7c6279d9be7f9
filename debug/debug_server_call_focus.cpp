// The call-focus and saved-register commands. Both rings are read by
// sequence number: a slot is shown only for the sequence it holds.
#include "debug/debug_server_call_focus.h"

#include <algorithm>
#include <cstring>

#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_ring.h"
#include "debug/debug_trace_text.h"

namespace {

// Answers queries on two rings of register snapshots, one for call focus and one for saved
// registers. An append stores at its counter modulo the ring size and then advances the counter,
// which is therefore both the total and the next sequence number. Readers derive the oldest held
// number from it, walk the range in either direction and filter into a JSON reply. The call-focus
// ring has to be mapped by the start-up before it takes or shows records, whereas the
// saved-register ring maps itself at the first append.
constexpr int kCallFocusDumpDefault = 128;
constexpr int kCallFocusDumpMax = 512;
constexpr int kSregDumpDefault = 256;
constexpr int kSregDumpMax = 4096;
constexpr int kFindWindowDefault = 24;
constexpr int kFindWindowMax = 80;
constexpr size_t kSregLastSize = 1280;
// A saved-register search matches records of these functions alone unless the request sets
// yield_only to 0.
constexpr uint32_t kYieldPoints[] = {0x800223E0u, 0x800171D4u, 0x8005B40Cu};

// The position is the index into CallFocusRecord::values, so this order must follow the record's
// layout. call_focus_decimal picks its members by position too: 27 to 33 are obj30_0 to obj38, and
// 36 onwards starts at obj44. Inserting a name means moving those ranges.
constexpr const char* kCallFocusNames[kCallFocusFields] = {
    "func",    "ra",      "pc",    "frame", "sp",    "v0",    "v1",    "a0",    "a1",    "a2",
    "a3",      "t0",      "t1",    "s0",    "s1",    "s2",    "s3",    "stk10", "stk14", "stk18",
    "stk20",   "stk40",   "obj",   "obj10", "obj14", "obj18", "obj30", "obj30_0", "obj30_1", "obj34",
    "obj35",   "obj36",   "obj37", "obj38", "obj3c", "obj40", "obj44", "obj45", "obj46", "obj49",
    "obj4a",   "obj50",   "obje0", "obje3", "obje4", "obje5", "obje6", "obje8", "obje9", "objea",
};
// Members shown as decimals; the others are "0x%08X".
bool call_focus_decimal(uint32_t i) { return i == kCallFocusFrame || (i >= 27 && i <= 33) || i >= 36; }

// The two counters run independently. They grow past the ring sizes and are reduced only when a
// slot is addressed.
struct CallFocusState {
  CallFocusRecord* ring;  // null until the start-up
  uint64_t seq;
  SavedRegRecord* sreg;  // mapped at the first record
  uint64_t sreg_seq;
  uint8_t sreg_last[kSregLastSize];
};
CallFocusState s_cf;

uint64_t clamp_seq(uint64_t value, uint64_t lo, uint64_t hi) { return std::min(std::max(value, lo), hi); }

// A u32 number argument, or `fallback` when absent.
uint32_t number_or(const char* line, const char* key, uint32_t fallback) {
  uint64_t value = 0;
  // A larger number is cut to its low 32 bits.
  return trace_number_arg(line, key, &value) ? static_cast<uint32_t>(value) : fallback;
}

// Leaves the JSON object open; the caller adds the remaining members and the closing brace. total
// - available is the oldest sequence still held.
void put_sreg_head(TraceText& text, int id, uint64_t total, uint64_t available) {
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available),
           static_cast<unsigned long long>(total - available));
}

bool is_yield_point(uint32_t func) { return std::find(std::begin(kYieldPoints), std::end(kYieldPoints), func) != std::end(kYieldPoints); }

}  // namespace

// The one place here that maps the call-focus ring. Until it has succeeded, appends are dropped
// and a dump answers with an error.
void debug_call_focus_start() {
  if (debug_ring_get(&s_cf.ring, kCallFocusSize) != nullptr) {
    debug_ring_clear(s_cf.ring, kCallFocusSize * sizeof(CallFocusRecord));
  }
  s_cf.seq = 0;
}

void debug_call_focus_reset() {
  debug_ring_unmap(s_cf.ring, kCallFocusSize * sizeof(CallFocusRecord));
  debug_ring_unmap(s_cf.sreg, kSregTraceSize * sizeof(SavedRegRecord));
  // Comes after the unmapping because it overwrites the pointers to both rings. Afterwards call
  // focus needs a new start-up, while saved registers map again on demand.
  s_cf = CallFocusState{};
}

void debug_call_focus_test_append(const CallFocusRecord& record) {
  if (s_cf.ring == nullptr) return;
  // The record is stored as given, without writing the counter into it. The caller must set its
  // seq to the number it will get, 0 for the first after a start, or the readers will not find it
  // under that number.
  s_cf.ring[s_cf.seq++ % kCallFocusSize] = record;
}

void debug_sreg_trace_test_append(const SavedRegRecord& record) {
  if (debug_ring_get(&s_cf.sreg, kSregTraceSize) == nullptr) return;
  // As with call focus, the record must already carry the matching seq.
  s_cf.sreg[s_cf.sreg_seq++ % kSregTraceSize] = record;
}

// ---- Call focus

void handle_call_focus_stats(int id, const char*) { trace_send_stats(id, s_cf.seq, kCallFocusSize, -1); }

// Empties the ring but keeps it mapped, so recording can go on at once from sequence 0.
void handle_call_focus_reset(int id, const char*) {
  s_cf.seq = 0;
  debug_ring_clear(s_cf.ring, s_cf.ring != nullptr ? kCallFocusSize * sizeof(CallFocusRecord) : 0);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_call_focus_dump(int id, const char* line) {
  if (s_cf.ring == nullptr) return debug_server_reply_error(id, "call_focus not initialized");
  const uint64_t total = s_cf.seq;
  const uint64_t available = trace_ring_available(total, kCallFocusSize);
  const uint64_t oldest = total - available;
  uint64_t seq_lo = oldest;
  uint64_t seq_hi = total;
  // Bounds given by the client are pulled into the held range, and seq_hi is exclusive. With 100
  // records in total, a seq_hi of 200 becomes 100.
  if (trace_number_arg(line, "seq_lo", &seq_lo)) seq_lo = clamp_seq(seq_lo, oldest, total);
  if (trace_number_arg(line, "seq_hi", &seq_hi)) seq_hi = clamp_seq(seq_hi, oldest, total);
  uint32_t func_lo = 0;
  uint32_t func_hi = 0xFFFFFFFFu;
  // "func" takes precedence: when it is present, func_lo and func_hi from the request are not
  // read. One function is expressed as the half-open range from func to func + 1.
  if (debug_hex_arg(line, "func", &func_lo)) {
    func_hi = func_lo + 1;  // 0xFFFFFFFF gives an empty interval
  } else {
    debug_hex_arg(line, "func_lo", &func_lo);
    debug_hex_arg(line, "func_hi", &func_hi);
  }
  const uint32_t frame_lo = number_or(line, "frame_lo", 0);
  const uint32_t frame_hi = number_or(line, "frame_hi", 0xFFFFFFFFu);
  const int count = std::clamp(json_get_int(line, "count", kCallFocusDumpDefault), 1, kCallFocusDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  // An entry is started while the text is below this limit, which leaves 1280 bytes for it and the
  // closing. A full entry needs about 1000. For count 1 the limit is 256 in a buffer of 1536.
  const size_t limit = static_cast<size_t>(count) * 1280 - 1024;
  TraceText text(static_cast<size_t>(count) * 1280 + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
           "\"entries\":[",
           id, static_cast<unsigned long long>(total), static_cast<unsigned long long>(available),
           static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(seq_lo),
           static_cast<unsigned long long>(seq_hi));
  int emitted = 0;
  // Reversed bounds give an empty span instead of an unsigned wrap.
  const uint64_t span = seq_hi > seq_lo ? seq_hi - seq_lo : 0;
  for (uint64_t i = 0; i < span && emitted < count && text.used() < limit; ++i) {
    // With newest set, the walk goes down from seq_hi - 1, so the reply is in descending order.
    // count limits the matches, not the records examined.
    const uint64_t seq = newest ? seq_hi - 1 - i : seq_lo + i;
    const CallFocusRecord* r = trace_ring_held(s_cf.ring, kCallFocusSize, seq);
    if (r == nullptr) continue;
    const uint32_t func = r->values[kCallFocusFunc];
    const uint32_t frame = r->values[kCallFocusFrame];
    // The frame range excludes its upper end: frame_lo 10 with frame_hi 11 selects frame 10 alone.
    // The saved-register commands include theirs, so the same arguments select both frames there.
    if (func < func_lo || func >= func_hi || frame < frame_lo || frame >= frame_hi) continue;
    text.put("%s{\"seq\":%llu", emitted++ == 0 ? "" : ",", static_cast<unsigned long long>(r->seq));
    for (uint32_t k = 0; k < kCallFocusFields; ++k) {
      text.put(call_focus_decimal(k) ? ",\"%s\":%u" : ",\"%s\":\"0x%08X\"", kCallFocusNames[k], r->values[k]);
    }
    text.put("}");
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

// ---- Saved registers

void handle_sreg_trace_stats(int id, const char*) {
  const uint64_t total = s_cf.sreg_seq;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id,
                        static_cast<unsigned long long>(total),
                        static_cast<unsigned long long>(trace_ring_available(total, kSregTraceSize)), kSregTraceSize);
}

void handle_sreg_trace_clear(int id, const char*) {
  s_cf.sreg_seq = 0;
  debug_ring_clear(s_cf.sreg, s_cf.sreg != nullptr ? kSregTraceSize * sizeof(SavedRegRecord) : 0);
  std::memset(s_cf.sreg_last, 0, sizeof s_cf.sreg_last);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_sreg_trace_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", kSregDumpDefault), 1, kSregDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const uint64_t total = s_cf.sreg_seq;
  const uint64_t available = trace_ring_available(total, kSregTraceSize);
  const uint64_t oldest = total - available;
  uint32_t tcb = 0;
  const bool has_tcb = debug_hex_arg(line, "tcb", &tcb);
  uint32_t func_lo = 0;
  uint32_t func_hi = 0xFFFFFFFFu;
  debug_hex_arg(line, "func_lo", &func_lo);
  debug_hex_arg(line, "func_hi", &func_hi);
  const uint32_t frame_lo = number_or(line, "frame_lo", 0);
  const uint32_t frame_hi = number_or(line, "frame_hi", 0xFFFFFFFFu);
  // The AND of the two upper bounds is all ones only if both still are, so one comparison detects
  // a change to either. A tcb of 0 counts as a filter when given, hence the separate flag.
  const bool filtered = has_tcb || func_lo != 0 || frame_lo != 0 || (func_hi & frame_hi) != 0xFFFFFFFFu;
  uint64_t start = oldest;
  uint64_t seq_lo = 0;
  // An explicit seq_lo sets the start. Otherwise an unfiltered dump begins count records before
  // the end, so that ascending order still shows the latest: 1000 records and count 256 start at
  // 744. A filtered dump searches from the oldest record, since its matches may lie anywhere.
  if (trace_number_arg(line, "seq_lo", &seq_lo)) {
    start = clamp_seq(seq_lo, oldest, total);
  } else if (!filtered && static_cast<uint64_t>(count) < total) {
    start = std::max(total - static_cast<uint64_t>(count), oldest);
  }
  // Leaves 1024 bytes above the limit for the last entry and the closing; an entry takes at most
  // about 700.
  const size_t limit = static_cast<size_t>(count) * 1024 - 768;
  TraceText text(static_cast<size_t>(count) * 1024 + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  put_sreg_head(text, id, total, available);
  text.put(",\"entries\":[");
  int emitted = 0;
  for (uint64_t i = 0; i < total - start && emitted < count && text.used() < limit; ++i) {
    // Both directions cover the same range from start to total - 1. When there are more matches
    // than count, the direction decides which end is kept.
    const uint64_t seq = newest ? total - 1 - i : start + i;
    const SavedRegRecord* r = trace_ring_held(s_cf.sreg, kSregTraceSize, seq);
    if (r == nullptr || (has_tcb && r->tcb != tcb) || r->func < func_lo || r->func >= func_hi ||
        r->frame < frame_lo || r->frame > frame_hi) {
      continue;
    }
    text.put("%s{\"seq\":%llu,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
             "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"s4\":\"0x%08X\",\"s5\":\"0x%08X\","
             "\"s6\":\"0x%08X\",\"s7\":\"0x%08X\",\"prev_s0\":\"0x%08X\",\"prev_s1\":\"0x%08X\",\"prev_s2\":\"0x%08X\","
             "\"prev_s3\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
             "\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\",\"stk20\":\"0x%08X\","
             "\"stk28\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\","
             "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"frame\":%u,\"reason\":%u}",
             emitted++ == 0 ? "" : ",", static_cast<unsigned long long>(r->seq), r->tcb, r->func, r->ra, r->sp, r->s0,
             r->s1, r->s2, r->s3, r->s4, r->s5, r->s6, r->s7, r->prev_s0, r->prev_s1, r->prev_s2, r->prev_s3, r->a0,
             r->a1, r->a2, r->a3, r->stk10, r->stk14, r->stk18, r->stk1c, r->stk20, r->stk28, r->stk40, r->task_ptr,
             r->task_state, r->task_mode, r->task_submode, r->frame, r->reason);
  }
  text.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(text.data());
}

void handle_sreg_trace_find(int id, const char* line) {
  const uint64_t total = s_cf.sreg_seq;
  // Returning here keeps the later total - 1 from wrapping on an empty log.
  if (total == 0) {
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
  }
  const uint64_t available = trace_ring_available(total, kSregTraceSize);
  const uint64_t oldest = total - available;
  uint32_t tcb = 0;
  const bool has_tcb = debug_hex_arg(line, "tcb", &tcb);
  const uint32_t frame_lo = number_or(line, "frame_lo", 0);
  const uint32_t frame_hi = number_or(line, "frame_hi", 0xFFFFFFFFu);
  // On by default, this accepts just those records in which s0 and s1 are both zero. Together with
  // yield_only, a request without arguments is already a narrow search; both must be set to 0 to
  // match by tcb and frame alone.
  const bool zero = json_get_int(line, "zero", 1) != 0;
  const bool yield_only = json_get_int(line, "yield_only", 1) != 0;
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const uint64_t window = static_cast<uint64_t>(std::clamp(json_get_int(line, "window", kFindWindowDefault), 0, kFindWindowMax));
  const SavedRegRecord* match = nullptr;
  // Stops at the first match in the chosen direction: the earliest held, or the latest when newest
  // is set. The entries around it are listed in ascending order either way.
  for (uint64_t i = 0; i < available && match == nullptr; ++i) {
    const SavedRegRecord* r = trace_ring_held(s_cf.sreg, kSregTraceSize, newest ? total - 1 - i : oldest + i);
    if (r == nullptr || (has_tcb && r->tcb != tcb) || r->frame < frame_lo || r->frame > frame_hi ||
        (yield_only && !is_yield_point(r->func)) || (zero && (r->s0 != 0 || r->s1 != 0))) {
      continue;
    }
    match = r;
  }
  // The match plus window records on both sides. The default of 24 gives 49 entries, a buffer of
  // 31872 bytes and a limit of 31232, leaving 640 for the last entry and the closing.
  const size_t span = 2 * window + 1;
  const size_t limit = span * 640 - 128;
  TraceText text(span * 640 + 512);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  put_sreg_head(text, id, total, available);
  if (match == nullptr) {
    text.put(",\"found\":false,\"entries\":[]}");
    return debug_server_send_line(text.data());
  }
  const uint64_t m = match->seq;
  text.put(",\"found\":true,\"match_seq\":%llu,\"match_frame\":%u,\"entries\":[", static_cast<unsigned long long>(m),
           match->frame);
  // The window is cut at the ends of the held range before subtracting, so it cannot wrap below
  // the oldest. With oldest 0, a match at 10, window 24 and 20 records in total, lo is 0 and hi is
  // 19, and hi is inclusive.
  const uint64_t lo = m - std::min(window, m - oldest);
  const uint64_t hi = std::min(m + window, total - 1);
  bool first = true;
  for (uint64_t seq = lo; seq <= hi && text.used() < limit; ++seq) {
    const SavedRegRecord* r = trace_ring_held(s_cf.sreg, kSregTraceSize, seq);
    // Of the search filters, only tcb applies to the surroundings. Frame, yield and zero tests are
    // left out so that the records leading up to the match and following it remain visible.
    if (r == nullptr || (has_tcb && r->tcb != tcb)) continue;
    text.put("%s{\"seq\":%llu,\"frame\":%u,\"tcb\":\"0x%08X\",\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
             "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"s3\":\"0x%08X\",\"prev_s0\":\"0x%08X\","
             "\"prev_s1\":\"0x%08X\",\"stk10\":\"0x%08X\",\"stk14\":\"0x%08X\",\"stk18\":\"0x%08X\",\"stk1c\":\"0x%08X\","
             "\"stk20\":\"0x%08X\",\"stk40\":\"0x%08X\",\"task_state\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"reason\":%u}",
             first ? "" : ",", static_cast<unsigned long long>(r->seq), r->frame, r->tcb, r->func, r->ra, r->sp, r->s0,
             r->s1, r->s2, r->s3, r->prev_s0, r->prev_s1, r->stk10, r->stk14, r->stk18, r->stk1c, r->stk20, r->stk40,
             r->task_state, r->task_mode, r->reason);
    first = false;
  }
  text.put("]}");
  debug_server_send_line(text.data());
}
