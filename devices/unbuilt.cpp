// Placeholders for device units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "devices/mdec.h"

// MDEC ports: no decoder yet.
uint32_t mdec_read(uint32_t) { return 0; }
void mdec_write(uint32_t, uint32_t) {}


// Device scheduling and DMA sides (used by the cycle clock and the DMA
// controller). Absent devices have no timed events (0xFFFFFFFF), never have a
// word ready and take nothing.

int mdec_dma_write_ready() { return 0; }
void mdec_dma_write_word(uint32_t) {}
int mdec_dma_read_ready() { return 0; }
uint32_t mdec_dma_read_word() { return 0; }
void mdec_debug_dma_in_start(uint32_t, uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t) {}
void mdec_debug_dma_out_start(uint32_t, uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

// Start-up of the devices that are not built: nothing to reset.
#include "devices/spu_shadow.h"

void spu_shadow_set_enabled(int) {}
// No high-quality mix yet: it is never on, so the SPU's output stands.
int spu_shadow_enabled() { return 0; }
int spu_shadow_reset() { return 0; }
void spu_shadow_process(int16_t*, int) {}
void mdec_init() {}

// Host queries of devices that are not built: no movie decoded.
int mdec_get_decode_count() { return 0; }
int mdec_recently_active(uint32_t) { return 0; }
