// The cycle clock's snapshot section.
#include "core/psx_cycles.h"
#include "core/snapshot_bytes.h"

namespace {
constexpr uint32_t kClockSnapshotBytes = 8;
}  // namespace

uint32_t psx_cycles_snapshot_bytes() { return kClockSnapshotBytes; }

void psx_cycles_snapshot_write(uint8_t* out) {
  SnapshotWriter w{out};
  // Low word first, then high, the order psx_cycles_snapshot_read relies on.
  w.u32(static_cast<uint32_t>(psx_cycle_count));
  w.u32(static_cast<uint32_t>(psx_cycle_count >> 32));
}

int psx_cycles_snapshot_read(CPUState* ctx, const uint8_t* in, uint32_t length) {
  // A refused section returns 0 with the clock untouched.
  if (in == nullptr || length != kClockSnapshotBytes) return 0;
  SnapshotReader r{in};
  // Read in its own statement: within one expression the two u32 calls could run in either order
  // and swap the halves.
  const uint64_t lo = r.u32();
  psx_cycles_restore_clock(ctx, lo | static_cast<uint64_t>(r.u32()) << 32);
  return 1;
}
