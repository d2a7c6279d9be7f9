// Thread-switch parity trace and its two debug commands.
#include "debug/parity_trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/fntrace.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_trace_text.h"

// While armed, stores each reported event in a ring, together with the current thread, words read
// through the caller's reader and the last known writer of each watched address. Writer notes
// arrive separately from stores, enabled through a bit in this mask, and are copied into the next
// accepted record. A record whose value matches the trigger freezes the trace until a reset, which
// preserves the events leading up to it. Two command handlers control the trace and dump it as
// JSON.
int32_t g_debug_store_watch = 0;

namespace {

constexpr uint32_t kRingMask = kParityRingSize - 1;
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kCurrentThreadPtr = 0x00000108u;  // BIOS: pointer to the current-thread slot
constexpr uint32_t kKindDispatch = 0;
constexpr uint32_t kKindTrigger = 6;

// seq counts the records written and is also the next one's number. wpc, wcycle, wframe and wtcb
// run parallel to watch and hold the last write seen for each entry.
struct ParityState {
  ParityRecord ring[kParityRingSize];
  uint64_t seq;
  int armed;
  int frozen;
  uint32_t watched_tcb;
  uint32_t trigger;
  int epc_off = 136;
  int state_off;
  uint32_t watch[kParityWatchMax];
  int watch_count;
  uint32_t wpc[kParityWatchMax];
  uint64_t wcycle[kParityWatchMax];
  uint32_t wframe[kParityWatchMax];
  uint32_t wtcb[kParityWatchMax];
  uint32_t last_current_tcb;
};
ParityState s_parity;

void clear_watch_state() {
  std::memset(s_parity.wpc, 0, sizeof s_parity.wpc);
  std::memset(s_parity.wcycle, 0, sizeof s_parity.wcycle);
  std::memset(s_parity.wframe, 0, sizeof s_parity.wframe);
  std::memset(s_parity.wtcb, 0, sizeof s_parity.wtcb);
  s_parity.last_current_tcb = 0;
}

// Stores reach the write note only while it can record something.
void update_store_watch() {
  const bool live = s_parity.armed != 0 && s_parity.frozen == 0 && s_parity.watch_count > 0;
  g_debug_store_watch = live ? (g_debug_store_watch | kStoreWatchParity) : (g_debug_store_watch & ~kStoreWatchParity);
  memory_inline_switches_changed();
}

}  // namespace

// tcb_word0 and tcb_word1 are byte offsets, added to the filter address when a record is made. A
// filter or trigger of 0 turns that test off. The ring and the frozen flag are not touched.
void parity_trace_config(uint32_t tcb_filter, uint32_t trigger_pc, uint32_t tcb_word0, uint32_t tcb_word1,
                         const uint32_t* watch, int watch_count) {
  s_parity.watched_tcb = tcb_filter;
  s_parity.trigger = trigger_pc;
  s_parity.epc_off = static_cast<int>(tcb_word0);
  s_parity.state_off = static_cast<int>(tcb_word1);
  s_parity.watch_count = std::clamp(watch_count, 0, kParityWatchMax);
  for (int i = 0; i < kParityWatchMax; ++i) {
    s_parity.watch[i] = (watch != nullptr && i < s_parity.watch_count) ? watch[i] : 0;
  }
  // The notes are kept by index, so old ones would be credited to the new addresses.
  clear_watch_state();
  update_store_watch();
}

// Arming does not lift a freeze; that takes parity_trace_reset(), which in turn leaves the armed
// flag and the configuration alone.
void parity_trace_arm(int on) {
  s_parity.armed = on != 0 ? 1 : 0;
  update_store_watch();
}

int parity_trace_is_armed() { return s_parity.armed; }
int parity_trace_is_frozen() { return s_parity.frozen; }
uint64_t parity_trace_total() { return s_parity.seq; }

void parity_trace_reset() {
  // Records past the sequence are never read, so the ring keeps its bytes.
  s_parity.seq = 0;
  s_parity.frozen = 0;
  clear_watch_state();
  update_store_watch();
}

void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                         ParityWordReader reader, CPUState* reader_ctx) {
  if (s_parity.armed == 0 || s_parity.frozen != 0 || reader == nullptr) return;
  // Two reads are needed: the fixed address holds a pointer to a slot, and the slot holds the
  // thread's address. A null pointer gives thread 0 without a second read.
  const uint32_t slot_ptr = reader(reader_ctx, kCurrentThreadPtr);
  const uint32_t current = slot_ptr != 0 ? reader(reader_ctx, slot_ptr) : 0;
  // Stored before the filter is applied, so that write notes can name a thread whose own events
  // are not recorded.
  s_parity.last_current_tcb = current;
  if (s_parity.watched_tcb != 0 && current != s_parity.watched_tcb) return;

  ParityRecord& r = s_parity.ring[s_parity.seq & kRingMask];
  r.seq = s_parity.seq;
  r.frame = parity_host_frame();
  r.kind = kind;
  r.cycle = parity_host_cycle();
  r.cur_tcb = current;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  r.target = value;
  r.epc = 0;
  r.state = 0;
  if (s_parity.watched_tcb != 0) {
    r.epc = reader(reader_ctx, s_parity.watched_tcb + static_cast<uint32_t>(s_parity.epc_off));
    r.state = reader(reader_ctx, s_parity.watched_tcb + static_cast<uint32_t>(s_parity.state_off));
  }
  for (int i = 0; i < kParityWatchMax; ++i) {
    const bool used = i < s_parity.watch_count && s_parity.watch[i] != 0;
    r.w[i] = used ? reader(reader_ctx, s_parity.watch[i]) : 0;
    r.wwpc[i] = s_parity.wpc[i];
    r.wwcy[i] = s_parity.wcycle[i];
    r.wwf[i] = s_parity.wframe[i];
    r.wwt[i] = s_parity.wtcb[i];
  }
  ++s_parity.seq;
  // The matching event is already stored, so it becomes the last record before the freeze, with
  // its original kind replaced. The test is on the value argument, not on pc.
  if (s_parity.trigger != 0 && s_parity.trigger == value) {
    r.kind = kKindTrigger;
    s_parity.frozen = 1;
    update_store_watch();
  }
}

void parity_trace_note_write(uint32_t address, uint32_t width, uint32_t pc) {
  if (s_parity.armed == 0 || s_parity.frozen != 0 || s_parity.watch_count == 0) return;
  const uint32_t lo = address & kPhysMask;
  const uint32_t hi = lo + (width == 0 ? 1 : width);
  for (int i = 0; i < s_parity.watch_count; ++i) {
    const uint32_t w = s_parity.watch[i] & kPhysMask;
    // Two ranges overlap when each starts before the other ends. A one-byte store to 0x80001003
    // becomes 0x1003 up to 0x1004 and hits a word watched at 0x1000; a store to 0x1004 misses it.
    if (lo < w + 4 && w < hi) {
      s_parity.wpc[i] = pc;
      s_parity.wcycle[i] = parity_host_cycle();
      s_parity.wframe[i] = parity_host_frame();
      // There is no reader here, so this is the thread seen by the latest record call, or 0 if
      // none has come since the notes were cleared.
      s_parity.wtcb[i] = s_parity.last_current_tcb;
    }
  }
}

int parity_trace_get(ParityRecord* out, int count) {
  if (out == nullptr || count <= 0) return 0;
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(count), s_parity.seq, kParityRingSize});
  // Copies oldest first: after 10 records, a count of 4 returns numbers 6 to 9.
  const uint64_t first = s_parity.seq - n;
  for (uint64_t i = 0; i < n; ++i) out[i] = s_parity.ring[(first + i) & kRingMask];
  return static_cast<int>(n);
}

const char* parity_kind_str(uint32_t kind) {
  static const char* const kNames[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return kind < 7 ? kNames[kind] : "?";
}

// ---- Commands

void handle_parity_ctl(int id, const char* line) {
  // Reset comes first, so one command can clear the ring, lift a freeze and arm again. An arm
  // value other than 0 or 1 leaves the flag as it is.
  if (json_get_int(line, "reset", 0) != 0) parity_trace_reset();
  const int arm = json_get_int(line, "arm", -1);
  if (arm == 0 || arm == 1) parity_trace_arm(arm);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}", id, s_parity.armed,
                        s_parity.frozen, static_cast<unsigned long long>(s_parity.seq));
}

namespace {

void put_words(TraceText& t, const char* name, const uint32_t* v) {
  t.put(",\"%s\":[", name);
  for (int i = 0; i < kParityWatchMax; ++i) t.put("%s\"0x%08X\"", i == 0 ? "" : ",", v[i]);
  t.put("]");
}

// pc, ra, sp and the current thread are not compared, so dispatches from different places still
// fold into one run.
bool same_run(const ParityRecord& a, const ParityRecord& b) {
  return a.kind == kKindDispatch && b.kind == kKindDispatch && a.epc == b.epc && a.state == b.state &&
         std::memcmp(a.w, b.w, sizeof a.w) == 0;
}

}  // namespace

void handle_parity_dump(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", static_cast<int>(kParityRingSize)), 1,
                               static_cast<int>(kParityRingSize));
  const bool transitions = json_get_int(line, "transitions", 0) != 0;
  std::unique_ptr<ParityRecord[]> records(new (std::nothrow) ParityRecord[static_cast<size_t>(count)]);
  TraceText t(kTraceTextSize);
  if (!records || !t.ok()) return debug_server_reply_error(id, "oom");
  const int n = parity_trace_get(records.get(), count);
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%d,\"entries\":[", id,
        static_cast<unsigned long long>(s_parity.seq), s_parity.armed, s_parity.frozen, n);
  int emitted = 0;
  uint32_t reps = 0;
  // The limit is checked before each entry; as records run oldest first, a dump cut short lacks
  // the newest ones.
  for (int i = 0; i < n && t.used() <= kParityTextLimit; ++i) {
    const ParityRecord& r = records[static_cast<size_t>(i)];
    ++reps;
    // A run is written through its last record: three matching dispatches give one entry with reps
    // 3 and the third one's seq and pc. Without transitions each entry has reps 1.
    if (transitions && i + 1 < n && same_run(r, records[static_cast<size_t>(i) + 1])) continue;
    t.put("%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
          "\"target\":\"0x%08X\"",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), r.frame,
          static_cast<unsigned long long>(r.cycle), reps, parity_kind_str(r.kind), r.cur_tcb, r.pc, r.ra, r.sp,
          r.epc, r.state, r.target);
    put_words(t, "w", r.w);
    put_words(t, "wwpc", r.wwpc);
    t.put(",\"wwcy\":[");
    for (int k = 0; k < kParityWatchMax; ++k) {
      t.put("%s%llu", k == 0 ? "" : ",", static_cast<unsigned long long>(r.wwcy[k]));
    }
    t.put("],\"wwf\":[");
    for (int k = 0; k < kParityWatchMax; ++k) t.put("%s%u", k == 0 ? "" : ",", r.wwf[k]);
    t.put("]");
    put_words(t, "wwt", r.wwt);
    t.put("}");
    ++emitted;
    reps = 0;
  }
  t.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(t.data());
}
