// The frame history: one fixed record of the machine per presented frame
// (36,000 frames, about ten minutes), four client-chosen RAM regions with it,
// and a ring of per-frame fingerprints. The commands only read the rings, so
// a client looks back over a window instead of stopping the machine.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"
#include "devices/sio.h"
#include "debug/debug_ring_map.h"
#include "gpu/gpu.h"

namespace {

// Not a power of two, so slots are found with % and not with a mask.
constexpr uint32_t kHistorySize = 36000;
constexpr int kSnapshotSlots = 4;
constexpr uint32_t kSnapshotBytes = 128;
// Must stay a power of two, because the writer and the reader wrap with & (kFingerprintSize - 1):
// after slot 32767, 32768 & 32767 gives 0.
constexpr uint32_t kFingerprintSize = 32768;
// The fixed buffers of the two listing commands rest on this limit: 51,456 is 200 * 256 + 256 and
// 64,256 is 200 * 320 + 256. Raise them along with it.
constexpr int kMaxRangeFrames = 200;
// A slot's stamp is its frame number plus one, so the zeroed slot of a ring
// just mapped or cleared is never taken for frame 0; the ring then needs no
// writing at start, and its pages stay unused until frames are recorded.
uint32_t stamp_of(uint64_t frame) { return static_cast<uint32_t>(frame) + 1; }

struct FrameHistoryRecord {
  uint32_t stamp;  // stamp_of(frame); 0 for a slot never recorded
  // -1 from recording until debug_frame_history_set_verify stores a result; 0 is what
  // handle_first_failure takes as a failure.
  int32_t verify_pass;
  int32_t diff_count;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t cop0_sr, cop0_cause, cop0_epc;
  uint32_t i_stat, i_mask;
  uint16_t display_x, display_y, display_w, display_h;
  uint8_t display_disabled;
  uint16_t pad_buttons, sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;
  uint8_t reserved[32];
  char last_func[32];
  // Address and bytes are kept with the frame, so choosing another region later does not change
  // what older frames report.
  uint32_t snapshot_addr[kSnapshotSlots];
  uint8_t snapshot_data[kSnapshotSlots][kSnapshotBytes];
  uint8_t reserved_tail[128];
};

// Clearing and unmapping take this byte size, while debug_ring_get takes the number of records.
constexpr size_t kHistoryBytes = kHistorySize * sizeof(FrameHistoryRecord);

struct FingerprintEntry {
  uint32_t frame;
  uint64_t wr, pc, wc, mmio, mc, sp, sc, cyc;
};

struct HistoryState {
  FrameHistoryRecord* ring;  // null until the server starts
  // One past the newest recorded frame number, not a tally of records. If recording begins at
  // frame 500, count becomes 501 although one slot is filled; the stamps tell the difference.
  uint64_t count;
  uint32_t snapshot_addrs[kSnapshotSlots];
  int32_t snapshot_active[kSnapshotSlots];
  // Part of the static state, so it needs no mapping, yet it fills only while the history ring is
  // mapped because the recorder returns early otherwise.
  FingerprintEntry fp_ring[kFingerprintSize];
  // The next slot to write, which is also the oldest entry once the ring has wrapped.
  uint32_t fp_head;
  uint64_t fp_total;
};
HistoryState s_hist;

// With count 36,010 the oldest frame is 10 and the window runs from 10 to 36,009. Up to 36,000 it
// starts at 0, which also keeps the unsigned subtraction from wrapping.
uint64_t oldest_held() { return s_hist.count > kHistorySize ? s_hist.count - kHistorySize : 0; }
bool in_window(uint64_t frame) { return frame >= oldest_held() && frame < s_hist.count; }

// The record of `frame` when the ring holds it, else null.
const FrameHistoryRecord* held_record(uint64_t frame) {
  // The window test alone is not enough, since a slot in range may never have been written or may
  // hold an older frame. Frames 5 and 36,005 share slot 5, but their stamps are 6 and 36,006.
  if (s_hist.ring == nullptr || !in_window(frame)) return nullptr;
  const FrameHistoryRecord& record = s_hist.ring[frame % kHistorySize];
  return record.stamp == stamp_of(frame) ? &record : nullptr;
}

// Reads "start" and "end" for the two listing commands; false after an error reply.
bool read_range(int id, const char* line, int* start, int* end) {
  *start = json_get_int(line, "start", -1);
  *end = json_get_int(line, "end", -1);
  if (*start < 0 || *end < 0) {
    debug_server_reply_error(id, "missing start/end");
    return false;
  }
  // The difference is one less than the number of frames: 0 to 199 passes as 200 frames, 0 to 200
  // is refused. An end below start passes too and gives an empty list.
  if (static_cast<int64_t>(*end) - *start >= kMaxRangeFrames) {
    debug_server_reply_error(id, "max 200 frames per request");
    return false;
  }
  return true;
}

}  // namespace

// Running values: the recorder copies them into each fingerprint entry without resetting them, so
// an entry reflects the state reached by that frame and not that frame's share alone.
uint64_t g_fp_wr_hash = kFingerprintStart;
uint64_t g_fp_pc_hash = kFingerprintStart;
uint64_t g_fp_mmio_hash = kFingerprintStart;
uint64_t g_fp_sp_hash = kFingerprintStart;
uint64_t g_fp_write_count = 0;
uint64_t g_fp_mmio_count = 0;
uint64_t g_fp_sp_count = 0;

// The first call maps the ring and a later one clears the existing mapping, so either way the
// stamps are 0. Snapshot choices are dropped as well, but the fingerprint ring keeps its entries.
void debug_frame_history_start() {
  if (s_hist.ring == nullptr) {
    s_hist.ring = debug_ring_get(&s_hist.ring, kHistorySize);
  } else {
    debug_ring_clear(s_hist.ring, kHistoryBytes);
  }
  s_hist.count = 0;
  std::memset(s_hist.snapshot_addrs, 0, sizeof s_hist.snapshot_addrs);
  std::memset(s_hist.snapshot_active, 0, sizeof s_hist.snapshot_active);
}

// Call it once per frame while s_frame_count still holds that frame's number. Without a ring or a
// CPU it does nothing, so neither a fingerprint nor a display ring entry is made.
void debug_server_record_frame() {
  const CPUState* cpu = debug_cpu_ptr;
  if (s_hist.ring == nullptr || cpu == nullptr) return;
  const uint64_t f = s_frame_count;
  FrameHistoryRecord& r = s_hist.ring[f % kHistorySize];
  r.stamp = stamp_of(f);
  // The slot may still carry the result of the frame 36,000 earlier, so it goes back to
  // unverified.
  r.verify_pass = -1;
  r.diff_count = 0;
  std::memset(r.reserved_tail, 0, sizeof r.reserved_tail);
  std::memcpy(r.gpr, cpu->gpr, sizeof r.gpr);
  r.hi = cpu->hi;
  r.lo = cpu->lo;
  // COP0 registers 12, 13 and 14 are the status, cause and exception return address of the MIPS
  // CPU.
  r.cop0_sr = cpu->cop0[12];
  r.cop0_cause = cpu->cop0[13];
  r.cop0_epc = cpu->cop0[14];
  r.i_stat = i_stat;
  r.i_mask = i_mask;

  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  r.display_x = static_cast<uint16_t>(info.display_x);
  r.display_y = static_cast<uint16_t>(info.display_y);
  r.display_w = static_cast<uint16_t>(info.width);
  r.display_h = static_cast<uint16_t>(info.height);
  r.display_disabled = static_cast<uint8_t>(info.disabled);
  r.pad_buttons = sio_get_pad_buttons();
  r.sio_stat = sio_peek_stat();
  r.sio_ctrl = sio_peek_ctrl();
  r.dispatch_count = 0;
  r.total_dispatches = f;

  for (int slot = 0; slot < kSnapshotSlots; ++slot) {
    const uint32_t addr = s_hist.snapshot_addrs[slot];
    // Stored even for an unused slot, where it is 0, the value handle_read_frame_ram skips.
    r.snapshot_addr[slot] = addr;
    // set_snapshot only accepts regions whose reads leave the devices alone.
    if (s_hist.snapshot_active[slot] != 0 && addr != 0) {
      for (uint32_t i = 0; i < kSnapshotBytes; ++i) {
        r.snapshot_data[slot][i] = static_cast<uint8_t>(psx_read_byte(addr + i));
      }
    } else {
      // Wipes the bytes left by the frame that used this record before.
      std::memset(r.snapshot_data[slot], 0, kSnapshotBytes);
    }
  }
  std::memset(r.reserved, 0, sizeof r.reserved);
  // The memset clears the tail of an older name; the text and its terminator take 14 of the 32
  // bytes.
  std::memset(r.last_func, 0, sizeof r.last_func);
  std::strcpy(r.last_func, "(no tracking)");

  debug_display_ring_record(f);

  // The entry's frame is f + 1, one above the number the history uses for the same frame. Keep
  // this in mind when matching the two.
  FingerprintEntry& e = s_hist.fp_ring[s_hist.fp_head];
  e = FingerprintEntry{static_cast<uint32_t>(f + 1), g_fp_wr_hash,    g_fp_pc_hash,  g_fp_write_count,
                       g_fp_mmio_hash,               g_fp_mmio_count, g_fp_sp_hash,  g_fp_sp_count,
                       psx_get_cycle_count()};
  // The total keeps growing after the ring wraps, which is how the reader knows that the head
  // marks the oldest entry.
  ++s_hist.fp_total;
  s_hist.fp_head = (s_hist.fp_head + 1) & (kFingerprintSize - 1);

  // The frame loop owns s_frame_count; advancing it here too would count
  // every recorded frame twice.
  s_hist.count = f + 1;
}

// Setting the pointer to null makes the recorder and held_record stop at their first test, and
// lets the next start map a new ring. The running g_fp_ values are left as they are.
void debug_frame_history_reset() {
  debug_ring_unmap(s_hist.ring, kHistoryBytes);
  s_hist.ring = nullptr;
  s_hist.count = 0;
  std::memset(s_hist.snapshot_addrs, 0, sizeof s_hist.snapshot_addrs);
  std::memset(s_hist.snapshot_active, 0, sizeof s_hist.snapshot_active);
  std::memset(s_hist.fp_ring, 0, sizeof s_hist.fp_ring);
  s_hist.fp_head = 0;
  s_hist.fp_total = 0;
}

// Call it after the frame has been recorded, since recording sets the result back to -1. The slot
// is found by modulo without a stamp check, so the frame must still be in the window.
void debug_frame_history_set_verify(uint64_t frame, int32_t verify_pass, int32_t diff_count) {
  if (s_hist.ring == nullptr) return;
  FrameHistoryRecord& r = s_hist.ring[frame % kHistorySize];
  r.verify_pass = verify_pass;
  r.diff_count = diff_count;
}

// ---- Commands

void handle_frame(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, static_cast<unsigned long long>(s_frame_count));
}

// An empty history reports newest as 0, because count - 1 would wrap to a huge number. Frame 0
// alone gives the same newest, so a client must look at count to tell them apart.
void handle_history(int id, const char*) {
  const uint64_t count = s_hist.count;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                        static_cast<unsigned long long>(count), static_cast<unsigned long long>(oldest_held()),
                        static_cast<unsigned long long>(count == 0 ? 0 : count - 1));
}

void handle_get_frame(int id, const char* line) {
  constexpr size_t kSize = 8192;
  const int frame = json_get_int(line, "frame", -1);
  if (frame < 0) return debug_server_reply_error(id, "missing frame");
  // Tested apart from held_record so that the client can tell a frame outside the window from one
  // inside it whose slot carries another stamp.
  if (s_hist.ring == nullptr || !in_window(static_cast<uint64_t>(frame))) return debug_server_reply_error(id, "frame not in buffer");
  const FrameHistoryRecord* r = held_record(static_cast<uint64_t>(frame));
  if (r == nullptr) return debug_server_reply_error(id, "frame record mismatch");
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSize]);
  if (!buffer) return debug_server_reply_error(id, "alloc failed");
  char func[kJsonEscapeSize];
  // One byte longer than the field and zeroed, so the copy is terminated even if all 32 bytes are
  // in use.
  char last_func[sizeof r->last_func + 1] = {};
  std::memcpy(last_func, r->last_func, sizeof r->last_func);
  json_escape_string(func, last_func);
  size_t pos = 0;
  debug_put(buffer.get(), kSize, &pos,
      "{\"id\":%d,\"ok\":true,\"frame\":%d,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
      "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
      "\"display\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"disabled\":%u},\"pad_buttons\":\"0x%04X\","
      "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
      "\"last_func\":\"%s\",\"gpr\":",
      id, frame, r->verify_pass, r->diff_count, r->cop0_sr, r->cop0_cause, r->cop0_epc, r->i_stat, r->i_mask,
      r->display_x, r->display_y, r->display_w, r->display_h, r->display_disabled, r->pad_buttons, r->sio_stat,
      r->sio_ctrl, r->dispatch_count, static_cast<unsigned long long>(r->total_dispatches), func);
  append_word_array(buffer.get(), kSize, &pos, r->gpr, 32);
  debug_put(buffer.get(), kSize, &pos, "}");
  debug_server_send_line(buffer.get());
}

namespace {

// Lists frames start..end of a request as `member`, one element a frame from
// `element` (a null record: the frame is not held).
using FrameElement = void (*)(char* buffer, size_t size, size_t* pos, const char* comma, int64_t frame,
                              const FrameHistoryRecord* record);
// The range is checked before the buffer is allocated, since size assumes at most kMaxRangeFrames
// elements. The callback must write exactly one element, null record or not, so that the commas
// stay right.
void list_frames(int id, const char* line, size_t size, const char* member, FrameElement element) {
  int start = 0;
  int end = 0;
  if (!read_range(id, line, &start, &end)) return;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return debug_server_reply_error(id, "alloc failed");
  size_t pos = 0;
  debug_put(buffer.get(), size, &pos, "{\"id\":%d,\"ok\":true,\"%s\":[", id, member);
  // A 64-bit counter lets the loop end when end is the largest int, where an int would overflow on
  // the last step.
  for (int64_t f = start; f <= end; ++f) {
    element(buffer.get(), size, &pos, f == start ? "" : ",", f, held_record(static_cast<uint64_t>(f)));
  }
  debug_put(buffer.get(), size, &pos, "]}");
  debug_server_send_line(buffer.get());
}

}  // namespace

// A frame that is not held still gets an object, marked as unavailable, so the list has end -
// start + 1 elements.
void handle_frame_range(int id, const char* line) {
  list_frames(id, line, 51456, "frames",
              [](char* buffer, size_t size, size_t* pos, const char* comma, int64_t f, const FrameHistoryRecord* r) {
                if (r == nullptr) {
                  debug_put(buffer, size, pos, "%s{\"frame\":%lld,\"available\":false}", comma,
                            static_cast<long long>(f));
                  return;
                }
                debug_put(buffer, size, pos,
                    "%s{\"frame\":%lld,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}",
                    comma, static_cast<long long>(f), r->verify_pass, r->cop0_sr, r->i_stat, r->pad_buttons);
              });
}

// A missing frame becomes null, which keeps positions meaningful: element i belongs to frame start
// + i.
void handle_frame_timeseries(int id, const char* line) {
  list_frames(id, line, 64256, "ts",
              [](char* buffer, size_t size, size_t* pos, const char* comma, int64_t f, const FrameHistoryRecord* r) {
                if (r == nullptr) {
                  debug_put(buffer, size, pos, "%snull", comma);
                  return;
                }
                debug_put(buffer, size, pos,
                    "%s{\"f\":%lld,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\","
                    "\"pad\":\"0x%04X\",\"dc\":%u}",
                    comma, static_cast<long long>(f), r->verify_pass, r->cop0_sr, r->i_stat, r->i_mask,
                    r->pad_buttons, r->dispatch_count);
              });
}

void handle_first_failure(int id, const char*) {
  // Runs upward from the oldest frame, so the first match is the earliest failure still held.
  for (uint64_t f = oldest_held(); f < s_hist.count; ++f) {
    const FrameHistoryRecord* r = held_record(f);
    // Compares with 0 exactly, because -1 means the frame was not verified.
    if (r != nullptr && r->verify_pass == 0) {
      debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"diff_count\":%d}", id,
                            static_cast<unsigned long long>(f), r->diff_count);
      return;
    }
  }
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void handle_read_frame_ram(int id, const char* line) {
  const int frame = json_get_int(line, "frame", -1);
  if (frame < 0) return debug_server_reply_error(id, "missing frame");
  if (s_hist.ring == nullptr) return debug_server_reply_error(id, "ring buffer not allocated");
  uint32_t addr = 0;
  if (!debug_hex_arg(line, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  int len = json_get_int(line, "len", 1);
  // Within the window a slot may still hold an older frame (the server
  // started late); its regions must not be passed off as this frame's.
  const FrameHistoryRecord* r = held_record(static_cast<uint64_t>(frame));
  if (r == nullptr) return debug_server_reply_error(id, "frame not in buffer");
  // Keeps the length within one region, which also bounds the hex buffer below.
  len = std::clamp(len, 1, static_cast<int>(kSnapshotBytes));
  for (int slot = 0; slot < kSnapshotSlots; ++slot) {
    const uint64_t base = r->snapshot_addr[slot];
    // The whole request must lie in one region; two adjacent regions are not joined. With base
    // 0x80010000 and addr 0x80010070, 16 bytes end exactly at the region's end and pass, while 17
    // do not. The sum is 64-bit so that an address near the top cannot wrap. Addresses are
    // compared as numbers, so another mirror of the same RAM does not match.
    if (base == 0 || base > addr || static_cast<uint64_t>(addr) + len > base + kSnapshotBytes) continue;
    char hex[2 * kSnapshotBytes + 1];
    // Size 3 is two digits and a terminator; each write replaces the terminator before it, and the
    // last one closes the string.
    for (int i = 0; i < len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", r->snapshot_data[slot][addr - base + i]);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id,
                          frame, addr, len, hex);
    return;
  }
  debug_server_reply_error(id, "address not in any snapshot region for this frame");
}

// Address 0 switches the slot off. A change shows from the next recorded frame on, and frames
// already held keep their own region.
void handle_set_snapshot(int id, const char* line) {
  const int slot = json_get_int(line, "slot", -1);
  if (slot < 0 || slot >= kSnapshotSlots) return debug_server_reply_error(id, "invalid slot (0-3)");
  uint32_t addr = 0;
  if (!debug_hex_arg(line, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  // The region is read every frame: a device port in it would be drained
  // behind the guest's back.
  if (addr != 0 && !debug_range_is_passive(addr, kSnapshotBytes)) {
    return debug_server_reply_error(id, "address range reads device registers");
  }
  s_hist.snapshot_addrs[slot] = addr;
  s_hist.snapshot_active[slot] = addr != 0 ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void handle_get_snapshots(int id, const char*) {
  char text[512];
  size_t pos = 0;
  debug_put(text, sizeof text, &pos, "{\"id\":%d,\"ok\":true,\"snapshots\":[", id);
  for (int slot = 0; slot < kSnapshotSlots; ++slot) {
    // These are the current choices, which can differ from the addresses stored with older frames.
    debug_put(text, sizeof text, &pos, "%s{\"slot\":%d,\"addr\":\"0x%08X\",\"active\":%d}", slot == 0 ? "" : ",", slot,
        s_hist.snapshot_addrs[slot], s_hist.snapshot_active[slot] != 0 ? 1 : 0);
  }
  debug_put(text, sizeof text, &pos, "]}");
  debug_server_send_line(text);
}

void handle_frame_fingerprint(int id, const char* line) {
  const int count = std::clamp(json_get_int(line, "count", 1024), 1, static_cast<int>(kFingerprintSize));
  const int frame_lo = json_get_int(line, "frame_lo", -1);
  const int frame_hi = json_get_int(line, "frame_hi", -1);
  const size_t size = static_cast<size_t>(count) * 224 + 512;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return debug_server_reply_error(id, "oom");
  // At 32,770 entries the head is 2, so reading starts at slot 2, the oldest. Before the ring
  // fills, slot 0 is the oldest.
  const bool wrapped = s_hist.fp_total >= kFingerprintSize;
  const uint32_t first = wrapped ? s_hist.fp_head : 0;
  const uint32_t available = wrapped ? kFingerprintSize : static_cast<uint32_t>(s_hist.fp_total);
  size_t pos = 0;
  debug_put(buffer.get(), size, &pos, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
      static_cast<unsigned long long>(s_hist.fp_total), available);
  int emitted = 0;
  // Entries go out oldest first and count limits the matches, not the slots looked at. A client
  // that wants recent frames has to set frame_lo.
  for (uint32_t i = 0; i < available && emitted < count; ++i) {
    const FingerprintEntry& e = s_hist.fp_ring[(first + i) & (kFingerprintSize - 1)];
    // Widened to a signed type so that comparing with the int bounds does not turn them into
    // unsigned values.
    const int64_t frame = e.frame;
    // A negative bound is open, so either bound works alone. Both are compared with the stored
    // number, which is the history's frame plus one.
    if (frame_lo >= 0 && (frame < frame_lo || (frame_hi >= 0 && frame > frame_hi))) continue;
    if (frame_lo < 0 && frame_hi >= 0 && frame > frame_hi) continue;
    debug_put(buffer.get(), size, &pos,
        "%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"mmio\":\"0x%016llx\",\"mc\":%llu,"
        "\"sp\":\"0x%016llx\",\"sc\":%llu,\"cyc\":%llu}",
        emitted == 0 ? "" : ",", e.frame, static_cast<unsigned long long>(e.wr), static_cast<unsigned long long>(e.pc),
        static_cast<unsigned long long>(e.wc), static_cast<unsigned long long>(e.mmio),
        static_cast<unsigned long long>(e.mc), static_cast<unsigned long long>(e.sp),
        static_cast<unsigned long long>(e.sc), static_cast<unsigned long long>(e.cyc));
    // Counts written entries only, so the comma test above stays right when the filter skips some.
    ++emitted;
  }
  debug_put(buffer.get(), size, &pos, "]}");
  debug_server_send_line(buffer.get());
}

// ---- Freeze dump section

void debug_frame_history_json(FILE* file, uint32_t limit) {
  if (s_hist.ring == nullptr) return;
  // Taking count into the minimum keeps the subtraction below from wrapping. With count 100 and
  // limit 30, frames 70 to 99 are visited.
  const uint64_t n = std::min<uint64_t>({limit, kHistorySize, s_hist.count});
  bool first = true;
  for (uint64_t f = s_hist.count - n; f < s_hist.count; ++f) {
    const FrameHistoryRecord* r = held_record(f);
    // Slots with another stamp are left out, so fewer than n objects may appear.
    if (r == nullptr) continue;
    char func[kJsonEscapeSize];
    char last_func[sizeof r->last_func + 1] = {};
    std::memcpy(last_func, r->last_func, sizeof r->last_func);
    json_escape_string(func, last_func);
    std::fprintf(file,
                 "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                 "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                 "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
                 "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                 first ? "" : ",", static_cast<uint32_t>(f), r->verify_pass, r->cop0_sr, r->cop0_cause, r->cop0_epc, r->i_stat,
                 r->i_mask, r->pad_buttons, r->sio_stat, r->sio_ctrl, r->dispatch_count,
                 static_cast<unsigned long long>(r->total_dispatches), r->display_x, r->display_y, r->display_w,
                 r->display_h, r->display_disabled, func);
    // Cleared after a record is written and not per frame, so skipped frames at the start leave no
    // leading comma.
    first = false;
  }
}
