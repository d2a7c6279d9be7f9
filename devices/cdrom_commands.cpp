// CD-ROM controller: the command table.
//
// Each command answers at once with its first response (INT3, or INT5 for an
// error) and may arm one second response in `pending`. Error responses add
// their bits (0x01 command error, 0x04 seek error, 0x08 ID error) to the
// status byte they report without storing them. Motor, Stop and seek delays
// follow the disc-speed model; Pause, Init, GetID and ReadTOC take the drive's
// own time whatever the speed.
#include <cstring>

#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "devices/iso_reader_c.h"
#include "devices/spu.h"
#include "overlay/event_ring.h"

using namespace cdrom_detail;

namespace {

constexpr int32_t kMotorDelay = 30000;
constexpr int32_t kStopDelay = 30000;
constexpr int32_t kInitDelay = 1136000;
constexpr int32_t kGetIdDelay = 33868;
constexpr int32_t kReadTocDelay = 30000000;
// Equals four single-speed sector times (4 x 451584 cycles) before scaling.
constexpr int32_t kSeekFarDelay = 1806336;
// Even divided by 4 this gives 512 cycles, just above the 500-cycle floor that scaled applies.
constexpr int32_t kSeekNearDelay = 2048;
// A move of exactly 16 sectors still counts as near; 17 is far.
constexpr int32_t kSeekFarSectors = 16;
constexpr int32_t kPauseImmediateDelay = 5000;
// Pause takes longer the further out the head is: a base time plus a part
// proportional to the position (per minute of disc), doubled at single speed.
constexpr int64_t kPausePerMinute = 42596;
constexpr int64_t kPauseBase = 1124584;
constexpr int32_t kSectorsPerMinute = 4500;

constexpr uint8_t kTestVersion = 0x20;
constexpr uint8_t kTestReply[4] = {0x94, 0x09, 0x19, 0xC0};
constexpr uint8_t kGetIdReply[8] = {0x00, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'};  // byte 0 is the status
constexpr uint8_t kTrackLeadOut = 0xAA;

constexpr uint8_t kErrNoDisc = 0x80;
constexpr uint8_t kErrMotorOn = 0x20;

constexpr uint32_t kEvCommand = 9;
constexpr uint32_t kEvCommandAux = 17;

enum Command : uint8_t {
  kGetstat = 0x01,
  kSetloc = 0x02,
  kPlay = 0x03,
  kReadN = 0x06,
  kMotorOn = 0x07,
  kStop = 0x08,
  kPause = 0x09,
  kInit = 0x0A,
  kMute = 0x0B,
  kDemute = 0x0C,
  kSetfilter = 0x0D,
  kSetmode = 0x0E,
  kGetparam = 0x0F,
  kGetlocL = 0x10,
  kGetlocP = 0x11,
  kGetTN = 0x13,
  kGetTD = 0x14,
  kSeekL = 0x15,
  kSeekP = 0x16,
  kTest = 0x19,
  kGetID = 0x1A,
  kReadS = 0x1B,
  kReadTOC = 0x1E,
};

bool has_disc() { return s_iso != nullptr; }

// Queues a one-byte response and sets its interrupt type. The caller must already have emptied the
// response FIFO, as run_command and second_response do, and must present the interrupt afterwards.
void answer(uint8_t stat, uint8_t type) {
  response_push(stat);
  set_irq(type);
}

void answer_error(uint8_t extra_bits) { answer(s_cd.stat_reg | extra_bits, kIntError); }

// There is one slot, so arming replaces a second response still waiting. A command that arms
// nothing leaves the earlier one counting down: a GetStat sent after Pause does not cancel Pause's
// completion.
void arm_pending(uint8_t cmd, int32_t delay) { s_cd.pending = PendingResponse{cmd, 1, delay, 1}; }

// Takes a sector count from 00:00:00 and pushes minute, second and sector in BCD. Sector 5000
// gives 1 minute with 500 left, then 6 seconds and 50 sectors: 01 06 50. Negative positions become
// 00 00 00.
void push_msf(int32_t absolute) {
  if (absolute < 0) absolute = 0;
  response_push(to_bcd(absolute / kSectorsPerMinute));
  response_push(to_bcd(absolute % kSectorsPerMinute / 75));
  response_push(to_bcd(absolute % 75));
}

// The read position is kept in binary, not BCD, and includes the 150-sector pregap, so 00:02:00
// gives 150. Subtract kPregapSectors to get a logical block.
int32_t read_position() { return s_cd.read_min * kSectorsPerMinute + s_cd.read_sec * 75 + s_cd.read_sect; }

void cmd_setloc() {
  if (s_cd.param_count >= 3) {
    // Must be taken before setloc_lba is overwritten below, because the previous target stands in
    // for the head position until a sector has been read. With the last sector at 1000, a target
    // of 1016 is near and 1017 is far. With fewer than three parameters the old target stays, yet
    // the command is still acknowledged.
    const int32_t reference = s_cd.last_sector_lba >= 0 ? s_cd.last_sector_lba : s_cd.setloc_lba;
    s_cd.seek_min = static_cast<uint8_t>(from_bcd(s_cd.param_fifo[0]));
    s_cd.seek_sec = static_cast<uint8_t>(from_bcd(s_cd.param_fifo[1]));
    s_cd.seek_sect = static_cast<uint8_t>(from_bcd(s_cd.param_fifo[2]));
    s_cd.setloc_lba = lba_of(s_cd.seek_min, s_cd.seek_sec, s_cd.seek_sect);
    const int32_t distance = s_cd.setloc_lba > reference ? s_cd.setloc_lba - reference : reference - s_cd.setloc_lba;
    s_cd.setloc_seek_far = distance > kSeekFarSectors ? 1 : 0;
    s_cd.setloc_pending = 1;
  }
  answer(s_cd.stat_reg, kIntAcknowledge);
}

void cmd_pause() {
  int32_t position;
  int32_t delay;
  if (s_cd.reading) {
    position = read_position() - kPregapSectors;
  } else {
    position = s_cd.last_sector_lba;
  }
  // An idle drive has nothing to wind down, so it completes after a short fixed delay, whatever
  // the head position.
  if (!s_cd.reading && !(s_cd.stat_reg & (kStatReading | kStatPlaying))) {
    stop_stream();
    delay = kPauseImmediateDelay;
  } else {
    // Saved first because stop_stream ends the read; read_paused is set only when a read was
    // really interrupted.
    const bool was_reading = s_cd.reading != 0;
    stop_stream();
    const int64_t p = position > 0 ? position : 0;
    // Computed in 64 bits because the product passes 32 bits on an ordinary disc. At sector 45000,
    // ten minutes in, the moving part is 425960, giving 1550544 cycles at double speed and 3101088
    // at single speed.
    int64_t d = p * kPausePerMinute / kSectorsPerMinute + kPauseBase;
    if (!(s_cd.mode_reg & kModeDoubleSpeed)) d *= 2;
    delay = d > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(d);
    if (was_reading) s_cd.read_paused = 1;
  }
  xa_reset();
  spu_cd_audio_reset();
  s_cd.stat_reg &= static_cast<uint8_t>(~kStatReading);
  answer(s_cd.stat_reg, kIntAcknowledge);
  arm_pending(kPause, delay);
}

void cmd_getloc_l() {
  // Both sources end up absolute: the last sector is a logical block and needs the pregap added,
  // while read_position already includes it.
  int32_t x = s_cd.last_sector_lba >= 0 ? s_cd.last_sector_lba + kPregapSectors : read_position();
  push_msf(x);
  // A raw mode of 0 is reported as mode 2. This reply carries no status byte; its eight bytes are
  // position, mode and subheader.
  response_push(s_cd.last_sector_raw_mode != 0 ? s_cd.last_sector_raw_mode : 2);
  response_push(s_cd.last_sector_xa_file);
  response_push(s_cd.last_sector_xa_channel);
  response_push(s_cd.last_sector_xa_submode);
  response_push(s_cd.last_sector_xa_coding);
  set_irq(kIntAcknowledge);
}

// Picks the best position known: the running read, then the last sector fetched, then the Setloc
// target. The reply always names track 1, index 1, then gives the position without the pregap and
// with it; an absolute 150 yields 00 00 00 and 00 02 00.
void cmd_getloc_p() {
  int32_t y;
  if (s_cd.reading) {
    y = read_position();
  } else if (s_cd.last_sector_lba >= 0) {
    y = s_cd.last_sector_lba + kPregapSectors;
  } else {
    y = s_cd.setloc_lba + kPregapSectors;
  }
  response_push(0x01);
  response_push(0x01);
  push_msf(y - kPregapSectors);
  push_msf(y);
  set_irq(kIntAcknowledge);
}

void cmd_get_td() {
  if (!has_disc()) {
    response_push(s_cd.stat_reg | kStatError);
    response_push(kErrNoDisc);
    set_irq(kIntError);
    return;
  }
  int32_t lba;
  const int32_t track = s_cd.param_count >= 1 ? from_bcd(s_cd.param_fifo[0]) : 0;
  // The lead-out code is compared as a raw byte because 0xAA is not valid BCD. Lead-out, track 0
  // and a missing parameter all select the end of the image.
  if (s_cd.param_count >= 1 && s_cd.param_fifo[0] != kTrackLeadOut && track != 0) {
    lba = iso_track_start_lba(s_iso, track);
  } else {
    lba = iso_sector_count(s_iso);
  }
  const int32_t absolute = lba + kPregapSectors;
  response_push(s_cd.stat_reg);
  // Only minutes and seconds are returned. Block 10000 is absolute 10150, which gives 02 15 and
  // drops the remaining 25 sectors.
  response_push(to_bcd(absolute / kSectorsPerMinute));
  response_push(to_bcd(absolute % kSectorsPerMinute / 75));
  set_irq(kIntAcknowledge);
}

// Both seek commands share this path. The seeking bit set here stays on until second_response
// clears it, together with the far-seek flag.
void cmd_seek(uint8_t cmd) {
  if (!has_disc()) {
    answer_error(kStatError | kStatSeekError);
    return;
  }
  xa_reset();
  spu_cd_audio_reset();
  s_cd.stat_reg |= kStatSeeking;
  answer(s_cd.stat_reg, kIntAcknowledge);
  arm_pending(cmd, scaled(s_cd.setloc_seek_far ? kSeekFarDelay : kSeekNearDelay));
}

void cmd_read(uint8_t cmd) {
  if (!has_disc() || motor_held()) {
    answer_error(kStatError);
    return;
  }
  // Started before answering so that the acknowledge reports the status as the stream start leaves
  // it.
  start_read_stream(cmd);
  answer(s_cd.stat_reg, kIntAcknowledge);
}

// Expects an empty response FIFO and the parameters still in param_fifo. Every path sets an
// interrupt, including unknown commands, which get an error.
void execute(uint8_t cmd) {
  switch (cmd) {
    case kGetstat:
      if (!has_disc()) {
        s_cd.stat_reg |= kStatShellOpen;
      } else if (!motor_held()) {
        s_cd.stat_reg |= kStatMotorOn;
      }
      answer(s_cd.stat_reg, kIntAcknowledge);
      return;
    case kSetloc: cmd_setloc(); return;
    case kPlay:
      if (!has_disc()) {
        answer_error(kStatError);
        return;
      }
      // The mask drops the motor, reading, seeking and playing bits but keeps the error and
      // shell-open bits; motor and playing are then set again.
      s_cd.stat_reg = (s_cd.stat_reg & 0x1D) | kStatPlaying | kStatMotorOn;  // no audio is played
      answer(s_cd.stat_reg, kIntAcknowledge);
      return;
    case kReadN:
    case kReadS: cmd_read(cmd); return;
    case kMotorOn:
      if (s_cd.stat_reg & kStatMotorOn) {
        response_push(s_cd.stat_reg | kStatError);
        response_push(kErrMotorOn);
        set_irq(kIntError);
        return;
      }
      answer(s_cd.stat_reg, kIntAcknowledge);
      arm_pending(kMotorOn, scaled(kMotorDelay));
      return;
    case kStop:
      stop_stream();
      s_cd.read_paused = 0;
      xa_reset();
      spu_cd_audio_reset();
      // Clears reading, seeking and playing but keeps the motor bit, so the first response still
      // shows the motor on. The second response clears it with 0x1D.
      s_cd.stat_reg &= 0x1F;
      answer(s_cd.stat_reg, kIntAcknowledge);
      arm_pending(kStop, scaled(kStopDelay));
      return;
    case kPause: cmd_pause(); return;
    case kInit:
      stop_stream();
      s_cd.read_paused = 0;
      spu_cd_audio_reset();
      xa_reset();
      // Rebuilds the whole status byte, so error and activity bits left from earlier commands are
      // lost.
      s_cd.stat_reg = !has_disc() ? kStatShellOpen : motor_held() ? 0 : kStatMotorOn;
      answer(s_cd.stat_reg, kIntAcknowledge);
      arm_pending(kInit, kInitDelay);
      return;
    case kMute:
    case kDemute:
      s_cd.cd_muted = cmd == kMute ? 1 : 0;
      answer(s_cd.stat_reg, kIntAcknowledge);
      return;
    case kSetfilter:
      if (s_cd.param_count >= 2) {
        s_cd.filter_file = s_cd.param_fifo[0];
        s_cd.filter_channel = s_cd.param_fifo[1];
        // The decoder histories belong to the old stream and must not carry over to one chosen by
        // the new filter.
        xa_reset();
      }
      answer(s_cd.stat_reg, kIntAcknowledge);
      return;
    case kSetmode:
      if (s_cd.param_count >= 1) {
        s_cd.mode_reg = s_cd.param_fifo[0];
        if (!(s_cd.mode_reg & kModeXaAdpcm)) {
          xa_reset();
          spu_cd_audio_reset();
        }
      }
      answer(s_cd.stat_reg, kIntAcknowledge);
      return;
    case kGetparam:
      response_push(s_cd.stat_reg);
      response_push(s_cd.mode_reg);
      response_push(0x00);
      response_push(s_cd.filter_file);
      response_push(s_cd.filter_channel);
      set_irq(kIntAcknowledge);
      return;
    case kGetlocL: cmd_getloc_l(); return;
    case kGetlocP: cmd_getloc_p(); return;
    case kGetTN: {
      int tracks = has_disc() ? iso_track_count(s_iso) : 1;
      if (tracks < 1) tracks = 1;
      response_push(s_cd.stat_reg);
      response_push(0x01);
      response_push(to_bcd(tracks));
      set_irq(kIntAcknowledge);
      return;
    }
    case kGetTD: cmd_get_td(); return;
    case kSeekL:
    case kSeekP: cmd_seek(cmd); return;
    case kTest:
      if (s_cd.param_count >= 1 && s_cd.param_fifo[0] == kTestVersion) {
        // The version reply is these four bytes alone, without a status byte. Other test
        // subcommands are just acknowledged.
        for (uint8_t b : kTestReply) response_push(b);
        set_irq(kIntAcknowledge);
      } else {
        answer(s_cd.stat_reg, kIntAcknowledge);
      }
      return;
    case kGetID:
      // Acknowledged even without a disc; the missing disc is reported by the second response.
      answer(s_cd.stat_reg, kIntAcknowledge);
      arm_pending(kGetID, kGetIdDelay);
      return;
    case kReadTOC:
      answer(s_cd.stat_reg, kIntAcknowledge);
      arm_pending(kReadTOC, kReadTocDelay);
      return;
    default: answer_error(kStatError); return;
  }
}

}  // namespace

namespace cdrom_detail {

// XA streaming keeps real timing, so its audio is not fed too fast. A divisor of 4 turns 30000
// cycles into 7500. Divisor 0 ignores the argument and spreads the sector budget over a frame: 32
// per frame gives 17640 cycles for near and far seeks alike. Budgets of 1129 or more reach the
// 500-cycle floor.
int32_t scaled(int32_t cycles) {
  if (s_cd.xa_stream_active) return cycles;
  int32_t t;
  if (s_cd.disc_speed_divisor != 0) {
    t = cycles / s_cd.disc_speed_divisor;
  } else {
    const int32_t budget = s_cd.instant_max_per_frame > 0 ? s_cd.instant_max_per_frame : 1;
    t = kFrameCycles / budget;
  }
  return t < kMinScaledDelay ? kMinScaledDelay : t;
}

void run_command(uint8_t cmd) {
  trace_cdrom(kTraceCommand, 0x1F801801u, cmd, 1);
  event_ring_record_aux(kEvCommand, kEvCommandAux, cmd);
  // Copied before execution so the history keeps the parameters after the FIFO count is reset. The
  // clamp keeps the copy within 16 bytes.
  uint8_t params[kFifoBytes] = {};
  const int32_t count = s_cd.param_count < 0 ? 0 : (s_cd.param_count > kFifoBytes ? kFifoBytes : s_cd.param_count);
  std::memcpy(params, s_cd.param_fifo, static_cast<size_t>(count));
  // Drops unread bytes of an earlier response, which would otherwise precede this one.
  response_clear();
  execute(cmd);
  // Reset only after execute, which reads the count. Parameters are consumed even by commands that
  // ignore them.
  s_cd.param_count = 0;
  present_irq();
  record_command_history(kHistoryExec, cmd, params, count);
}

void second_response() {
  // Marks the slot free while cmd stays readable for the switch below.
  s_cd.pending.active = 0;
  response_clear();
  switch (s_cd.pending.cmd) {
    case kMotorOn:
      if (!motor_held()) s_cd.stat_reg |= kStatMotorOn;
      answer(s_cd.stat_reg, kIntComplete);
      break;
    case kStop:
      s_cd.stat_reg &= 0x1D;
      answer(s_cd.stat_reg, kIntComplete);
      break;
    case kPause:
      s_cd.stat_reg &= static_cast<uint8_t>(~kStatReading);
      answer(s_cd.stat_reg, kIntComplete);
      break;
    case kInit:
    case kReadTOC: answer(s_cd.stat_reg, kIntComplete); break;
    case kSeekL:
    case kSeekP:
      s_cd.setloc_seek_far = 0;
      s_cd.stat_reg &= static_cast<uint8_t>(~kStatSeeking);
      answer(s_cd.stat_reg, kIntComplete);
      break;
    case kGetID:
      if (has_disc()) {
        response_push(s_cd.stat_reg);
        // Starts at 1 because the live status byte was pushed in place of the table's first entry.
        for (int i = 1; i < 8; ++i) response_push(kGetIdReply[i]);
        set_irq(kIntComplete);
      } else {
        response_push(s_cd.stat_reg | kStatIdError);
        response_push(kErrNoDisc);
        set_irq(kIntError);
      }
      break;
    default: return;  // no second response
  }
  present_irq();
}

}  // namespace cdrom_detail
