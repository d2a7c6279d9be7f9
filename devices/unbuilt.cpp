// Placeholders for device units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"

// CD-ROM ports: no drive yet.
uint32_t cdrom_read(uint32_t) { return 0; }
void cdrom_write(uint32_t, uint32_t) {}

// MDEC ports: no decoder yet.
uint32_t mdec_read(uint32_t) { return 0; }
void mdec_write(uint32_t, uint32_t) {}

// Serial port: nothing connected yet.
uint32_t sio_read(uint32_t) { return 0; }
void sio_write(uint32_t, uint32_t) {}
void sio_tick(uint32_t) {}

// SPU ports: no sound processor yet.
uint32_t spu_read(uint32_t) { return 0; }
void spu_write(uint32_t, uint32_t) {}

// Device scheduling and DMA sides (used by the cycle clock and the DMA
// controller). Absent devices have no timed events (0xFFFFFFFF), never have a
// word ready and take nothing.
#include "devices/audio_trace.h"

void sio_advance(uint32_t) {}
uint32_t sio_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
void cdrom_advance(uint32_t) {}
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
int cdrom_dma_ready() { return 0; }
uint32_t cdrom_dma_read() { return 0; }
uint32_t cdrom_dma_sector_word_count() { return 0; }
int32_t cdrom_get_setloc_lba() { return -1; }
void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
  if (out != nullptr) *out = CdromDebugSnapshot{-1, 0, 0, 0, 0};
}
int mdec_dma_write_ready() { return 0; }
void mdec_dma_write_word(uint32_t) {}
int mdec_dma_read_ready() { return 0; }
uint32_t mdec_dma_read_word() { return 0; }
void mdec_debug_dma_in_start(uint32_t, uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t) {}
void mdec_debug_dma_out_start(uint32_t, uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}
void spu_dma_write(uint32_t) {}
// Until the SPU exists there is no sound RAM to read: SPU-to-RAM transfers
// deliver zeros, which is what the guest then finds in RAM.
uint32_t spu_dma_read() { return 0; }
void audio_trace_event(uint32_t, uint32_t, uint32_t) {}

// Serial-port progress: no card transaction ever runs yet.
uint32_t sio_get_seq() { return 0; }
int sio_card_protocol_active() { return 0; }

// CD-ROM game-start notice: no drive yet, nothing to change.
void cdrom_notify_game_started() {}

// Start-up of the devices that are not built: nothing to reset, no image to
// open, no cards to load. The absent drive keeps no budget (0).
#include "devices/memcard.h"
#include "devices/spu_shadow.h"

void cdrom_init(const char*) {}
void cdrom_set_game_speed(int) {}
void cdrom_set_instant_rate(int) {}
int cdrom_get_instant_rate() { return 0; }
void sio_init() {}
void sio_set_pad_connected(int, int) {}
void sio_set_pad_analog(int, int, uint8_t, uint8_t, uint8_t, uint8_t) {}
void sio_set_legacy_cfg(int) {}
void sio_set_pad_config_capable(int, int) {}
void sio_set_pad_state_slot(int, uint16_t) {}
void sio_set_pad_sticks(int, uint8_t, uint8_t, uint8_t, uint8_t) {}
void sio_request_pad_type(int, int) {}
void spu_init() {}
void spu_shadow_set_enabled(int) {}
void mdec_init() {}
void audio_trace_init() {}
void audio_trace_set_tap_rate(int, int) {}
void memcard_init_slots(const char*, const MemcardSlotConfig*) {}
void memcard_flush_all() {}

// Host queries of devices that are not built: never loading, no XA stream, no
// movie decoded, no audio statistics.
int cdrom_load_in_progress() { return 0; }
int cdrom_xa_stream_active() { return 0; }
int mdec_get_decode_count() { return 0; }
int mdec_recently_active(uint32_t) { return 0; }
void audio_trace_get_stats(AudioTraceStats* out) {
  if (out != nullptr) *out = AudioTraceStats{};
}
