// CD-ROM controller: ports, interrupts and the scheduler.
//
// The model: a command runs the moment the guest writes it (unless an
// interrupt is still unacknowledged, in which case it waits in a one-deep
// queue); its first response is placed in the response FIFO at once and its
// interrupt flag set, but the flag reaches the interrupt controller only
// after a presentation delay of 5000 cycles, at the first advance that passes
// that point. A command with a second response leaves it in `pending`, whose
// delay counts down only while no interrupt is unacknowledged. A read stream
// fetches one sector per sector period; a sector that falls due while an
// interrupt is unacknowledged is held as one data-ready interrupt (a newer
// one replaces it) and delivered on the acknowledge that clears the flag.
//
// Every delay is counted in CPU cycles and reported to the clock through
// cdrom_cycles_to_irq, so the controller is stepped only at its own events.
#include <cstring>

#include "core/dma.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "devices/iso_reader_c.h"
#include "devices/spu.h"
#include "overlay/event_ring.h"
#include "platform/env_switch.h"

namespace cdrom_detail {
CdromState s_cd;
IsoHandle* s_iso = nullptr;

namespace {

// The test hold of cdrom_test_hold_drive: outside CdromState, so snapshots
// never carry it.
struct DriveHold {
  uint64_t until_cycle;   // the motor stays off until the clock reaches this
  uint32_t failed_reads;  // sector reads still to fail
};
DriveHold s_hold;

}  // namespace
}  // namespace cdrom_detail

using namespace cdrom_detail;

namespace {

constexpr uint32_t kPortIndex = 0x1F801800u;
constexpr uint32_t kPort1 = 0x1F801801u;
constexpr uint32_t kPort2 = 0x1F801802u;
constexpr uint32_t kPort3 = 0x1F801803u;

constexpr uint8_t kIrqTypeMask = 0x1F;
constexpr uint8_t kIrqFlagReadsOne = 0xE0;
constexpr uint8_t kAckClearParams = 0x40;
constexpr uint8_t kApplyVolume = 0x20;

// Event kinds of the runtime-loaded code's event ring.
constexpr uint32_t kEvIrqFlag = 10;
constexpr uint32_t kEvIrqFlagAux = 19;

// Volume matrix order: left to left, left to right, right to left, right to right.
constexpr uint8_t kUnityVolume[4] = {0x80, 0x00, 0x00, 0x80};
enum { kVolLL = 0, kVolLR = 1, kVolRL = 2, kVolRR = 3 };

struct Statics {
  Statics() {
    s_cd.disc_speed_divisor = 1;
    s_cd.game_divisor = 1;
    s_cd.instant_max_per_frame = 32;
    s_cd.setloc_lba = -1;
    s_cd.last_sector_lba = -1;
    std::memcpy(s_cd.cd_pending_vol, kUnityVolume, 4);
    std::memcpy(s_cd.cd_decode_vol, kUnityVolume, 4);
  }
};
const Statics s_statics;

bool dma_trace_on() {
  static const bool on = env_switch_on("PSX_CD_DMA_TRACE");
  return on;
}

bool data_readable() {
  return (s_cd.request_reg & kRequestWantData) && s_cd.sector_available && s_cd.sector_read_pos < s_cd.sector_size;
}

uint8_t read_status() {
  uint8_t v = s_cd.index_reg & 3;
  if (s_cd.param_count == 0) v |= 0x08;
  if (s_cd.param_count < kFifoBytes) v |= 0x10;
  if (s_cd.response_read < s_cd.response_count) v |= 0x20;
  if (data_readable()) v |= 0x40;
  if (s_cd.queued.queued) v |= 0x80;
  return v;
}

uint8_t read_response() {
  if (s_cd.response_read >= s_cd.response_count) return 0;
  return s_cd.response_fifo[s_cd.response_read++];
}

uint8_t read_data_byte() {
  if (!data_readable()) return 0;
  const uint8_t v = s_cd.sector_buffer[s_cd.sector_read_pos++];
  if (s_cd.sector_read_pos >= s_cd.sector_size) s_cd.sector_available = 0;
  return v;
}

void run_queued() {
  QueuedCommand& q = s_cd.queued;
  const int32_t n = q.param_count < 0 ? 0 : (q.param_count > kFifoBytes ? kFifoBytes : q.param_count);
  std::memcpy(s_cd.param_fifo, q.params, static_cast<size_t>(n));
  s_cd.param_count = n;
  const uint8_t cmd = q.cmd;
  q = QueuedCommand{};
  run_command(cmd);
}

void write_command(uint8_t cmd) {
  if (s_cd.irq_flag == 0) {
    run_command(cmd);
    return;
  }
  // An interrupt is still unacknowledged: the command waits; a newer one
  // written meanwhile replaces it.
  QueuedCommand& q = s_cd.queued;
  q.cmd = cmd;
  q.param_count = s_cd.param_count < 0 ? 0 : (s_cd.param_count > kFifoBytes ? kFifoBytes : s_cd.param_count);
  std::memcpy(q.params, s_cd.param_fifo, sizeof q.params);
  q.queued = 1;
  s_cd.param_count = 0;
  trace_cdrom(kTraceQueued, kPort1, cmd, 1);
  record_command_history(kHistoryQueued, cmd, q.params, q.param_count);
}

void write_parameter(uint8_t value) {
  if (s_cd.param_count < kFifoBytes) s_cd.param_fifo[s_cd.param_count++] = value;
}

void write_request(uint8_t value) {
  s_cd.request_reg = value;
  if (!(value & kRequestWantData)) s_cd.sector_read_pos = 0;
}

void deliver_held() {
  const uint8_t kind = s_cd.pending_dataready;
  const uint8_t stat = s_cd.pending_dataready_stat;
  s_cd.pending_dataready = kHeldNone;
  s_cd.pending_dataready_stat = 0;
  if (kind == kHeldReadError) {
    answer_read_error(stat);
    return;
  }
  response_clear();
  response_push(stat);
  set_irq(kIntDataReady);
  present_irq();
  ++s_cd.dataready_fires;
}

void write_acknowledge(uint8_t value) {
  const uint8_t old = s_cd.irq_flag;
  s_cd.irq_flag = static_cast<uint8_t>(old & ~(value & kIrqTypeMask));
  if (old & kIrqTypeMask) {
    if (s_cd.irq_flag != 0) {
      if (value & kAckClearParams) s_cd.param_count = 0;
      return;
    }
    s_cd.intc_request_latched = 0;
  }
  if (value & kAckClearParams) s_cd.param_count = 0;
  if (s_cd.pending_dataready != kHeldNone && s_cd.irq_flag == 0) deliver_held();
  if (s_cd.queued.queued && s_cd.irq_flag == 0) run_queued();
}

void write_port(uint32_t address, uint8_t value) {
  const uint8_t index = s_cd.index_reg;
  switch (address) {
    case kPortIndex: s_cd.index_reg = value & 3; return;
    case kPort1:
      if (index == 0) write_command(value);
      if (index == 3) s_cd.cd_pending_vol[kVolRR] = value;
      return;  // indexes 1 and 2 (sound map) are not emulated
    case kPort2:
      switch (index) {
        case 0: write_parameter(value); return;
        case 1: s_cd.irq_enable = value & kIrqTypeMask; return;
        case 2: s_cd.cd_pending_vol[kVolLL] = value; return;
        default: s_cd.cd_pending_vol[kVolRL] = value; return;
      }
    case kPort3:
      switch (index) {
        case 0: write_request(value); return;
        case 1: write_acknowledge(value); return;
        case 2: s_cd.cd_pending_vol[kVolLR] = value; return;
        default:
          if (value & kApplyVolume) std::memcpy(s_cd.cd_decode_vol, s_cd.cd_pending_vol, 4);
          return;
      }
    default: return;
  }
}

uint8_t read_port(uint32_t address) {
  switch (address) {
    case kPortIndex: return read_status();
    case kPort1: return read_response();
    case kPort2: return read_data_byte();
    case kPort3:
      if (s_cd.index_reg & 1) return s_cd.irq_flag | kIrqFlagReadsOne;
      return s_cd.irq_enable;
    default: return 0;
  }
}

void advance_position() {
  if (++s_cd.read_sect > 74) {
    s_cd.read_sect = 0;
    if (++s_cd.read_sec > 59) {
      s_cd.read_sec = 0;
      ++s_cd.read_min;
    }
  }
}

int32_t sector_period() {
  const int32_t period = (s_cd.mode_reg & kModeDoubleSpeed) ? kSectorCycles2x : kSectorCycles1x;
  return s_cd.xa_stream_active ? period : scaled(period);
}

// A failed read ends the stream; its error is answered now or, while an
// interrupt is unacknowledged, held like a data-ready interrupt.
void sector_failed() {
  const uint8_t stat = s_cd.stat_reg & static_cast<uint8_t>(~kStatReading);
  if (s_cd.pending_dataready == kHeldDataReady) ++s_cd.int1_lost;
  stop_stream();
  s_cd.read_paused = 0;
  s_cd.stat_reg = stat;
  ++s_cd.read_errors;
  if (s_cd.irq_flag != 0) {
    s_cd.pending_dataready = kHeldReadError;
    s_cd.pending_dataready_stat = stat;
    return;
  }
  answer_read_error(stat);
}

void sector_due() {
  if (s_cd.irq_flag != 0) {
    if (dma_cdrom_transfer_active()) {
      // The guest is still moving the previous sector: the new one replaces
      // the FIFO without an interrupt.
      if (read_sector_at(s_cd.read_min, s_cd.read_sec, s_cd.read_sect) == kSectorFailed) {
        sector_failed();
        return;
      }
    } else {
      const int r = read_sector_at(s_cd.read_min, s_cd.read_sec, s_cd.read_sect);
      if (r == kSectorFailed) {
        sector_failed();
        return;
      }
      if (r == kSectorData) {
        if (s_cd.pending_dataready != kHeldNone) {
          ++s_cd.int1_lost;
          trace_cdrom(kTraceHeldLost, 0, static_cast<uint32_t>(s_cd.last_sector_lba), 0);
        }
        ++s_cd.int1_pended;
        s_cd.pending_dataready = kHeldDataReady;
        s_cd.pending_dataready_stat = s_cd.stat_reg;
      }
    }
  } else {
    if (s_cd.sector_available) {
      trace_cdrom(kTraceOverwrite, 0, static_cast<uint32_t>(lba_of(s_cd.read_min, s_cd.read_sec, s_cd.read_sect)), 0);
    }
    const int r = read_sector_at(s_cd.read_min, s_cd.read_sec, s_cd.read_sect);
    if (r == kSectorFailed) {
      sector_failed();
      return;
    }
    if (r == kSectorData) {
      response_clear();
      response_push(s_cd.stat_reg);
      set_irq(kIntDataReady);
      present_irq();
      ++s_cd.dataready_fires;
    }
  }
  advance_position();
  const int32_t period = sector_period();
  s_cd.read_delay += period;
  if (s_cd.read_delay <= 0) s_cd.read_delay = period;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------

namespace cdrom_detail {

void set_irq(uint8_t type) {
  s_cd.irq_flag = type;
  ++s_cd.irq_generation;
  s_cd.intc_request_latched = 0;
  s_cd.irq_present_delay = kIrqPresentDelay;
  trace_cdrom(kTraceSetIrq, 0, type, 0);
  event_ring_record_aux(kEvIrqFlag, kEvIrqFlagAux, type);
}

void present_irq() {
  if (s_cd.irq_flag == 0) return;
  if ((s_cd.irq_flag & s_cd.irq_enable & 7) == 0) {
    trace_cdrom(kTraceIrqMasked, 0, s_cd.irq_flag, 0);
    return;
  }
  if (s_cd.irq_present_delay > 0 || s_cd.intc_request_latched) return;
  psx_irq_raise(kIrqCdrom, s_cd.irq_flag);
  s_cd.intc_request_latched = 1;
  s_cd.intc_latched_generation = s_cd.irq_generation;
  event_ring_record();
  trace_cdrom(kTraceFireIrq, 0, s_cd.irq_flag, 0);
}

void response_clear() {
  s_cd.response_read = 0;
  s_cd.response_count = 0;
}

void response_push(uint8_t byte) {
  if (s_cd.response_count < kFifoBytes) s_cd.response_fifo[s_cd.response_count++] = byte;
}

void stop_stream() {
  s_cd.reading = 0;
  s_cd.read_cmd = 0;
  s_cd.read_delay = 0;
  s_cd.pending_dataready = kHeldNone;
  s_cd.pending_dataready_stat = 0;
}

void xa_reset() {
  s_cd.xa_hist_l[0] = s_cd.xa_hist_l[1] = 0;
  s_cd.xa_hist_r[0] = s_cd.xa_hist_r[1] = 0;
  s_cd.xa_stream_file = s_cd.xa_stream_channel = s_cd.xa_stream_coding = 0xFF;
  s_cd.xa_stream_active = 0;
}

int32_t lba_of(int32_t minute, int32_t second, int32_t sector) {
  return (minute * 60 + second) * 75 + sector - kPregapSectors;
}

uint8_t to_bcd(int32_t value) {
  if (value < 0) value = 0;
  return static_cast<uint8_t>(((value / 10) % 10) << 4 | (value % 10));
}

int32_t from_bcd(uint8_t value) { return (value >> 4) * 10 + (value & 0xF); }

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

bool motor_held() { return psx_get_cycle_count() < s_hold.until_cycle; }

bool take_held_read_failure() {
  if (s_hold.failed_reads == 0) return false;
  --s_hold.failed_reads;
  return true;
}

}  // namespace cdrom_detail

void cdrom_test_hold_drive(uint32_t blanks, uint32_t failed_reads) {
  s_hold = DriveHold{uint64_t{blanks} * kFrameCycles, failed_reads};
}

// ---- Ports ----------------------------------------------------------------

uint32_t cdrom_read(uint32_t address) {
  const uint8_t v = read_port(address);
  trace_cdrom(kTraceRead, address, v, 1);
  return v;
}

// The status register and the interrupt flag/enable register: read_port
// changes nothing for them, and what they show changes only at a port write,
// a DMA transfer or the scheduler's step, all of which the clock's services
// and the bus bring (never the reads themselves, nor time between events).
int cdrom_read_repeatable(uint32_t address) { return address == kPortIndex || address == kPort3 ? 1 : 0; }

int cdrom_repeat_reads(uint32_t address, uint32_t value, uint64_t first_cycle, uint64_t step, uint64_t n) {
  if (cdrom_read_repeatable(address) == 0 || read_port(address) != value) return 0;
  trace_cdrom_reads(address, value, first_cycle, step, n);
  return 1;
}

void cdrom_write(uint32_t address, uint32_t value) {
  trace_cdrom(kTraceWrite, address, value & 0xFF, 1);
  write_port(address, static_cast<uint8_t>(value));
}

// ---- Scheduler --------------------------------------------------------------

void cdrom_advance(uint32_t cycles) {
  const int32_t n = cycles > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(cycles);
  if (s_cd.irq_present_delay > 0) {
    s_cd.irq_present_delay = s_cd.irq_present_delay > n ? s_cd.irq_present_delay - n : 0;
    if (s_cd.irq_present_delay == 0) present_irq();
  } else {
    present_irq();
  }

  if (s_cd.queued.queued && s_cd.irq_flag == 0) run_queued();

  if (s_cd.pending.active && n > 0 && s_cd.irq_flag == 0) {
    s_cd.pending.delay -= n;
    if (s_cd.pending.delay <= 0) second_response();
  }

  if (s_cd.reading) {
    if (n > 0) s_cd.read_delay -= n;
    if (s_cd.read_delay <= 0) sector_due();
  }

  if (s_cd.irq_present_delay <= 0) present_irq();
}

void cdrom_tick() { cdrom_advance(33868); }

uint32_t cdrom_cycles_to_irq(uint32_t mask) {
  if (!(mask & (1u << kIrqCdrom))) return 0xFFFFFFFFu;
  uint32_t best = 0xFFFFFFFFu;
  // Only a flag still waiting for its presentation is an event: once raised
  // it waits for the guest's acknowledge, which is a port write.
  if ((s_cd.irq_flag & s_cd.irq_enable & 7) && !s_cd.intc_request_latched) {
    best = s_cd.irq_present_delay > 0 ? static_cast<uint32_t>(s_cd.irq_present_delay) : 0;
  }
  // A second response counts down only once the guest has acknowledged.
  if (s_cd.pending.active && s_cd.irq_flag == 0 && s_cd.pending.delay > 0 &&
      static_cast<uint32_t>(s_cd.pending.delay) < best) {
    best = static_cast<uint32_t>(s_cd.pending.delay);
  }
  if (s_cd.reading && s_cd.read_delay > 0 && static_cast<uint32_t>(s_cd.read_delay) < best) {
    best = static_cast<uint32_t>(s_cd.read_delay);
  }
  return best;
}

int cdrom_dma_ready() {
  return (s_cd.request_reg & kRequestWantData) && s_cd.sector_available && s_cd.sector_read_pos + 4 <= s_cd.sector_size
             ? 1
             : 0;
}

uint32_t cdrom_dma_read() {
  if (!cdrom_dma_ready()) return 0;
  const uint8_t* p = s_cd.sector_buffer + s_cd.sector_read_pos;
  const uint32_t word = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  s_cd.sector_read_pos += 4;
  if (s_cd.sector_read_pos >= s_cd.sector_size) s_cd.sector_available = 0;
  if (dma_trace_on()) trace_cdrom(kTraceDma, 0, word, 4);
  return word;
}

uint32_t cdrom_dma_sector_word_count() {
  if (s_cd.sector_size > 0) return static_cast<uint32_t>(s_cd.sector_size + 3) / 4;
  return (s_cd.mode_reg & kModeWholeSector) ? 585 : 512;
}

int32_t cdrom_get_setloc_lba() { return s_cd.setloc_lba; }

uint64_t cdrom_get_dataready_fires() { return s_cd.dataready_fires; }

uint64_t cdrom_get_read_errors() { return s_cd.read_errors; }

// ---- Life cycle -------------------------------------------------------------

void cdrom_init(const char* image_path) {
  // The volume matrices, the counters and the disc-speed settings survive a
  // reset; everything the guest can see starts over.
  CdromState fresh{};
  std::memcpy(fresh.cd_pending_vol, s_cd.cd_pending_vol, 4);
  std::memcpy(fresh.cd_decode_vol, s_cd.cd_decode_vol, 4);
  fresh.disc_speed_divisor = s_cd.disc_speed_divisor;
  fresh.game_divisor = s_cd.game_divisor;
  fresh.instant_max_per_frame = s_cd.instant_max_per_frame;
  fresh.dataready_fires = s_cd.dataready_fires;
  fresh.int1_pended = s_cd.int1_pended;
  fresh.int1_lost = s_cd.int1_lost;
  fresh.read_errors = s_cd.read_errors;
  s_cd = fresh;
  s_cd.irq_enable = kIrqTypeMask;
  s_cd.last_sector_lba = -1;
  s_cd.setloc_lba = -1;
  xa_reset();
  spu_cd_audio_reset();
  rings_reset();
  if (image_path != nullptr) {
    iso_close(s_iso);
    s_iso = iso_open(image_path);
  }
  s_cd.stat_reg = s_iso == nullptr ? kStatShellOpen : motor_held() ? 0 : kStatMotorOn;
  trace_cdrom(kTraceInit, 0, s_iso != nullptr ? 1 : 0, 0);
}

uint32_t g_cdrom_irq_overwrites = 0;
uint8_t g_cdrom_overwrite_first_prev = 0, g_cdrom_overwrite_first_new = 0;
uint32_t g_cdrom_overwrite_first_frame = 0;
uint8_t g_cdrom_overwrite_last_prev = 0, g_cdrom_overwrite_last_new = 0;
uint32_t g_cdrom_overwrite_last_frame = 0;

void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
  if (out == nullptr) return;
  CdromDebugSnapshot d{};
  d.lba = s_cd.last_sector_lba;
  d.mode = s_cd.mode_reg;
  d.sector_size = s_cd.sector_size;
  d.read_pos = s_cd.sector_read_pos;
  d.bytes_available = s_cd.sector_available && s_cd.sector_read_pos < s_cd.sector_size
                          ? s_cd.sector_size - s_cd.sector_read_pos
                          : 0;
  d.stat = s_cd.stat_reg;
  d.irq_flag = s_cd.irq_flag;
  d.irq_enable = s_cd.irq_enable;
  d.request = s_cd.request_reg;
  d.reading = s_cd.reading;
  d.read_delay = s_cd.read_delay;
  d.pending_active = s_cd.pending.active;
  d.pending_delay = s_cd.pending.delay;
  d.pending_cmd = s_cd.pending.cmd;
  d.queued = static_cast<uint8_t>(s_cd.queued.queued);
  d.int1_pending_now = s_cd.pending_dataready;
  d.int1_pended = s_cd.int1_pended;
  d.int1_lost = s_cd.int1_lost;
  d.trace_seq = cdrom_debug_get_trace(nullptr);
  d.has_disc = s_iso != nullptr ? 1 : 0;
  d.index = s_cd.index_reg;
  d.param_count = static_cast<uint8_t>(s_cd.param_count);
  d.response_read = static_cast<uint8_t>(s_cd.response_read);
  d.response_count = static_cast<uint8_t>(s_cd.response_count);
  d.read_paused = s_cd.read_paused;
  d.read_cmd = s_cd.read_cmd;
  d.read_msf[0] = static_cast<uint8_t>(s_cd.read_min);
  d.read_msf[1] = static_cast<uint8_t>(s_cd.read_sec);
  d.read_msf[2] = static_cast<uint8_t>(s_cd.read_sect);
  d.filter_file = s_cd.filter_file;
  d.filter_channel = s_cd.filter_channel;
  d.muted = s_cd.cd_muted;
  d.seek_msf[0] = s_cd.seek_min;
  d.seek_msf[1] = s_cd.seek_sec;
  d.seek_msf[2] = s_cd.seek_sect;
  d.setloc_pending = s_cd.setloc_pending;
  d.sector_available = s_cd.sector_available;
  d.pending_phase = s_cd.pending.phase;
  *out = d;
}
