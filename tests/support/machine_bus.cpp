/*
 * Resets memory and the code guard, then the DMA controller, enabling its channels last.
 */
#include "tests/support/machine_bus.h"

#include "core/code_guard.h"
#include "core/dma.h"
#include "core/memory.h"

namespace vtest {

void reset_bus_with_machine_dma() {
  memory_reset();
  code_guard_reset();
  dma_set_devices(nullptr);
  dma_init();
  dma_write(kDmaDpcrPort, 0x08888888u);
}

}  // namespace vtest
