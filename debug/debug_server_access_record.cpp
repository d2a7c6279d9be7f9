// The one-frame access record: a client arms a frame number and the access
// hooks append every guest access made while that frame runs, so one frame's
// traffic can be read back page by page afterwards.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_server_internal.h"

namespace {

// Keeps the guest accesses of one chosen frame in a fixed static buffer and serves them as JSON
// pages. Arming, from the environment at start-up or by request, sets the frame and empties the
// buffer. The two append paths compare that frame with s_frame_count and store until the buffer is
// full, after which they just count. The dump handlers read the same state without changing it, so
// the recording stays readable until the next arm or reset.
constexpr uint32_t kRecordSize = 400000;
constexpr int kDumpDefault = 1500;
constexpr int kDumpMax = 4000;

struct AccessRecordEntry {
  uint8_t kind;
  uint32_t addr;
  uint32_t val;
  uint32_t pc;
  uint32_t ra;
  uint64_t cycle;
};

// Entries below count are valid, and anything above it may be left from an earlier recording. A
// frame of -1 means disarmed. With usual alignment an entry takes 32 bytes, so the buffer is about
// 12.8 MB and belongs in static storage, not on a stack.
struct AccessRecordState {
  AccessRecordEntry buf[kRecordSize];
  uint32_t count;
  uint32_t overflow;
  int64_t frame = -1;
};
AccessRecordState s_rec;

// The stored kind indexes the table, so the order of the names must follow the values of
// AccessRecordKind.
const char* kind_name(uint8_t kind) {
  static const char* const kNames[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  return kind < std::size(kNames) ? kNames[kind] : "?";
}

// Folds negative frames into -1 and hides the old entries by zeroing count; the buffer itself is
// not wiped. Arming the same frame again discards what it had recorded.
void arm(int64_t frame) {
  s_rec.frame = frame >= 0 ? frame : -1;
  s_rec.count = 0;
  s_rec.overflow = 0;
}

// Reads offset and count of a dump request, clamped.
void dump_window(const char* line, int* offset, int* count) {
  *offset = std::max(0, json_get_int(line, "offset", 0));
  *count = std::clamp(json_get_int(line, "count", kDumpDefault), 1, kDumpMax);
}

// The reply buffer of a dump; null after answering "oom".
std::unique_ptr<char[]> reply_buffer(int id, size_t size) {
  // The nothrow form turns a failed allocation into null instead of an exception. The error has
  // then been sent, so a caller just returns and must not reply again.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) debug_server_reply_error(id, "oom");
  return buffer;
}

}  // namespace

void debug_access_record_append(AccessRecordKind kind, uint32_t addr, uint32_t val, uint32_t pc, uint32_t ra) {
  // The sign test must come first: cast to unsigned, -1 becomes the largest 64-bit value instead
  // of "no frame".
  if (s_rec.frame < 0 || static_cast<uint64_t>(s_rec.frame) != s_frame_count) return;
  // A full buffer keeps the earliest accesses of the frame; later ones are dropped and counted in
  // overflow.
  if (s_rec.count >= kRecordSize) {
    ++s_rec.overflow;
    return;
  }
  s_rec.buf[s_rec.count++] = AccessRecordEntry{static_cast<uint8_t>(kind), addr, val, pc, ra, psx_get_cycle_count()};
}

// Uses the same frame test as the append paths but ignores the fill level, so it still answers 1
// when the buffer is full.
int debug_server_mmio_reads_recorded() {
  return s_rec.frame >= 0 && static_cast<uint64_t>(s_rec.frame) == s_frame_count ? 1 : 0;
}

void debug_server_trace_mmio_read(uint32_t address, uint32_t value, uint32_t) {
  // On every device-register read: outside the armed frame, two compares.
  if (s_rec.frame < 0 || static_cast<uint64_t>(s_rec.frame) != s_frame_count) return;
  if (s_rec.count >= kRecordSize) {
    ++s_rec.overflow;
    return;
  }
  // The caller passes no pc or ra here, so the entry takes whatever g_debug_last_store_pc and
  // debug_guest_ra() give at this moment.
  s_rec.buf[s_rec.count++] =
      AccessRecordEntry{kAccessMmioRead, address, value, g_debug_last_store_pc, debug_guest_ra(), psx_get_cycle_count()};
}

void debug_access_record_start() {
  const char* value = std::getenv("PSX_RECORD_FRAME");
  if (value == nullptr || value[0] == '\0') return;
  // Base 0 accepts decimal, 0x hexadecimal and 0-prefixed octal. A negative number leaves the
  // recorder disarmed.
  arm(std::strtoll(value, nullptr, 0));
}

void debug_access_record_reset() { arm(-1); }

void handle_record_frame(int id, const char* line) {
  // A request without "frame" disarms and empties the recording; the reply then shows armed_frame
  // as -1.
  arm(json_get_int(line, "frame", -1));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
                        static_cast<long long>(s_rec.frame), static_cast<unsigned long long>(s_frame_count));
}

void handle_record_frame_dump(int id, const char* line) {
  int offset = 0;
  int count = 0;
  dump_window(line, &offset, &count);
  const int kind = json_get_int(line, "kind", -1);
  // An entry needs at most about 130 characters, so 160 apiece plus 512 for the head and the
  // closing always fits. That is why the snprintf results can be added to pos unchecked; a new
  // field must keep within this allowance.
  const size_t size = static_cast<size_t>(count) * 160 + 512;
  std::unique_ptr<char[]> buffer = reply_buffer(id, size);
  if (!buffer) return;
  size_t pos = static_cast<size_t>(std::snprintf(buffer.get(), size,
                                                 "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,"
                                                 "\"offset\":%d,\"entries\":[",
                                                 id, static_cast<long long>(s_rec.frame), s_rec.count, s_rec.overflow,
                                                 offset));
  int emitted = 0;
  // The offset is a raw buffer index, also with a kind filter. To continue a filtered page, pass
  // the last "i" plus one, not the number of entries received.
  for (uint32_t i = static_cast<uint32_t>(offset); i < s_rec.count && emitted < count; ++i) {
    const AccessRecordEntry& e = s_rec.buf[i];
    if (kind >= 0 && e.kind != kind) continue;
    pos += static_cast<size_t>(std::snprintf(
        buffer.get() + pos, size - pos,
        "%s{\"i\":%u,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"cyc\":%llu}",
        emitted == 0 ? "" : ",", i, kind_name(e.kind), e.addr, e.val, e.pc, e.ra,
        static_cast<unsigned long long>(e.cycle)));
    ++emitted;
  }
  // Three bytes, so the terminating zero is copied too.
  std::memcpy(buffer.get() + pos, "]}", 3);
  debug_server_send_line(buffer.get());
}

void handle_record_reads_dump(int id, const char* line) {
  int offset = 0;
  int count = 0;
  dump_window(line, &offset, &count);
  const size_t size = static_cast<size_t>(count) * 112 + 512;
  std::unique_ptr<char[]> buffer = reply_buffer(id, size);
  if (!buffer) return;
  size_t pos = static_cast<size_t>(std::snprintf(buffer.get(), size,
                                                 "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,"
                                                 "\"entries\":[",
                                                 id, static_cast<long long>(s_rec.frame), s_rec.count, offset));
  int seen = 0;
  int emitted = 0;
  for (uint32_t i = 0; i < s_rec.count && emitted < count; ++i) {
    const AccessRecordEntry& e = s_rec.buf[i];
    // Here the offset counts device reads, not buffer indexes. The kind test short-circuits, so
    // seen advances on reads alone: with offset 2 the reads seen as 0 and 1 are skipped and the
    // third is sent. "total" still counts entries of all kinds.
    if (e.kind != kAccessMmioRead || seen++ < offset) continue;
    pos += static_cast<size_t>(std::snprintf(buffer.get() + pos, size - pos,
                                             "%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                                             emitted == 0 ? "" : ",", i, e.addr, e.val, e.pc));
    ++emitted;
  }
  std::memcpy(buffer.get() + pos, "]}", 3);
  debug_server_send_line(buffer.get());
}
