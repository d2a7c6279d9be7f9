// The interrupt controller's snapshot section. The registers themselves live
// with the bus (core/memory.h); the controller owns what they mean.
#include "core/interrupts.h"
#include "core/interrupts_internal.h"
#include "core/memory.h"
#include "core/snapshot_bytes.h"

namespace {
constexpr uint32_t kInterruptsSnapshotBytes = 8;
constexpr uint32_t kVblankSnapshotBytes = 4;
}  // namespace

uint32_t interrupts_snapshot_bytes() { return kInterruptsSnapshotBytes; }

void interrupts_snapshot_write(uint8_t* out) {
  SnapshotWriter w{out};
  w.u32(i_stat);
  w.u32(i_mask);
}

int interrupts_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kInterruptsSnapshotBytes) return 0;
  SnapshotReader r{in};
  i_stat = r.u32() & kIrqLineMask;
  i_mask = r.u32() & kIrqLineMask;
  return 1;
}

uint32_t interrupts_vblank_snapshot_bytes() { return kVblankSnapshotBytes; }

void interrupts_vblank_snapshot_write(uint8_t* out) { SnapshotWriter{out}.u32(s_irq.cycles_since_vblank); }

int interrupts_vblank_snapshot_read(const uint8_t* in, uint32_t length) {
  if (in == nullptr || length != kVblankSnapshotBytes) return 0;
  // Any phase is one the machine can hold: a card transfer keeps a due blank
  // waiting for as long as the transfer goes on.
  s_irq.cycles_since_vblank = SnapshotReader{in}.u32();
  return 1;
}
