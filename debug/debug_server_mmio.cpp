// The device-register trace ring and the freeze check: one reply that tells
// whether the machine is stuck (current function, interrupt and exception
// state, serial port, dirty-RAM dispatcher, last slice) with a histogram of
// the functions entered most often lately.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "debug/debug_ring_map.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_devices.h"
#include "debug/debug_server_internal.h"
#include "devices/sio.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/dirty_ram_slice.h"

namespace {

// Room per listed record. Fifteen 32-bit hex fields, the sequence number, frame and w come to
// about 350 characters at their widest.
constexpr size_t kMmioEntryRoom = 512;
// The reply is one line, and a line never grows the reply past its 64 MiB
// limit: at most this many entries are listed per request.
constexpr int kMmioDumpMax = static_cast<int>((kDebugReplyMax - 4096) / kMmioEntryRoom);
constexpr size_t kFreezeReply = 8192;
// Fill level at which the histogram stops, 64 bytes short of the end. An entry takes at most 41
// characters, so one begun just below this mark still leaves room for the closing brackets and the
// zero.
constexpr size_t kFreezeHistFill = 8128;
constexpr int kFreezeWindowMax = 65536;

// head is the slot the next record goes into, and seq counts the records since the last start or
// clear. Both have to be reset together: the dump derives from them which sequence number each
// slot should hold.
struct MmioState {
  MmioTraceRecord* ring;  // null until the server starts
  uint32_t head;
  uint64_t seq;
};
MmioState s_mmio;

constexpr size_t kMmioRingBytes = sizeof(MmioTraceRecord) * kMmioTraceSize;

}  // namespace

// The first call maps the ring; later calls keep the mapping and wipe it. Either way counting
// restarts at 0, so records of an earlier run cannot be listed.
void debug_mmio_trace_start() {
  if (s_mmio.ring == nullptr) {
    s_mmio.ring = static_cast<MmioTraceRecord*>(debug_ring_map(kMmioRingBytes));
  } else {
    debug_ring_clear(s_mmio.ring, kMmioRingBytes);
  }
  s_mmio.head = 0;
  s_mmio.seq = 0;
}

// Gives the mapping back and nulls the pointer, after which appends are ignored, a dump answers
// with an error and the next start maps a new ring.
void debug_mmio_trace_reset() {
  debug_ring_unmap(s_mmio.ring, kMmioRingBytes);
  s_mmio = MmioState{};
}

// Stores the record as it stands, without assigning its sequence number. The caller must set
// record.seq to the number of records appended so far, 0 for the first after a start, or the dump
// will take the slot for a stale one and skip it.
void debug_mmio_trace_test_append(const MmioTraceRecord& record) {
  if (s_mmio.ring == nullptr) return;
  s_mmio.ring[s_mmio.head] = record;
  ++s_mmio.seq;
  s_mmio.head = (s_mmio.head + 1) % kMmioTraceSize;
}

// Walks the ring from the oldest record, or from the newest if asked, and lists those that pass
// the address and frame filters. "count" limits the matches listed, not the slots looked at, so a
// rare address is found anywhere in the ring. Oldest first, a full list therefore ends before the
// latest matches; "newest" gets those.
void handle_mmio_dump(int id, const char* line) {
  if (s_mmio.ring == nullptr) return debug_server_reply_error(id, "mmio trace not initialized");
  uint32_t addr = 0;
  // The filter compares with the address as recorded, without folding mirrors: 0x1F801070 does not
  // match a record that holds 0xBF801070.
  const bool by_addr = debug_hex_arg(line, "addr", &addr);
  // A negative bound means no bound on that side, which is also why the casts to unsigned below
  // are done only after the >= 0 test.
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const int count = std::clamp(json_get_int(line, "count", 65536), 1, kMmioDumpMax);
  const bool newest = json_get_int(line, "newest", 0) != 0;
  const uint64_t total = s_mmio.seq;
  const uint32_t available = total >= kMmioTraceSize ? kMmioTraceSize : static_cast<uint32_t>(total);
  // Allocated for the count asked for, before it is known how many records match; the default of
  // 65536 takes 32 MiB and 256 bytes.
  const size_t size = static_cast<size_t>(count) * kMmioEntryRoom + 256;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return debug_server_reply_error(id, "oom");
  size_t pos = 0;
  debug_put(buffer.get(), size, &pos, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
            static_cast<unsigned long long>(total), available);
  // Once the ring has wrapped, the slot to be overwritten next holds the oldest record; until then
  // the oldest is in slot 0.
  const uint32_t start = total >= kMmioTraceSize ? s_mmio.head : 0;
  int emitted = 0;
  // The 256 bytes kept free are for the closing text. Entries stay below their 512 bytes, so count
  // or the end of the ring stops the loop first.
  for (uint32_t i = 0; i < available && emitted < count && size - pos > 256; ++i) {
    // Adding the ring size before subtracting keeps the unsigned sum from going below zero: with
    // head 0 and i 0 the newest record is in the last slot.
    const uint32_t slot =
        newest ? (s_mmio.head + kMmioTraceSize - 1 - i) % kMmioTraceSize : (start + i) % kMmioTraceSize;
    // The sequence number this slot must hold if it is intact. With 10 records, newest first
    // expects 9, 8, 7 and so on, oldest first 0, 1, 2.
    const uint64_t expected = newest ? total - 1 - i : total - available + i;
    const MmioTraceRecord& r = s_mmio.ring[slot];
    if (r.seq != expected) continue;  // overwritten or cleared since
    if (by_addr && r.addr != addr) continue;
    if (frame_lo >= 0 && r.frame < static_cast<uint32_t>(frame_lo)) continue;
    if (frame_hi >= 0 && r.frame > static_cast<uint32_t>(frame_hi)) continue;
    debug_put(buffer.get(), size, &pos,
              "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
              "\"cpu_pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\","
              "\"i_mask\":\"0x%08X\",\"frame\":%u,\"w\":%u}",
              emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), r.addr, r.val, r.func, r.pc, r.cpu_pc,
              r.ra, r.sp, r.a0, r.a1, r.a2, r.a3, r.sr, r.epc, r.i_stat, r.i_mask, r.frame, r.w);
    // Counts only listed records; it also decides the comma, since the first match need not come
    // at i == 0.
    ++emitted;
  }
  debug_put(buffer.get(), size, &pos, "],\"emitted\":%d}", emitted);
  debug_server_send_line(buffer.get());
}

// Works without a ring too, and then only resets the counters. Sequence numbers restart at 0, so a
// client that remembers the last one it saw must start over.
void handle_mmio_clear(int id, const char*) {
  s_mmio.seq = 0;
  s_mmio.head = 0;
  if (s_mmio.ring != nullptr) debug_ring_clear(s_mmio.ring, kMmioRingBytes);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Counts function entries over the last window sequence numbers in a fixed table, so it needs no
// allocation whatever the window. The counts are exact while the distinct functions fit the table;
// beyond that a count can be too low, because a displaced function that returns starts again at 1.
// examined, func_min and func_max still cover every entry that could be read.
void debug_func_histogram(uint64_t total, FnEntryLookup lookup, uint64_t window, FuncHistogram* out) {
  *out = FuncHistogram{};
  if (total == 0 || lookup == nullptr) return;
  // With 1000 entries and a window of 256 the scan starts at 744; a window larger than the total
  // starts it at 0.
  const uint64_t start = total > window ? total - window : 0;
  for (uint64_t seq = start; seq < total; ++seq) {
    uint32_t func = 0;
    if (!lookup(seq, &func)) continue;  // the slot was overwritten or cleared
    // The first entry sets both limits, as a zeroed func_min would otherwise stay 0 for good. The
    // test uses examined, so it must be raised only after both lines.
    out->func_min = out->examined == 0 ? func : std::min(out->func_min, func);
    out->func_max = out->examined == 0 ? func : std::max(out->func_max, func);
    ++out->examined;
    FuncCount* slots = out->slots;
    FuncCount* hit = std::find_if(slots, slots + out->used, [func](const FuncCount& s) { return s.func == func; });
    if (hit != slots + out->used) {
      ++hit->count;
    } else if (out->used < kFuncHistSlots) {
      slots[out->used++] = FuncCount{func, 1};
    } else {
      // A newcomer only displaces a function seen once: the slots keep the
      // functions that recur.
      FuncCount* least = std::min_element(slots, slots + kFuncHistSlots,
                                          [](const FuncCount& a, const FuncCount& b) { return a.count < b.count; });
      // With two slots and the entries A, A, B, C, the table holds A 2 and B 1 when C arrives, and
      // C replaces B. If B had come twice, C would be dropped.
      if (least->count <= 1) *least = FuncCount{func, 1};
    }
  }
  // Highest count first; the stable sort keeps functions with equal counts in slot order.
  std::stable_sort(out->slots, out->slots + out->used,
                   [](const FuncCount& a, const FuncCount& b) { return a.count > b.count; });
}

// Gathers the interrupt and serial port diagnostics and the histogram, then appends them to one
// buffer in several calls that share pos. It is a snapshot: a counter that stands still between
// two replies shows what has stopped, and a histogram with few functions and high counts points to
// a loop.
void handle_freeze_check(int id, const char* line) {
  const int window = std::clamp(json_get_int(line, "window", 256), 1, kFreezeWindowMax);
  uint64_t checks = 0;
  uint32_t dispatch = 0;
  int32_t in_exc = 0;
  uint32_t cooldown = 0;
  uint64_t entries = 0;
  uint64_t reentry = 0;
  psx_get_freeze_diag(&checks, &dispatch, &in_exc, &cooldown, &entries, &reentry);
  int pending = 0;
  int countdown = 0;
  uint16_t stat = 0;
  uint16_t ctrl = 0;
  int card_active = 0;
  sio_get_freeze_diag(&pending, &countdown, &stat, &ctrl, &card_active);
  FuncHistogram hist{};
  debug_func_histogram(debug_fn_entry_total(), debug_fn_entry_func, static_cast<uint64_t>(window), &hist);

  // On the stack, so this command has no allocation of its own that could fail.
  char buffer[kFreezeReply];
  size_t pos = 0;
  debug_put(buffer, sizeof buffer, &pos,
            "{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
            "\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%u,\"exception_entries\":%llu,"
            "\"exception_reentry_blocks\":%llu,\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\","
            "\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",",
            id, g_debug_current_func_addr, g_debug_last_store_pc, static_cast<unsigned long long>(checks), dispatch,
            in_exc, cooldown, static_cast<unsigned long long>(entries), static_cast<unsigned long long>(reentry),
            pending, countdown, stat, ctrl, card_active, i_stat, i_mask);
  // No count of asynchronous return arms is kept in this system: 0.
  debug_put(
      buffer, sizeof buffer, &pos,
      "\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":0,"
      "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\","
      "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,\"dirty_ram_guard_yields\":%llu,",
      g_async_rfe_resume_pc, g_dirty_safe_resume_pc, static_cast<unsigned long long>(g_async_rfe_fire_count),
      static_cast<unsigned long long>(g_sentinel_reach_dirty), static_cast<unsigned long long>(g_sentinel_reach_traps),
      g_sentinel_reach_async, static_cast<unsigned long long>(g_dirty_ram_blocks_run),
      static_cast<unsigned long long>(g_dirty_ram_insns_run), static_cast<unsigned long long>(g_dirty_ram_aborts),
      static_cast<unsigned long long>(g_dirty_ram_guard_yields));
  debug_put(
      buffer, sizeof buffer, &pos,
      "\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
      "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
      "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,\"fn_entry_total\":%llu,",
      static_cast<unsigned long long>(g_slice_fired), static_cast<unsigned long long>(g_slice_irq_taken),
      g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn, g_slice_last_committed, g_slice_last_istat,
      g_slice_last_imask, g_slice_last_sr, g_slice_entry_deliverable,
      static_cast<unsigned long long>(debug_fn_entry_total()));
  // Passing null for both arguments asks sio_get_irq_ring for its return value alone. "paused",
  // "step_count" and "run_to" are constant 0 because run control is gone. "recent_total" is the
  // number of entries actually read, which falls short of "window" early in a run or when slots
  // were overwritten; if it is 0, both function limits are 0 too.
  debug_put(buffer, sizeof buffer, &pos,
            "\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%u,\"mc_aborts\":%u,\"mc_read_done\":%u,"
            "\"tx_writes\":%u,\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":0,\"step_count\":0,\"run_to\":0,"
            "\"client_connected\":%d,\"window\":%d,\"recent_func_min\":\"0x%08X\",\"recent_func_max\":\"0x%08X\","
            "\"recent_total\":%llu,",
            sio_get_irq_ring(nullptr, nullptr), sio_get_seq(), sio_get_mc_max_state(), sio_get_mc_abort_count(),
            sio_get_mc_read_done(), sio_get_tx_writes(), static_cast<unsigned long long>(psx_get_cycle_count()),
            static_cast<unsigned long long>(s_frame_count), debug_server_is_connected(), window, hist.func_min,
            hist.func_max, static_cast<unsigned long long>(hist.examined));
  debug_put(buffer, sizeof buffer, &pos,
            "\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
            "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",\"nestgate_depth\":%llu,"
            "\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,\"hist\":[",
            static_cast<unsigned long long>(g_pczero_count), g_pczero_addr, g_pczero_ra, g_pczero_in_exc,
            g_pczero_async_rfe, g_pczero_dirty_safe, static_cast<unsigned long long>(g_nestgate_depth),
            static_cast<unsigned long long>(g_nestgate_rfepend), static_cast<unsigned long long>(g_nestgate_escreason),
            static_cast<unsigned long long>(g_nestgate_iec));
  // The slots are sorted, so if the buffer fills up it is the least frequent functions that are
  // left out.
  for (int i = 0; i < hist.used && pos < kFreezeHistFill; ++i) {
    debug_put(buffer, sizeof buffer, &pos, "%s{\"func\":\"0x%08X\",\"count\":%u}", i == 0 ? "" : ",",
              hist.slots[i].func, hist.slots[i].count);
  }
  debug_put(buffer, sizeof buffer, &pos, "]}");
  debug_server_send_line(buffer);
}
