// The CD-ROM controller at 0x1F801800-0x1F801803 (registers chosen by the
// index register): commands with first and second responses timed in CPU
// cycles, read streams from the disc image, the data FIFO that DMA channel 3
// empties, and the disc-speed model behind faster loading.
#pragma once

#include <cstdint>

// ---- Ports (byte registers; the bus passes the byte address)

uint32_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);
// 1 for the registers whose read changes nothing in the drive (the status
// and the interrupt flag/enable register; not the response or data FIFO).
int cdrom_read_repeatable(uint32_t address);
// What n more reads of such a register at first_cycle + k x step (k = 0 ..
// n - 1) would do, all reading `value`, with no access, service or DMA
// between them: their trace records. Returns 0, doing nothing, unless the
// register is one of those and reads `value` now.
int cdrom_repeat_reads(uint32_t address, uint32_t value, uint64_t first_cycle, uint64_t step, uint64_t n);

// ---- Scheduling and DMA channel 3

// Advances the controller by elapsed cycles (interrupt delay, second
// responses, sector reads).
void cdrom_advance(uint32_t cycles);
// cdrom_advance(33,868).
void cdrom_tick();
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
// Data-ready interrupts delivered.
uint64_t cdrom_get_dataready_fires();
// Reads that failed (no disc, or a sector the image cannot give), each
// answered with an error.
uint64_t cdrom_get_read_errors();

// Tests: a drive slow to come up, as a console's is after power-on. Its motor
// stays off (Init, GetStat and MotorOn report it stopped, read commands are
// refused) until the clock has run `blanks` frames' time from power-on, and
// its first `failed_reads` sector reads fail. Survives cdrom_init and is
// not part of the snapshot; (0, 0) is the drive as usual.
void cdrom_test_hold_drive(uint32_t blanks, uint32_t failed_reads);

// What the DMA controller copies into its CD-DMA history, and a few fields
// more for diagnostics.
struct CdromDebugSnapshot {
  int32_t lba;              // sector in the data buffer
  uint8_t mode;             // mode register
  int32_t sector_size;      // bytes of the loaded sector
  int32_t read_pos;         // data-buffer read position
  int32_t bytes_available;  // bytes left to read; 0 when no sector is loaded
  uint8_t stat;
  uint8_t irq_flag;
  uint8_t irq_enable;
  uint8_t request;
  int32_t reading;
  int32_t read_delay;
  int32_t pending_active;
  int32_t pending_delay;
  uint8_t pending_cmd;
  uint8_t queued;
  uint8_t int1_pending_now;
  uint64_t int1_pended;
  uint64_t int1_lost;
  uint64_t trace_seq;
  // For the debug server's controller view.
  uint8_t has_disc;
  uint8_t index;
  uint8_t param_count, response_read, response_count;
  uint8_t read_paused, read_cmd;
  uint8_t read_msf[3];
  uint8_t filter_file, filter_channel, muted;
  uint8_t seek_msf[3];
  uint8_t setloc_pending;
  int32_t sector_available;
  int32_t pending_phase;
};
void cdrom_debug_snapshot(CdromDebugSnapshot* out);

// ---- Game start

// Called once when the game proper starts running: the game's disc speed
// takes over from the real speed the firmware reads at.
void cdrom_notify_game_started();

// ---- Start-up
// Resets the controller and opens the image when a path is given (null keeps
// the open image).
void cdrom_init(const char* image_path);
// Speed once the game runs: 0 instant, 1, 2 or 4.
void cdrom_set_game_speed(int speed);
// Divisor in force now (0 instant), as given.
void cdrom_set_speed(int divisor);
// Instant-load budget in sectors per frame, clamped to 1..4096.
void cdrom_set_instant_rate(int sectors_per_frame);
// The budget in force (32 by default).
int cdrom_get_instant_rate();

// ---- Loading, for the frame loop and the overlay capture

// 1 while reading or within 30 frames of the last data sector (0 during XA
// streaming).
int cdrom_load_in_progress();

struct CdromBurst {
  uint32_t start_frame;
  uint32_t end_frame;
  uint64_t start_ms;
  uint64_t end_ms;
  uint32_t sectors;
  uint32_t rate;     // instant budget at the last sector
  uint32_t divisor;  // disc-speed divisor at the last sector
};
inline constexpr uint32_t kCdromBurstRing = 128;
// Copies the newest bursts first, at most n; returns the number copied.
int cdrom_get_bursts(CdromBurst* out, int n, uint32_t* total, uint32_t* ring_size);
uint32_t cdrom_get_burst_total();

// 1 while an XA audio stream plays.
int cdrom_xa_stream_active();

// ---- Diagnostic rings (newest record n in slot n modulo the ring size)

inline constexpr uint32_t kCdromTraceSize = 65536;
inline constexpr uint32_t kCdromCommandHistorySize = 8192;
inline constexpr uint32_t kCdromSectorHistorySize = 8192;

struct CdromTraceEntry {
  uint64_t seq;
  uint32_t addr;
  uint32_t val;
  uint32_t func;
  uint32_t pc;
  uint32_t frame;
  uint32_t i_stat;
  uint8_t kind;
  uint8_t width;
  uint8_t index_reg, stat_reg, irq_enable, irq_flag;
  uint8_t param_count, response_read, response_count, sector_available;
  uint8_t request_reg, mode_reg;
  uint8_t pending_cmd, pending_active;
  uint8_t reading, read_cmd;
  int32_t sector_read_pos, sector_size, pending_delay, read_delay;
};

struct CdromCommandRecord {
  uint64_t seq;
  uint32_t frame, func, pc, i_stat;
  uint8_t kind;  // 'C' run, 'Q' queued
  uint8_t cmd;
  uint8_t param_count;
  uint8_t params[16];
  uint8_t stat, request, irq_enable, irq_flag, mode;
  uint8_t seek_min, seek_sec, seek_sect;
  uint8_t setloc_pending;
  uint8_t read_min, read_sec, read_sect;
  uint8_t read_cmd;
  uint8_t reading;
  uint8_t read_paused;
  uint8_t pending_cmd;
  uint8_t pending_active;
  uint8_t queued_cmd;
  uint8_t queued;
};

struct CdromSectorRecord {
  uint64_t seq;
  int32_t lba, size;
  uint32_t frame;
  uint8_t mode;
  uint8_t have_raw, raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
  uint8_t data_delivered;
  uint8_t xa_audio_delivered;
  uint8_t skip_reason;  // 0 delivered, 1 not delivered as data, 2 the read failed
  uint16_t bytes_len;
  uint8_t bytes[128];
};

struct CdromLastSectorInfo {
  int32_t current_available, read_pos, size;
  int32_t last_lba, last_size, last_frame;
  uint8_t last_mode, have_raw;
};

// Each sets *ring (when non-null) and returns the records ever written.
uint64_t cdrom_debug_get_trace(const CdromTraceEntry** ring);
void cdrom_debug_clear_trace();
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** ring);
void cdrom_debug_clear_command_history();
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** ring);
void cdrom_debug_clear_sector_history();
// Copies up to length bytes of the last sector from offset; returns the
// bytes copied.
int32_t cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* out, CdromLastSectorInfo* info);

// Interrupt overwrites (a new interrupt replacing one the guest had not
// acknowledged): the count and the first and last event. Kept for the debug
// server's report; the controller never records one, so they stay 0.
extern uint32_t g_cdrom_irq_overwrites;
extern uint8_t g_cdrom_overwrite_first_prev, g_cdrom_overwrite_first_new;
extern uint32_t g_cdrom_overwrite_first_frame;
extern uint8_t g_cdrom_overwrite_last_prev, g_cdrom_overwrite_last_new;
extern uint32_t g_cdrom_overwrite_last_frame;

// ---- Snapshot section (4895 bytes)

inline constexpr uint32_t kCdromSnapshotBytes = 4895;
uint32_t cdrom_snapshot_bytes();
void cdrom_snapshot_write(uint8_t* out);
// Returns 1 when restored; 0 (nothing changed) when size is not 4895 or a
// value is out of range. The open image and the rings are kept.
int cdrom_snapshot_read(const uint8_t* in, uint32_t size);
