// The bus and the DMA controller as the machine has them, for tests of a
// device reached through its ports and its DMA channel.
#pragma once

namespace vtest {

// Clears RAM and the code guard, puts the machine's own devices behind the
// DMA controller, resets it and enables every channel.
void reset_bus_with_machine_dma();

}  // namespace vtest
