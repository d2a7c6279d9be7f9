// Shared state of the CD-ROM unit (cdrom.cpp: ports, interrupts and the
// scheduler; cdrom_commands.cpp: the command table; cdrom_read.cpp: read
// streams, sector fetching, disc speed and the diagnostic rings;
// cdrom_snapshot.cpp: the snapshot section).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "devices/cdrom.h"

struct IsoHandle;

namespace cdrom_detail {

// ---- Sizes

inline constexpr int kFifoBytes = 16;
inline constexpr int kUserBytes = 2048;
inline constexpr int kRawBytes = 2352;
inline constexpr int kWholeSectorBytes = 2340;  // raw sector without its 12-byte sync
inline constexpr int kCookedWholeBytes = 2060;  // header + subheader + user data of a cooked image
inline constexpr int kPregapSectors = 150;      // LBA 0 is at 00:02:00

// ---- Status byte (stat_reg)

inline constexpr uint8_t kStatError = 0x01;
inline constexpr uint8_t kStatMotorOn = 0x02;
inline constexpr uint8_t kStatSeekError = 0x04;
inline constexpr uint8_t kStatIdError = 0x08;
inline constexpr uint8_t kStatShellOpen = 0x10;
inline constexpr uint8_t kStatReading = 0x20;
inline constexpr uint8_t kStatSeeking = 0x40;
inline constexpr uint8_t kStatPlaying = 0x80;

// ---- Mode byte (Setmode)

inline constexpr uint8_t kModeXaFilter = 0x08;
inline constexpr uint8_t kModeWholeSector = 0x20;
inline constexpr uint8_t kModeXaAdpcm = 0x40;
inline constexpr uint8_t kModeDoubleSpeed = 0x80;

inline constexpr uint8_t kRequestWantData = 0x80;

// ---- XA sector header (mode byte 15, subheader bytes 16..19)

inline constexpr uint8_t kXaHeaderMode = 2;
inline constexpr uint8_t kSubmodeRealTime = 0x40;
inline constexpr uint8_t kSubmodeAudio = 0x04;

// ---- Interrupt types (irq_flag)

inline constexpr uint8_t kIntDataReady = 1;
inline constexpr uint8_t kIntComplete = 2;
inline constexpr uint8_t kIntAcknowledge = 3;
inline constexpr uint8_t kIntError = 5;

// ---- Timing, in CPU cycles

inline constexpr int32_t kIrqPresentDelay = 5000;
inline constexpr int32_t kSectorCycles1x = 451584;  // 75 sectors per second
inline constexpr int32_t kSectorCycles2x = 225792;
inline constexpr int32_t kFrameCycles = 564480;     // one vertical blank
inline constexpr int32_t kMinScaledDelay = 500;

// Held data-ready interrupt kinds (pending_dataready).
inline constexpr uint8_t kHeldNone = 0;
inline constexpr uint8_t kHeldDataReady = 1;
inline constexpr uint8_t kHeldReadError = 2;  // a failed read, answered with INT5 on the acknowledge

// read_sector_at results.
inline constexpr int kSectorSkipped = 0;  // played as XA audio or filtered out
inline constexpr int kSectorData = 1;     // in the data FIFO
inline constexpr int kSectorFailed = -1;  // no disc, or the image could not give the sector

// Trace entry kinds.
inline constexpr uint8_t kTraceXaAudio = 'A';
inline constexpr uint8_t kTraceCommand = 'C';
inline constexpr uint8_t kTraceDma = 'D';
inline constexpr uint8_t kTraceFireIrq = 'F';
inline constexpr uint8_t kTraceSetIrq = 'I';
inline constexpr uint8_t kTraceInit = 'N';
inline constexpr uint8_t kTraceOverwrite = 'O';
inline constexpr uint8_t kTraceHeldLost = 'P';
inline constexpr uint8_t kTraceQueued = 'Q';
inline constexpr uint8_t kTraceRead = 'R';
inline constexpr uint8_t kTraceSector = 'S';
inline constexpr uint8_t kTraceWrite = 'W';
inline constexpr uint8_t kTraceIrqMasked = 'f';
inline constexpr uint8_t kTraceSectorSkip = 's';
inline constexpr uint8_t kTraceReadError = 'E';
inline constexpr uint8_t kTraceXaUnsupported = 'X';
inline constexpr uint8_t kTraceXaSkip = 'a';

inline constexpr uint8_t kHistoryExec = 'C';
inline constexpr uint8_t kHistoryQueued = 'Q';

struct PendingResponse {
  uint8_t cmd;
  int32_t active;
  int32_t delay;
  int32_t phase;
};

struct QueuedCommand {
  uint8_t cmd;
  uint8_t params[kFifoBytes];
  int32_t param_count;
  int32_t queued;
};

struct CdromState {
  uint8_t index_reg;
  uint8_t stat_reg;
  uint8_t request_reg;
  uint8_t irq_enable;
  uint8_t irq_flag;
  uint8_t mode_reg;

  uint8_t param_fifo[kFifoBytes];
  int32_t param_count;
  uint8_t response_fifo[kFifoBytes];
  int32_t response_read;
  int32_t response_count;

  uint8_t sector_buffer[kWholeSectorBytes];
  int32_t sector_size;
  int32_t sector_available;
  int32_t sector_read_pos;

  uint8_t last_sector_buffer[kWholeSectorBytes];
  int32_t last_sector_lba;
  int32_t last_sector_size;
  int32_t last_sector_frame;
  uint8_t last_sector_mode;
  uint8_t last_sector_have_raw;
  uint8_t last_sector_raw_mode;
  uint8_t last_sector_xa_file;
  uint8_t last_sector_xa_channel;
  uint8_t last_sector_xa_submode;
  uint8_t last_sector_xa_coding;

  int32_t irq_present_delay;
  int32_t intc_request_latched;
  int32_t irq_generation;
  int32_t intc_latched_generation;

  PendingResponse pending;
  QueuedCommand queued;
  uint8_t pending_dataready;  // kHeld*
  uint8_t pending_dataready_stat;

  uint8_t seek_min, seek_sec, seek_sect;
  uint8_t setloc_pending;
  int32_t setloc_lba;
  int32_t setloc_seek_far;

  int32_t reading;
  uint8_t read_paused;
  int32_t read_min, read_sec, read_sect;
  uint8_t read_cmd;
  int32_t read_delay;

  uint8_t filter_file, filter_channel;
  uint8_t cd_muted;
  uint8_t cd_pending_vol[4];
  uint8_t cd_decode_vol[4];

  // XA stream (decoded by the XA audio unit; kept here for resets and snapshots)
  int32_t xa_hist_l[2];
  int32_t xa_hist_r[2];
  uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;
  int32_t xa_stream_active;

  // Disc speed
  int32_t disc_speed_divisor;
  int32_t game_divisor;
  int32_t instant_max_per_frame;

  // internal
  uint64_t dataready_fires;
  uint64_t int1_pended;
  uint64_t int1_lost;
  uint64_t read_errors;
};
static_assert(std::is_trivially_copyable_v<CdromState>);
// The trace reads the six register bytes with one eight-byte load.
static_assert(offsetof(CdromState, index_reg) == 0 && offsetof(CdromState, stat_reg) == 1 &&
              offsetof(CdromState, request_reg) == 2 && offsetof(CdromState, irq_enable) == 3 &&
              offsetof(CdromState, irq_flag) == 4 && offsetof(CdromState, mode_reg) == 5 &&
              sizeof(CdromState) >= 8);

extern CdromState s_cd;
extern IsoHandle* s_iso;

// ---- cdrom.cpp

// Sets the interrupt flag and starts its presentation delay.
void set_irq(uint8_t type);
// Raises the flag to the interrupt controller once its delay has passed.
void present_irq();
void response_clear();
void response_push(uint8_t byte);
// Stops a read stream and drops a held data-ready interrupt.
void stop_stream();
// Clears the XA decoder state (histories and the stream identity).
void xa_reset();
int32_t lba_of(int32_t minute, int32_t second, int32_t sector);
uint8_t to_bcd(int32_t value);
int32_t from_bcd(uint8_t value);
uint32_t frame_now();
// The test hold (cdrom_test_hold_drive): the motor is kept off.
bool motor_held();
// The test hold: true (once per failed read it asks for) when this sector
// read is to fail.
bool take_held_read_failure();

// ---- cdrom_commands.cpp

void run_command(uint8_t cmd);
// Produces the second response of the pending command.
void second_response();
// Disc-speed scaling of a delay.
int32_t scaled(int32_t cycles);

// ---- cdrom_read.cpp

void start_read_stream(uint8_t cmd);
// One sector at the absolute position into the data FIFO; kSector*.
int read_sector_at(int32_t minute, int32_t second, int32_t sector);
// Response bytes and INT5 of a failed read (no disc, or a sector the image lacks).
void answer_read_error(uint8_t stat);
uint32_t trace_cdrom(uint8_t kind, uint32_t address, uint32_t value, uint8_t width);
// The records of n more byte reads of `address`, all reading `value`, at
// first_cycle, first_cycle + step, ...: what trace_cdrom would have written
// for each with the drive as it stands.
void trace_cdrom_reads(uint32_t address, uint32_t value, uint64_t first_cycle, uint64_t step, uint64_t n);
void record_command_history(uint8_t kind, uint8_t cmd, const uint8_t* params, int32_t count);
void rings_reset();

// ---- cdrom_xa.cpp

inline constexpr int kXaMaxDecodedFrames = 4032;  // a mono sector
inline constexpr int kXaMaxOutFrames = 9408;      // a mono 18,900 Hz sector at 44,100 Hz
// Decodes a raw sector's 18 sound groups into stereo frames with the stream's
// histories (mono samples go to both channels); returns 2016 or 4032.
int xa_decode_sector(const uint8_t* raw, bool stereo, int16_t* frames);
// Linear interpolation of one sector's frames from `rate` to 44,100 Hz.
int xa_resample(const int16_t* in, int count, int rate, int16_t* out);

}  // namespace cdrom_detail

// XA audio hand-off: 1 when the sector was played (so it is not data).
struct CdromXaHeader {
  uint8_t mode;
  uint8_t file;
  uint8_t channel;
  uint8_t submode;
  uint8_t coding;
};
int maybe_deliver_xa_audio(const uint8_t* raw_sector, int32_t lba, const CdromXaHeader& header);
