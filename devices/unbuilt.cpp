// Placeholders for device units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "devices/cdrom_internal.h"
#include "devices/spu.h"

// SPU ports: no sound processor yet.
uint32_t spu_read(uint32_t) { return 0; }
void spu_write(uint32_t, uint32_t) {}

// Device scheduling and DMA sides (used by the cycle clock and the DMA
// controller). Absent devices have no timed events (0xFFFFFFFF), never have a
// word ready and take nothing.
#include "devices/audio_trace.h"

void spu_dma_write(uint32_t) {}
// Until the SPU exists there is no sound RAM to read: SPU-to-RAM transfers
// deliver zeros, which is what the guest then finds in RAM.
uint32_t spu_dma_read() { return 0; }
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}

// Start-up of the devices that are not built: nothing to reset.
#include "devices/spu_shadow.h"

void spu_init() {}
void spu_shadow_set_enabled(int) {}
void audio_trace_init() {}
void audio_trace_set_tap_rate(int, int) {}

// XA audio: no decoder yet, so no sector is ever played; audio sectors reach
// the data FIFO unless the XA filter drops them.
int maybe_deliver_xa_audio(const uint8_t*, int32_t, const CdromXaHeader&) { return 0; }
// The SPU's CD-audio ring: nothing to empty yet.
void spu_cd_audio_reset() {}
