// A fresh machine of every device a snapshot holds, without a BIOS image or a
// run loop: enough to capture and load whole snapshots. Header-only, for the
// tests and the benchmarks alike.
#pragma once

#include "core/code_guard.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"

namespace vtest {

inline void reset_snapshot_machine() {
  memory_reset();
  psx_cycles_reset();
  timers_init();
  dma_init();
  interrupts_init();
  cdrom_init(nullptr);
  sio_init();
  spu_init();
  gr_set_backend(kRendererSoftware);
  gpu_init();
  code_guard_reset();
}

}  // namespace vtest
