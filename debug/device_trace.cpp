// Device-event trace and its two debug commands.
#include "debug/device_trace.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/fntrace.h"
#include "debug/debug_server.h"
#include "debug/debug_server_commands.h"
#include "debug/debug_trace_text.h"

namespace {

// Keeps numbered events in a fixed ring while armed, and answers one command that resets and arms
// it and one that lists it. The shared sequence counter ties these together: it numbers the next
// record, picks its slot and tells readers how many are held. Events enter through
// device_trace_note; the dump copies the newest ones out with device_trace_get and filters the
// copy. The mask can stand in for a modulo because the ring size, 1048576, is a power of two.
constexpr uint32_t kRingMask = kDeviceTraceRingSize - 1;

struct DeviceTraceState {
  DeviceTraceRecord ring[kDeviceTraceRingSize];
  uint64_t seq;
  int armed;
};
DeviceTraceState s_devtrace;

// A member read as text of up to 31 characters with a base prefix.
uint64_t u64_arg(const char* line, const char* key, uint64_t fallback) {
  char text[32];
  if (json_get_str(line, key, text) == nullptr) return fallback;
  // Base 0 makes "0x10" and "16" equal. A member that is present but has no digits gives 0, not
  // the fallback.
  return std::strtoull(text, nullptr, 0);
}

}  // namespace

void device_trace_arm(int on) { s_devtrace.armed = on != 0 ? 1 : 0; }
int device_trace_is_armed() { return s_devtrace.armed; }
uint64_t device_trace_total() { return s_devtrace.seq; }
// Records past the sequence are never read, so the ring keeps its bytes.
void device_trace_reset() { s_devtrace.seq = 0; }

void device_trace_note(int source, int detail) {
  if (s_devtrace.armed == 0) return;
  DeviceTraceRecord& r = s_devtrace.ring[s_devtrace.seq & kRingMask];
  r.seq = s_devtrace.seq;
  r.cycle = parity_host_cycle();
  r.frame = parity_host_frame();
  r.src = static_cast<uint32_t>(source);
  r.detail = static_cast<uint32_t>(detail);
  ++s_devtrace.seq;
}

int device_trace_get(DeviceTraceRecord* out, int count) {
  if (out == nullptr || count <= 0) return 0;
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(count), s_devtrace.seq, kDeviceTraceRingSize});
  // With a sequence of 1048580 and a count of 3, first is 1048577 and the slots read are 1, 2 and
  // 3.
  const uint64_t first = s_devtrace.seq - n;
  for (uint64_t i = 0; i < n; ++i) out[i] = s_devtrace.ring[(first + i) & kRingMask];
  return static_cast<int>(n);
}

const char* device_source_str(uint32_t source) {
  static const char* const kNames[] = {"vblank", "gpu",    "cdrom", "dma",  "timer0", "timer1",
                                       "timer2", "sio0", "sio1",  "spu", "pio"};
  return source < 11 ? kNames[source] : "?";
}

// ---- Commands

void handle_devtrace_ctl(int id, const char* line) {
  // The reset comes before arming, so one request can empty the ring and start a new recording;
  // without a valid "arm" the state stays as it was.
  if (json_get_int(line, "reset", 0) != 0) device_trace_reset();
  const int arm = json_get_int(line, "arm", -1);
  if (arm == 0 || arm == 1) device_trace_arm(arm);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}", id, s_devtrace.armed,
                        static_cast<unsigned long long>(s_devtrace.seq));
}

void handle_devtrace_dump(int id, const char* line) {
  const int count =
      std::clamp(json_get_int(line, "count", 65536), 1, static_cast<int>(kDeviceTraceRingSize));
  const uint64_t cyc_lo = u64_arg(line, "cyc_lo", 0);
  const uint64_t cyc_hi = u64_arg(line, "cyc_hi", ~0ull);
  const int src = json_get_int(line, "src", -1);
  std::unique_ptr<DeviceTraceRecord[]> records(new (std::nothrow) DeviceTraceRecord[static_cast<size_t>(count)]);
  TraceText t(kTraceTextSize);
  if (!records || !t.ok()) return debug_server_reply_error(id, "oom");
  // The count limits the records examined, not those that match: "count" in the reply is this
  // number, "emitted" the number left after the filters.
  const int n = device_trace_get(records.get(), count);
  t.put("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%d,\"events\":[", id,
        static_cast<unsigned long long>(s_devtrace.seq), s_devtrace.armed, n);
  int emitted = 0;
  // Stopping at this limit leaves at least 256 bytes, enough for one more event and the closing
  // members, so the JSON stays complete.
  for (int i = 0; i < n && t.used() <= kDeviceTextLimit; ++i) {
    const DeviceTraceRecord& r = records[static_cast<size_t>(i)];
    if (r.cycle < cyc_lo || r.cycle >= cyc_hi) continue;
    if (src >= 0 && r.src != static_cast<uint32_t>(src)) continue;
    t.put("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
          emitted == 0 ? "" : ",", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
          r.frame, r.src, device_source_str(r.src), r.detail);
    ++emitted;
  }
  t.put("],\"emitted\":%d}", emitted);
  debug_server_send_line(t.data());
}
