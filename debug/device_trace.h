// Device-event trace: a ring of interrupts raised by devices and vertical
// blanks, recorded while armed.
#pragma once

#include <cstdint>

void device_trace_arm(int on);
int device_trace_is_armed();
// Records ever written.
uint64_t device_trace_total();
// Empties the ring; arming stays.
void device_trace_reset();
// Records (interrupt line as source, detail) when the trace is armed.
void device_trace_note(int source, int detail);

struct DeviceTraceRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t src;
  uint32_t detail;
};
inline constexpr uint32_t kDeviceTraceRingSize = 1048576;
// Copies the last min(count, total, ring size) records, oldest first; returns
// how many.
int device_trace_get(DeviceTraceRecord* out, int count);
// The interrupt line's name ("vblank", "gpu", ... "pio"; "?").
const char* device_source_str(uint32_t source);
