// The thread, restore and probe trace commands and the view of the machine
// core's thread-context ring. The rings are mapped at their first record, so
// they cost nothing while their hooks stay empty.
#include "debug/debug_server_thread.h"

#include <algorithm>
#include <cstdio>

#include "core/psx_abi.h"
#include "core/psx_fiber.h"
#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_trace_ring.h"
#include "debug/debug_trace_text.h"

namespace {

// Number of entries in a reply when the request names no "count". The limits below cap what a
// request may ask for.
constexpr int kTraceDefault = 200;
constexpr int kThreadTraceMax = 2048;
constexpr int kCtxDefault = 64;
// The window reply gets a fixed 4 MiB because the number of matching records is unknown until the
// ring has been scanned.
constexpr size_t kWindowTextSize = 4u * 1024u * 1024u;

// Each ring pointer is paired with a counter that is both the number of records appended since the
// last clear and the sequence of the next one. The slot is the sequence modulo the ring size: in a
// ring of 4096 slots, sequence 5000 lies in slot 904. A null pointer means that the ring is not
// mapped yet.
struct ThreadTraceState {
  ThreadTraceRecord* thread;
  uint64_t thread_seq;
  RestoreTraceRecord* restore;
  uint64_t restore_seq;
  ProbeTraceRecord* probe;
  uint64_t probe_seq;
};
ThreadTraceState s_tt;

template <typename T>
void append(T** ring, uint32_t size, uint64_t* seq, const T& record) {
  // When the ring cannot be mapped the record is dropped and the counter stays put, so the totals
  // count stored records only. The record is copied as it comes: its own seq field is not filled
  // in here, and the caller has to supply the one that the lookups will expect.
  if (debug_ring_get(ring, size) == nullptr) return;
  (*ring)[(*seq)++ % size] = record;
}

// Empties a ring but keeps its memory mapped, unlike debug_thread_traces_reset. Numbering starts
// again at 0. An unmapped ring is passed on with a length of 0 bytes.
template <typename T>
void clear(T* ring, uint32_t size, uint64_t* seq) {
  *seq = 0;
  debug_ring_clear(ring, ring != nullptr ? size * sizeof(T) : 0);
}

// Text limit of a buffer of n x per + 256 bytes that keeps `reserve` free.
size_t text_limit(uint64_t n, size_t per, size_t reserve) {
  const size_t size = static_cast<size_t>(n) * per;
  // The comparison prevents an unsigned wrap when n is 0. For 200 thread records the limit is 200
  // x 1152 - 896 = 229504 in a buffer of 230656 bytes, so a record begun at the limit still has
  // 1152 bytes.
  return size > reserve ? size - reserve : 0;
}

// Writes one object without a separator; the caller puts the comma, because only it knows whether
// an earlier record was emitted. The per-record budget of 1152 bytes in handle_thread_trace has to
// cover this text, so a new field may require raising it. Format and arguments match by position
// only.
void put_thread(TraceText& text, const ThreadTraceRecord& r) {
  text.put("{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
           "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"current_ptr\":\"0x%08X\",\"target_pc\":\"0x%08X\","
           "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\","
           "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
           "\"s3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"saved_a0\":\"0x%08X\",\"saved_a1\":\"0x%08X\","
           "\"saved_a2\":\"0x%08X\",\"saved_a3\":\"0x%08X\",\"saved_s0\":\"0x%08X\",\"saved_s1\":\"0x%08X\","
           "\"saved_s2\":\"0x%08X\",\"saved_s3\":\"0x%08X\",\"saved_sp\":\"0x%08X\",\"saved_ra\":\"0x%08X\","
           "\"saved_pc\":\"0x%08X\",\"saved_sr\":\"0x%08X\",\"task_ptr\":\"0x%08X\",\"task_state\":\"0x%08X\","
           "\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
           "\"frame\":%u,\"in_exc\":%u}",
           static_cast<unsigned long long>(r.seq), r.kind, thread_kind_name(r.kind), r.current_tcb, r.target_tcb,
           r.current_state, r.target_state, r.current_ptr, r.target_pc, r.func, r.store_pc, r.ra, r.sp, r.a0, r.a1,
           r.a2, r.a3, r.s0, r.s1, r.s2, r.s3, r.sr, r.epc, r.saved_a0, r.saved_a1, r.saved_a2, r.saved_a3,
           r.saved_s0, r.saved_s1, r.saved_s2, r.saved_s3, r.saved_sp, r.saved_ra, r.saved_pc, r.saved_sr, r.task_ptr,
           r.task_state, r.task_mode, r.task_submode, r.istat, r.imask, r.frame, r.in_exc);
}

// Shared by the restore_trace and restore_trace_window replies. Both test the used length before
// each call so that at least 512 bytes are left, which is the room this text has to fit.
void put_restore(TraceText& text, const RestoreTraceRecord& r) {
  text.put("{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":\"0x%08X\",\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
           "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
           "\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
           "\"s0\":\"0x%08X\",\"s1\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\","
           "\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
           static_cast<unsigned long long>(r.seq), r.kind, restore_kind_name(r.kind), r.jmp, r.target, r.cpu_pc, r.func,
           r.store_pc, r.byte_seq, r.ra, r.sp, r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.s0, r.s1, r.sr, r.epc, r.istat,
           r.imask, r.frame, r.in_exc);
}

// The thread_trace filters; each applies only when its argument was given.
struct ThreadFilter {
  // These values must stay declared before the has_ flags. Members are initialised in declaration
  // order, so the zeros are set first and trace_number_arg then writes the parsed values while the
  // flags are initialised. In the opposite order the zeros would overwrite them.
  uint64_t kind = 0, current_tcb = 0, target_tcb = 0, tcb = 0;
  bool has_kind, has_current, has_target, has_tcb;
  // The frame range needs no flags, because its default limits let each 32-bit frame number
  // through.
  uint32_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;

  explicit ThreadFilter(const char* line)
      : has_kind(trace_number_arg(line, "kind", &kind)),
        has_current(trace_number_arg(line, "current_tcb", &current_tcb)),
        has_target(trace_number_arg(line, "target_tcb", &target_tcb)),
        has_tcb(trace_number_arg(line, "tcb", &tcb)) {
    uint64_t value = 0;
    if (trace_number_arg(line, "frame_lo", &value)) frame_lo = static_cast<uint32_t>(value);
    if (trace_number_arg(line, "frame_hi", &value)) frame_hi = static_cast<uint32_t>(value);
  }
  // Tells handle_thread_trace whether to search the whole ring or just take its tail. Giving a
  // frame limit equal to its default counts as no filter, since it excludes nothing.
  bool filtered() const {
    return has_kind || has_current || has_target || has_tcb || frame_lo != 0 || frame_hi != 0xFFFFFFFFu;
  }
  // All given filters must hold together, and both frame limits are inclusive. The arguments are
  // compared by their low 32 bits, the width of the record fields.
  bool pass(const ThreadTraceRecord& r) const {
    if (r.frame < frame_lo || r.frame > frame_hi) return false;
    if (has_kind && r.kind != static_cast<uint32_t>(kind)) return false;
    if (has_current && r.current_tcb != static_cast<uint32_t>(current_tcb)) return false;
    if (has_target && r.target_tcb != static_cast<uint32_t>(target_tcb)) return false;
    const uint32_t either = static_cast<uint32_t>(tcb);
    // "tcb" matches on either side of a switch, whereas "current_tcb" and "target_tcb" each test
    // one side.
    return !has_tcb || r.current_tcb == either || r.target_tcb == either;
  }
};

// The last n = min(count, held) sequences of a ring, oldest first.
uint64_t tail_count(const char* line, int fallback, int max, uint64_t available) {
  // The clamp comes before the cast so that a negative count becomes 0 and not a huge unsigned
  // number. A count of 500 with 120 records held gives 120.
  return std::min<uint64_t>(static_cast<uint64_t>(std::clamp(json_get_int(line, "count", fallback), 0, max)), available);
}

}  // namespace

// Used for both the command replies and the freeze dump, so the two show the same names. Zero and
// values above 4 give "unknown".
const char* restore_kind_name(uint32_t kind) {
  switch (kind) {
    case 1: return "restore_escape";
    case 2: return "rfe_escape";
    case 3: return "restore_resume";
    case 4: return "rfe_resume";
    default: return "unknown";
  }
}

// Generated firmware code calls this at its fixed kernel probe points. It
// records nothing in this system (the probe trace stays empty) and leaves
// the machine as it was: generated code relies only on its return.
void debug_server_log_probe(uint32_t, CPUState*) {}

// Returns the memory of all three rings and then forgets the pointers and counters together. The
// state must be zeroed after the unmapping, which needs the pointers, and a later append maps its
// ring afresh. The byte sizes must agree with the sizes the rings were appended with.
void debug_thread_traces_reset() {
  debug_ring_unmap(s_tt.thread, kThreadTraceSize * sizeof(ThreadTraceRecord));
  debug_ring_unmap(s_tt.restore, kRestoreTraceSize * sizeof(RestoreTraceRecord));
  debug_ring_unmap(s_tt.probe, kProbeTraceSize * sizeof(ProbeTraceRecord));
  s_tt = ThreadTraceState{};
}

// The state is private to this file, so records enter the three rings only through this function
// and its two siblings below.
void debug_thread_trace_test_append(const ThreadTraceRecord& record) {
  append(&s_tt.thread, kThreadTraceSize, &s_tt.thread_seq, record);
}
void debug_restore_trace_test_append(const RestoreTraceRecord& record) {
  append(&s_tt.restore, kRestoreTraceSize, &s_tt.restore_seq, record);
}
void debug_probe_trace_test_append(const ProbeTraceRecord& record) {
  append(&s_tt.probe, kProbeTraceSize, &s_tt.probe_seq, record);
}

// ---- Thread trace

void handle_thread_trace(int id, const char* line) {
  const uint64_t total = s_tt.thread_seq;
  const uint64_t available = trace_ring_available(total, kThreadTraceSize);
  // Sequences from oldest up to total - 1 can still be in the ring. With 5000 appended and 4096
  // held, the oldest is 904.
  const uint64_t oldest = total - available;
  // n is both the largest number of entries in the reply and the basis of the buffer size, so it
  // has to be final before the text is allocated.
  uint64_t n = tail_count(line, kTraceDefault, kThreadTraceMax, available);
  const ThreadFilter filter(line);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  uint64_t start = 0;
  uint64_t seq_lo = 0;
  // An explicit start is moved into the range from oldest to total, and n is cut to what follows
  // it. With a total of 5000, seq_lo 4950 and n 200, the reply covers 50 sequences. A start beyond
  // the total leaves n at 0 and gives an empty list.
  if (trace_number_arg(line, "seq_lo", &seq_lo)) {
    start = std::min(std::max(seq_lo, oldest), total);
    n = std::min(n, total - start);
  } else {
    // With a filter the search begins at the oldest record and n limits the matches, not the
    // records looked at. Starting at the tail would miss matches further back.
    start = filter.filtered() ? oldest : total - n;
  }
  const size_t limit = text_limit(n, 1152, 896);
  TraceText text(static_cast<size_t>(n) * 1152 + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  uint64_t emitted = 0;
  const uint64_t first = std::max(start, oldest);
  // The loop ends when the range is used up, when n records matched or when the text nears its
  // buffer end. "newest" walks the same range backwards from total - 1 down to first, so with a
  // filter it selects the latest matches, where the forward walk selects the earliest.
  for (uint64_t i = 0; i < total - first && emitted < n && text.used() <= limit; ++i) {
    // A slot holding another sequence was overwritten or cleared since.
    const ThreadTraceRecord* r = trace_ring_held(s_tt.thread, kThreadTraceSize, newest ? total - 1 - i : first + i);
    if (r == nullptr || !filter.pass(*r)) continue;
    // The count doubles as the separator test: only an emitted record counts, so skipped slots
    // leave no stray comma.
    if (emitted++ != 0) text.put(",");
    put_thread(text, *r);
  }
  // "emitted" can be below the requested count, so a client should rely on it. "oldest_seq" shows
  // how far back a following seq_lo can reach.
  text.put("],\"emitted\":%llu,\"oldest_seq\":%llu}", static_cast<unsigned long long>(emitted),
           static_cast<unsigned long long>(oldest));
  debug_server_send_line(text.data());
}

void handle_thread_trace_clear(int id, const char*) {
  // Only the thread ring is emptied; the restore and probe rings keep their records and numbering.
  clear(s_tt.thread, kThreadTraceSize, &s_tt.thread_seq);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_thread_ctx_ring(int id, const char* line) {
  // This ring belongs to the machine core and is only read here. Its counter is copied once, so
  // the bounds of the walk stay fixed for the whole reply.
  const uint64_t total = g_thread_ctx_ring_seq;
  const uint64_t available = trace_ring_available(total, kThreadCtxRingSize);
  const uint64_t n = tail_count(line, kCtxDefault, static_cast<int>(kThreadCtxRingSize), available);
  // Each entry is allotted 240 bytes, with 256 more for the head and tail; a longer entry format
  // needs a larger share.
  TraceText text(static_cast<size_t>(n) * 240 + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  // The comma depends on whether an entry was written, not on its position, because the first
  // slots of the range may be skipped.
  bool first = true;
  for (uint64_t seq = total - n; seq < total; ++seq) {
    // The slot comes from the full 64-bit sequence, although the record can confirm only its low
    // word: sequence 0x100000005 is compared as 5.
    const ThreadCtxRecord& r = g_thread_ctx_ring[seq % kThreadCtxRingSize];
    // The core stores the low word of the sequence.
    if (r.seq != static_cast<uint32_t>(seq)) continue;
    // Kind 0 is shown as "save" and any other value as "restore".
    text.put("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
             "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
             first ? "" : ",", r.seq, r.frame, r.kind == 0 ? "save" : "restore", r.tcb, r.resume, r.sp, r.ra, r.sr,
             r.epc);
    first = false;
  }
  text.put("]}\n");
  debug_server_send_line(text.data());
}

// ---- Restore trace

void handle_restore_trace(int id, const char* line) {
  const uint64_t total = s_tt.restore_seq;
  const uint64_t available = trace_ring_available(total, kRestoreTraceSize);
  // There are no filters here, so the reply is simply the tail of the ring, and a request may ask
  // for all of it.
  const uint64_t n = tail_count(line, kTraceDefault, static_cast<int>(kRestoreTraceSize), available);
  const size_t limit = text_limit(n, 512, 256);
  TraceText text(static_cast<size_t>(n) * 512 + 256);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  bool first = true;
  // If the text limit is reached, the newest records are the ones left out, since the walk runs
  // from old to new.
  for (uint64_t seq = total - n; seq < total && text.used() <= limit; ++seq) {
    const RestoreTraceRecord* r = trace_ring_held(s_tt.restore, kRestoreTraceSize, seq);
    if (r == nullptr) continue;
    if (!first) text.put(",");
    put_restore(text, *r);
    first = false;
  }
  text.put("]}");
  debug_server_send_line(text.data());
}

void handle_restore_trace_window(int id, const char* line) {
  // The default of -1 makes an absent argument and a negative one fail in the same way, while 0 is
  // a valid centre.
  const int byte_seq = json_get_int(line, "byte_seq", -1);
  if (byte_seq < 0) return debug_server_reply_error(id, "missing byte_seq");
  const uint32_t center = static_cast<uint32_t>(byte_seq);
  const uint32_t before = static_cast<uint32_t>(std::max(0, json_get_int(line, "before", 8)));
  const int after = json_get_int(line, "after", 16);
  // The lower bound stops at 0 instead of wrapping: centre 5 with 8 before gives 0, and centre 100
  // gives 92. A negative "before" was already raised to 0.
  const uint32_t lo = before < center ? center - before : 0;
  // A negative "after" ends the window at the centre itself. Centre 100 with the default 16 gives
  // 116, and both ends are inclusive.
  const uint32_t hi = after < 0 ? center : center + static_cast<uint32_t>(after);
  TraceText text(kWindowTextSize);
  if (!text.ok()) return debug_server_reply_error(id, "oom");
  const uint64_t total = s_tt.restore_seq;
  const uint64_t available = trace_ring_available(total, kRestoreTraceSize);
  text.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(available), byte_seq);
  uint32_t emitted = 0;
  // byte_seq is a field of the record and not its ring sequence, so the whole ring is scanned, and
  // a record outside the window is skipped without ending the search. The limit leaves 512 bytes
  // for the next record.
  for (uint64_t seq = total - available; seq < total && text.used() <= kWindowTextSize - 512; ++seq) {
    const RestoreTraceRecord* r = trace_ring_held(s_tt.restore, kRestoreTraceSize, seq);
    if (r == nullptr || r->byte_seq < lo || r->byte_seq > hi) continue;
    if (emitted++ != 0) text.put(",");
    put_restore(text, *r);
  }
  text.put("],\"emitted\":%u}", emitted);
  debug_server_send_line(text.data());
}

void handle_restore_trace_clear(int id, const char*) {
  clear(s_tt.restore, kRestoreTraceSize, &s_tt.restore_seq);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// ---- Probe trace

void handle_probe_trace(int id, const char* line) {
  const uint64_t total = s_tt.probe_seq;
  const uint64_t available = trace_ring_available(total, kProbeTraceSize);
  const uint64_t n = tail_count(line, kTraceDefault, static_cast<int>(kProbeTraceSize), available);
  // The reply is handed over in several calls, first the head, then each record, then the tail. No
  // TraceText is needed, so this command has no "oom" answer.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
  bool first = true;
  for (uint64_t seq = total - n; seq < total; ++seq) {
    const ProbeTraceRecord* r = trace_ring_held(s_tt.probe, kProbeTraceSize, seq);
    if (r == nullptr) continue;
    debug_server_send_fmt("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,"
                          "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"v0\":\"0x%08X\",\"v1\":\"0x%08X\",\"a0\":\"0x%08X\","
                          "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\","
                          "\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,\"in_exc\":%u}",
                          first ? "" : ",", static_cast<unsigned long long>(r->seq), r->pc, r->func, r->store_pc,
                          r->byte_seq, r->ra, r->sp, r->v0, r->v1, r->a0, r->a1, r->a2, r->a3, r->sr, r->epc, r->istat,
                          r->imask, r->frame, r->in_exc);
    first = false;
  }
  debug_server_send_line("]}\n");
}

void handle_probe_clear(int id, const char*) {
  // As with the other clears, the ring stays mapped if it was, and the next record gets sequence
  // 0.
  clear(s_tt.probe, kProbeTraceSize, &s_tt.probe_seq);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// ---- Freeze dump sections

void debug_thread_trace_json(FILE* file, uint32_t limit) {
  const uint64_t total = s_tt.thread_seq;
  const uint64_t n = std::min<uint64_t>(trace_ring_available(total, kThreadTraceSize), limit);
  bool first = true;
  trace_ring_each(s_tt.thread, kThreadTraceSize, total, n, [&](const ThreadTraceRecord& record) {
    const ThreadTraceRecord* r = &record;
    // This is a shorter record than the one in put_thread: the saved registers, the task fields
    // and a2 to s3 are among those omitted. A field added to one format does not appear in the
    // other by itself.
    std::fprintf(file,
                 "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"current_tcb\":\"0x%08X\",\"target_tcb\":\"0x%08X\","
                 "\"current_state\":\"0x%08X\",\"target_state\":\"0x%08X\",\"target_pc\":\"0x%08X\",\"func\":\"0x%08X\","
                 "\"store_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                 "\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
                 "\"in_exc\":%u}",
                 first ? "" : ",", static_cast<unsigned long long>(r->seq), r->kind, thread_kind_name(r->kind),
                 r->current_tcb, r->target_tcb, r->current_state, r->target_state, r->target_pc, r->func, r->store_pc,
                 r->ra, r->sp, r->a0, r->a1, r->sr, r->epc, r->istat, r->imask, r->frame, r->in_exc);
    first = false;
  });
}

// Like the thread section, this writes bare array elements and takes at most `limit` records from
// those still held.
void debug_restore_trace_json(FILE* file, uint32_t limit) {
  const uint64_t total = s_tt.restore_seq;
  const uint64_t n = std::min<uint64_t>(trace_ring_available(total, kRestoreTraceSize), limit);
  bool first = true;
  trace_ring_each(s_tt.restore, kRestoreTraceSize, total, n, [&](const RestoreTraceRecord& record) {
    const RestoreTraceRecord* r = &record;
    // "jmp" is a decimal number here but a hex string in put_restore, so a reader of both outputs
    // has to accept two forms. The v, a and s registers are not part of this section.
    std::fprintf(file,
                 "%s{\"seq\":%llu,\"kind\":%u,\"name\":\"%s\",\"jmp\":%u,\"target\":\"0x%08X\",\"cpu_pc\":\"0x%08X\","
                 "\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"byte_seq\":%u,\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"frame\":%u,"
                 "\"in_exc\":%u}",
                 first ? "" : ",", static_cast<unsigned long long>(r->seq), r->kind, restore_kind_name(r->kind),
                 r->jmp, r->target, r->cpu_pc, r->func, r->store_pc, r->byte_seq, r->ra, r->sp, r->sr, r->epc,
                 r->istat, r->imask, r->frame, r->in_exc);
    first = false;
  });
}
