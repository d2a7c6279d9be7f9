// The CD-ROM controller at 0x1F801800-0x1F801803 (registers chosen by the
// index register).
#pragma once

#include <cstdint>

// ---- Ports (byte registers; the bus passes the byte address)

uint32_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);

// ---- Scheduling and DMA channel 3

// Advances the controller by elapsed cycles (interrupt delay, second
// responses, sector reads).
void cdrom_advance(uint32_t cycles);
// Cycles until the next timed event; 0xFFFFFFFF when bit 2 of mask is clear
// or nothing is pending.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
// Non-zero when the request register's data bit is set, a sector is loaded
// and at least one whole word remains unread.
int cdrom_dma_ready();
// Next little-endian word of the data buffer (0 when no whole word is left).
uint32_t cdrom_dma_read();
// Words of the loaded sector, rounded up; else 585 or 512 by the mode's
// sector-size bit.
uint32_t cdrom_dma_sector_word_count();
// Logical block of the last Setloc target, -1 when none.
int32_t cdrom_get_setloc_lba();

// What the DMA controller copies into its CD-DMA history; the controller may
// report more.
struct CdromDebugSnapshot {
  int32_t lba;              // sector in the data buffer
  uint8_t mode;             // mode register
  int32_t sector_size;      // bytes of the loaded sector
  int32_t read_pos;         // data-buffer read position
  int32_t bytes_available;  // bytes left to read; 0 when no sector is loaded
};
void cdrom_debug_snapshot(CdromDebugSnapshot* out);

// ---- Game start

// Called once when the game proper starts running.
void cdrom_notify_game_started();

// ---- Start-up
// Resets the controller and opens the image when a path is given.
void cdrom_init(const char* image_path);
// Speed once the game runs: 0 instant, 1, 2 or 4.
void cdrom_set_game_speed(int speed);
// Instant-load budget in sectors per frame, clamped to 1..4096.
void cdrom_set_instant_rate(int sectors_per_frame);
// The budget in force (32 by default).
int cdrom_get_instant_rate();

// ---- Host queries
// 1 while the game is loading from disc (the frame loop's turbo loads).
int cdrom_load_in_progress();
// 1 while an XA audio stream plays (the frame loop's movie skip).
int cdrom_xa_stream_active();
