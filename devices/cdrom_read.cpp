// CD-ROM controller: read streams, sector fetching, disc speed, load bursts
// and the diagnostic rings.
//
// A sector is fetched raw when the image has raw sectors (the user data are
// then bytes 24..2071 and the header tells XA audio from data) and cooked
// otherwise. The data FIFO holds 2048 user bytes, or in whole-sector mode the
// 2340 bytes after the sync (a cooked image has no header of its own, so one
// is made from the position). A sector the image cannot give, or a read
// without a disc, is a failed read: it ends the stream with an error instead
// of handing the guest zeros as if they were data.
//
// Disc speed: delays are divided by the divisor in force (1 real, 2, 4), or
// with divisor 0 ("instant") one vertical blank is shared by a budget of
// sectors; never below 500 cycles. XA streams always run at the real rate.
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "devices/iso_reader_c.h"
#include "devices/spu.h"

using namespace cdrom_detail;

namespace {

constexpr uint32_t kBurstGapFrames = 30;  // a burst ends after this many frames without data
constexpr int kInstantMin = 1;
constexpr int kInstantMax = 4096;
constexpr uint8_t kErrSeekFailed = 0x04;
constexpr uint8_t kErrNoDisc = 0x80;
constexpr uint16_t kHistoryBytes = 128;

// The trace ring starts on a cache line, so that each record fills one.
struct Rings {
  alignas(64) CdromTraceEntry trace[kCdromTraceSize];
  uint64_t trace_seq;
  CdromCommandRecord commands[kCdromCommandHistorySize];
  uint64_t commands_seq;
  CdromSectorRecord sectors[kCdromSectorHistorySize];
  uint64_t sectors_seq;
  CdromBurst bursts[kCdromBurstRing];
  uint32_t burst_count;
};
Rings s_rings;

uint64_t tick_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void note_burst() {
  const uint32_t now = frame_now();
  const uint64_t ms = tick_ms();
  CdromBurst* b = nullptr;
  if (s_rings.burst_count > 0) {
    b = &s_rings.bursts[(s_rings.burst_count - 1) % kCdromBurstRing];
    if (static_cast<uint32_t>(b->end_frame + kBurstGapFrames) < now) b = nullptr;
  }
  if (b == nullptr) {
    b = &s_rings.bursts[s_rings.burst_count % kCdromBurstRing];
    *b = CdromBurst{now, now, ms, ms, 0, 0, 0};
    ++s_rings.burst_count;
  }
  b->end_frame = now;
  b->end_ms = ms;
  ++b->sectors;
  b->rate = static_cast<uint32_t>(s_cd.instant_max_per_frame);
  b->divisor = static_cast<uint32_t>(s_cd.disc_speed_divisor);
}

void record_sector(int32_t lba, const CdromXaHeader& h, bool have_raw, uint8_t delivered, uint8_t xa_played,
                   uint8_t skip_reason, const uint8_t* bytes) {
  CdromSectorRecord& r = s_rings.sectors[s_rings.sectors_seq % kCdromSectorHistorySize];
  r = CdromSectorRecord{};
  r.seq = s_rings.sectors_seq++;
  r.lba = lba;
  r.size = s_cd.last_sector_size;
  r.frame = frame_now();
  r.mode = s_cd.mode_reg;
  r.have_raw = have_raw ? 1 : 0;
  r.raw_mode = h.mode;
  r.xa_file = h.file;
  r.xa_channel = h.channel;
  r.xa_submode = h.submode;
  r.xa_coding = h.coding;
  r.data_delivered = delivered;
  r.xa_audio_delivered = xa_played;
  r.skip_reason = skip_reason;
  r.bytes_len = kHistoryBytes;
  std::memcpy(r.bytes, bytes, kHistoryBytes);
}

void note_last_sector(int32_t lba, const CdromXaHeader& h, bool have_raw) {
  s_cd.last_sector_lba = lba;
  s_cd.last_sector_frame = static_cast<int32_t>(frame_now());
  s_cd.last_sector_mode = s_cd.mode_reg;
  s_cd.last_sector_have_raw = have_raw ? 1 : 0;
  s_cd.last_sector_raw_mode = h.mode;
  s_cd.last_sector_xa_file = h.file;
  s_cd.last_sector_xa_channel = h.channel;
  s_cd.last_sector_xa_submode = h.submode;
  s_cd.last_sector_xa_coding = h.coding;
}

void clear_fifo() {
  std::memset(s_cd.sector_buffer, 0, sizeof s_cd.sector_buffer);
  s_cd.sector_size = 0;
  s_cd.sector_available = 0;
  s_cd.sector_read_pos = 0;
}

}  // namespace

namespace cdrom_detail {

void start_read_stream(uint8_t cmd) {
  int32_t position;
  bool from_setloc = false;
  if (s_cd.setloc_pending) {
    position = s_cd.setloc_lba + kPregapSectors;
    from_setloc = true;
  } else if (s_cd.reading) {
    // A read command during a stream only changes the command; the timing runs on.
    s_cd.stat_reg |= kStatReading;
    s_cd.read_cmd = cmd;
    return;
  } else if (s_cd.read_paused && s_cd.last_sector_lba >= 0) {
    position = s_cd.last_sector_lba + kPregapSectors;  // resume with the last sector fetched
  } else {
    position = s_cd.read_min * 4500 + s_cd.read_sec * 75 + s_cd.read_sect;
  }
  s_cd.request_reg &= static_cast<uint8_t>(~kRequestWantData);
  s_cd.sector_read_pos = 0;
  s_cd.sector_size = 0;
  s_cd.sector_available = 0;
  s_cd.pending_dataready = kHeldNone;
  s_cd.pending_dataready_stat = 0;
  if (s_cd.mode_reg & kModeXaAdpcm) {
    xa_reset();
    spu_cd_audio_reset();
  }
  if (position < 0) position = 0;
  s_cd.read_min = position / 4500;
  s_cd.read_sec = position % 4500 / 75;
  s_cd.read_sect = position % 75;
  if (from_setloc) s_cd.setloc_pending = 0;
  s_cd.read_paused = 0;
  s_cd.read_cmd = cmd;
  const int32_t first = (s_cd.mode_reg & kModeDoubleSpeed) ? 2 * kSectorCycles2x : 2 * kSectorCycles1x;
  s_cd.stat_reg |= kStatReading;
  s_cd.read_delay = s_cd.xa_stream_active ? first : scaled(first);
  s_cd.reading = 1;
}

int read_sector_at(int32_t minute, int32_t second, int32_t sector) {
  const int32_t lba = lba_of(minute, second, sector);
  uint8_t raw[kRawBytes] = {};
  uint8_t user[kUserBytes] = {};
  CdromXaHeader h{};
  bool have_raw = false;
  bool ok = false;
  if (s_iso != nullptr && lba >= 0 && !take_held_read_failure()) {
    if (iso_read_raw_sector(s_iso, static_cast<uint32_t>(lba), raw, sizeof raw)) {
      have_raw = true;
      ok = true;
      std::memcpy(user, raw + 24, kUserBytes);
      h.mode = raw[15];
      if (h.mode == kXaHeaderMode) {
        h.file = raw[16];
        h.channel = raw[17];
        h.submode = raw[18];
        h.coding = raw[19];
      }
    } else if (iso_read_sector(s_iso, static_cast<uint32_t>(lba), user)) {
      ok = true;
    }
  }

  if (!ok) {
    clear_fifo();
    std::memset(s_cd.last_sector_buffer, 0, sizeof s_cd.last_sector_buffer);
    s_cd.last_sector_size = 0;
    note_last_sector(lba, h, false);
    record_sector(lba, h, false, 0, 0, 2, user);
    trace_cdrom(kTraceSector, 0, static_cast<uint32_t>(lba), 0);
    trace_cdrom(kTraceReadError, 0, static_cast<uint32_t>(lba), 0);
    return kSectorFailed;
  }

  const int played = maybe_deliver_xa_audio(raw, lba, h);
  const bool filtered_audio = (s_cd.mode_reg & kModeXaFilter) && h.mode == kXaHeaderMode &&
                              (h.submode & kSubmodeRealTime) && (h.submode & kSubmodeAudio);
  const bool deliver = !played && !filtered_audio;

  clear_fifo();
  if (deliver) {
    if (!(s_cd.mode_reg & kModeWholeSector)) {
      std::memcpy(s_cd.sector_buffer, user, kUserBytes);
      s_cd.sector_size = kUserBytes;
    } else if (have_raw) {
      std::memcpy(s_cd.sector_buffer, raw + 12, kWholeSectorBytes);
      s_cd.sector_size = kWholeSectorBytes;
    } else {
      // A cooked image keeps no header: make the one a Mode 2 Form 1 sector has.
      s_cd.sector_buffer[0] = to_bcd(minute);
      s_cd.sector_buffer[1] = to_bcd(second);
      s_cd.sector_buffer[2] = to_bcd(sector);
      s_cd.sector_buffer[3] = 0x02;
      std::memcpy(s_cd.sector_buffer + 12, user, kUserBytes);
      s_cd.sector_size = kCookedWholeBytes;
    }
    s_cd.sector_available = 1;
    std::memcpy(s_cd.last_sector_buffer, s_cd.sector_buffer, sizeof s_cd.last_sector_buffer);
    s_cd.last_sector_size = s_cd.sector_size;
    note_burst();
  } else {
    std::memset(s_cd.last_sector_buffer, 0, sizeof s_cd.last_sector_buffer);
    std::memcpy(s_cd.last_sector_buffer, user, kUserBytes);
    s_cd.last_sector_size = kUserBytes;
  }
  note_last_sector(lba, h, have_raw);
  record_sector(lba, h, have_raw, deliver ? 1 : 0, played ? 1 : 0, deliver ? 0 : 1,
                deliver ? s_cd.sector_buffer : user);
  trace_cdrom(kTraceSector, 0, static_cast<uint32_t>(lba), 0);
  if (!deliver) {
    trace_cdrom(kTraceSectorSkip, 0,
                static_cast<uint32_t>(h.file) << 24 | static_cast<uint32_t>(h.channel) << 16 |
                    static_cast<uint32_t>(h.submode) << 8 | h.coding,
                0);
  }
  return deliver ? kSectorData : kSectorSkipped;
}

void answer_read_error(uint8_t stat) {
  // The drive reports a failed read as a seek error; without a disc, as not ready.
  response_clear();
  if (s_iso == nullptr) {
    response_push(stat | kStatError);
    response_push(kErrNoDisc);
  } else {
    response_push(stat | kStatError | kStatSeekError);
    response_push(kErrSeekFailed);
  }
  set_irq(kIntError);
  present_irq();
}

namespace {

// Little-endian packing of the record's byte fields, eight to a word.
inline uint64_t pack_bytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6,
                           uint8_t b7) {
  return uint64_t{b0} | uint64_t{b1} << 8 | uint64_t{b2} << 16 | uint64_t{b3} << 24 | uint64_t{b4} << 32 |
         uint64_t{b5} << 40 | uint64_t{b6} << 48 | uint64_t{b7} << 56;
}

inline uint64_t pack_words(uint32_t lo, uint32_t hi) { return uint64_t{lo} | uint64_t{hi} << 32; }

// One record in CdromTraceEntry's layout, as eight little-endian words.
static_assert(std::endian::native == std::endian::little);
struct TraceWords {
  uint64_t q[8];
};
static_assert(sizeof(TraceWords) == sizeof(CdromTraceEntry));
static_assert(offsetof(CdromTraceEntry, addr) == 8 && offsetof(CdromTraceEntry, func) == 16 &&
              offsetof(CdromTraceEntry, frame) == 24 && offsetof(CdromTraceEntry, kind) == 32 &&
              offsetof(CdromTraceEntry, sector_available) == 41 && offsetof(CdromTraceEntry, read_cmd) == 47 &&
              offsetof(CdromTraceEntry, sector_read_pos) == 48 && offsetof(CdromTraceEntry, pending_delay) == 56);

// The trace ring is four megabytes, far more than the caches hold, and every
// access to the drive adds a record: a plain store would first fetch the line
// it is about to overwrite whole. The record is built in registers and
// written as one line with non-temporal stores, which skip that fetch. They
// are weakly ordered only towards other processors: this thread's own loads
// see them at once, and every reader of the ring runs on it (the debug server
// answers from its poll on the emulation thread, and no crash report reads
// it). cdrom_debug_get_trace still fences before handing the ring out, so a
// reader that passes it on finds every record complete in memory, and the
// clear fences before its memset.
inline void trace_put(CdromTraceEntry* slot, const TraceWords& w) {
#if defined(__SSE2__)
  auto* line = reinterpret_cast<__m128i*>(slot);
  _mm_stream_si128(line + 0, _mm_set_epi64x(static_cast<int64_t>(w.q[1]), static_cast<int64_t>(w.q[0])));
  _mm_stream_si128(line + 1, _mm_set_epi64x(static_cast<int64_t>(w.q[3]), static_cast<int64_t>(w.q[2])));
  _mm_stream_si128(line + 2, _mm_set_epi64x(static_cast<int64_t>(w.q[5]), static_cast<int64_t>(w.q[4])));
  _mm_stream_si128(line + 3, _mm_set_epi64x(static_cast<int64_t>(w.q[7]), static_cast<int64_t>(w.q[6])));
#else
  std::memcpy(slot, &w, sizeof w);
#endif
}

inline void trace_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

namespace {

// The record of an access but for its sequence number and countdowns
// (`w.q[0]`, `w.q[7]`), which trace_delays gives.
void trace_words(TraceWords& w, uint8_t kind, uint32_t address, uint32_t value, uint8_t width) {
  w.q[1] = pack_words(address, value);
  w.q[2] = pack_words(g_debug_current_func_addr, g_debug_last_store_pc);
  w.q[3] = pack_words(static_cast<uint32_t>(s_frame_count), i_stat);  // frame_now(), without the call
  // The six register bytes lead the drive's record: one load fetches them.
  uint64_t regs;
  std::memcpy(&regs, &s_cd, sizeof regs);
  const uint64_t index_stat = regs & 0xFFFF;
  const uint64_t enable_flag = (regs >> 24) & 0xFFFF;
  const uint64_t request = (regs >> 16) & 0xFF;
  const uint64_t mode = (regs >> 40) & 0xFF;
  w.q[4] = pack_bytes(kind, width, 0, 0, 0, 0, static_cast<uint8_t>(s_cd.param_count),
                      static_cast<uint8_t>(s_cd.response_read)) |
           index_stat << 16 | enable_flag << 32;
  w.q[5] = pack_bytes(static_cast<uint8_t>(s_cd.response_count), static_cast<uint8_t>(s_cd.sector_available), 0, 0,
                      s_cd.pending.cmd, static_cast<uint8_t>(s_cd.pending.active),
                      static_cast<uint8_t>(s_cd.reading), s_cd.read_cmd) |
           request << 16 | mode << 24;
  w.q[6] = pack_words(static_cast<uint32_t>(s_cd.sector_read_pos), static_cast<uint32_t>(s_cd.sector_size));
}

// Whether the record's countdowns depend on the cycles the devices lag.
inline bool trace_delays_lag() { return (s_cd.pending.active && s_cd.irq_flag == 0) || s_cd.reading; }

// A status read between two events leaves the drive unstepped: its
// countdowns are shown as the step it is owed will leave them (no event lies
// inside), `behind` being the cycles the devices' last step lies behind the
// read.
inline uint64_t trace_delays(int32_t behind) {
  const bool pending_counts = s_cd.pending.active && s_cd.irq_flag == 0;
  const int32_t pending_delay = s_cd.pending.delay - (pending_counts ? behind : 0);
  const int32_t read_delay = s_cd.read_delay - (s_cd.reading ? behind : 0);
  return pack_words(static_cast<uint32_t>(pending_delay), static_cast<uint32_t>(read_delay));
}

}  // namespace

uint32_t trace_cdrom(uint8_t kind, uint32_t address, uint32_t value, uint8_t width) {
  const uint64_t seq = s_rings.trace_seq++;
  const auto behind = trace_delays_lag() ? static_cast<int32_t>(psx_devices_cycles_behind()) : 0;
  TraceWords w;
  w.q[0] = seq;
  trace_words(w, kind, address, value, width);
  w.q[7] = trace_delays(behind);
  trace_put(&s_rings.trace[seq % kCdromTraceSize], w);
  return static_cast<uint32_t>(s_rings.trace_seq);
}

void trace_cdrom_reads(uint32_t address, uint32_t value, uint64_t first_cycle, uint64_t step, uint64_t n) {
  TraceWords w;
  trace_words(w, kTraceRead, address, value, 1);
  const bool lag = trace_delays_lag();
  // Only the newest records stay: older ones would be overwritten in the ring
  // by the later ones before any reader could see them, and count only in
  // the sequence.
  const uint64_t skip = n > kCdromTraceSize ? n - kCdromTraceSize : 0;
  s_rings.trace_seq += skip;
  for (uint64_t j = skip; j < n; ++j) {
    const uint64_t seq = s_rings.trace_seq++;
    const uint64_t cycle = first_cycle + j * step;
    w.q[0] = seq;
    w.q[7] = trace_delays(lag ? static_cast<int32_t>(psx_devices_cycles_behind_at(cycle)) : 0);
    trace_put(&s_rings.trace[seq % kCdromTraceSize], w);
  }
}

void record_command_history(uint8_t kind, uint8_t cmd, const uint8_t* params, int32_t count) {
  CdromCommandRecord& r = s_rings.commands[s_rings.commands_seq % kCdromCommandHistorySize];
  r = CdromCommandRecord{};
  r.seq = s_rings.commands_seq++;
  r.frame = frame_now();
  r.func = g_debug_current_func_addr;
  r.pc = g_debug_last_store_pc;
  r.i_stat = i_stat;
  r.kind = kind;
  r.cmd = cmd;
  const int32_t n = count < 0 ? 0 : (count > kFifoBytes ? kFifoBytes : count);
  r.param_count = static_cast<uint8_t>(n);
  std::memcpy(r.params, params, static_cast<size_t>(n));
  r.stat = s_cd.stat_reg;
  r.request = s_cd.request_reg;
  r.irq_enable = s_cd.irq_enable;
  r.irq_flag = s_cd.irq_flag;
  r.mode = s_cd.mode_reg;
  r.seek_min = s_cd.seek_min;
  r.seek_sec = s_cd.seek_sec;
  r.seek_sect = s_cd.seek_sect;
  r.setloc_pending = s_cd.setloc_pending;
  r.read_min = static_cast<uint8_t>(s_cd.read_min);
  r.read_sec = static_cast<uint8_t>(s_cd.read_sec);
  r.read_sect = static_cast<uint8_t>(s_cd.read_sect);
  r.read_cmd = s_cd.read_cmd;
  r.reading = s_cd.reading ? 1 : 0;
  r.read_paused = s_cd.read_paused;
  r.pending_cmd = s_cd.pending.cmd;
  r.pending_active = s_cd.pending.active ? 1 : 0;
  r.queued_cmd = s_cd.queued.cmd;
  r.queued = s_cd.queued.queued ? 1 : 0;
}

void rings_reset() {
  // The bursts outlive a reset: they describe the whole run's loading.
  cdrom_debug_clear_trace();
  cdrom_debug_clear_command_history();
  cdrom_debug_clear_sector_history();
}

}  // namespace cdrom_detail

// ---- Disc speed ---------------------------------------------------------------

void cdrom_set_speed(int divisor) { s_cd.disc_speed_divisor = divisor; }

void cdrom_set_game_speed(int speed) { s_cd.game_divisor = speed; }

void cdrom_notify_game_started() { s_cd.disc_speed_divisor = s_cd.game_divisor; }

void cdrom_set_instant_rate(int sectors_per_frame) {
  s_cd.instant_max_per_frame =
      sectors_per_frame < kInstantMin ? kInstantMin : (sectors_per_frame > kInstantMax ? kInstantMax : sectors_per_frame);
}

int cdrom_get_instant_rate() { return s_cd.instant_max_per_frame; }

// ---- Loading --------------------------------------------------------------------

int cdrom_load_in_progress() {
  if (s_cd.xa_stream_active) return 0;
  if (s_cd.reading) return 1;
  if (s_rings.burst_count == 0) return 0;
  const CdromBurst& b = s_rings.bursts[(s_rings.burst_count - 1) % kCdromBurstRing];
  return static_cast<uint32_t>(b.end_frame + kBurstGapFrames) >= frame_now() ? 1 : 0;
}

int cdrom_get_bursts(CdromBurst* out, int n, uint32_t* total, uint32_t* ring_size) {
  if (total != nullptr) *total = s_rings.burst_count;
  if (ring_size != nullptr) *ring_size = kCdromBurstRing;
  if (out == nullptr || n <= 0) return 0;
  const uint32_t held = s_rings.burst_count < kCdromBurstRing ? s_rings.burst_count : kCdromBurstRing;
  const uint32_t count = static_cast<uint32_t>(n) < held ? static_cast<uint32_t>(n) : held;
  for (uint32_t i = 0; i < count; ++i) out[i] = s_rings.bursts[(s_rings.burst_count - 1 - i) % kCdromBurstRing];
  return static_cast<int>(count);
}

uint32_t cdrom_get_burst_total() { return s_rings.burst_count; }

int cdrom_xa_stream_active() { return s_cd.xa_stream_active; }

// ---- Diagnostics ----------------------------------------------------------------

namespace {

template <typename T, size_t N>
uint64_t ring_get(const T (&ring)[N], uint64_t seq, const T** out) {
  if (out != nullptr) *out = ring;
  return seq;
}

// Every record written advances the sequence, so a ring at sequence 0 is
// still all zero: clearing it again would only touch (and fault in) pages
// nothing has used, which at start-up is every page of every ring.
template <typename T, size_t N>
void ring_clear(T (&ring)[N], uint64_t* seq) {
  if (*seq != 0) std::memset(ring, 0, sizeof ring);
  *seq = 0;
}

}  // namespace

uint64_t cdrom_debug_get_trace(const CdromTraceEntry** ring) {
  if (ring != nullptr) trace_fence();
  return ring_get(s_rings.trace, s_rings.trace_seq, ring);
}
void cdrom_debug_clear_trace() {
  trace_fence();
  ring_clear(s_rings.trace, &s_rings.trace_seq);
}

uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** ring) {
  return ring_get(s_rings.commands, s_rings.commands_seq, ring);
}
void cdrom_debug_clear_command_history() { ring_clear(s_rings.commands, &s_rings.commands_seq); }

uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** ring) {
  return ring_get(s_rings.sectors, s_rings.sectors_seq, ring);
}
void cdrom_debug_clear_sector_history() { ring_clear(s_rings.sectors, &s_rings.sectors_seq); }

int32_t cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* out, CdromLastSectorInfo* info) {
  if (info != nullptr) {
    *info = CdromLastSectorInfo{s_cd.sector_available, s_cd.sector_read_pos, s_cd.sector_size,
                                s_cd.last_sector_lba,  s_cd.last_sector_size, s_cd.last_sector_frame,
                                s_cd.last_sector_mode, s_cd.last_sector_have_raw};
  }
  if (out == nullptr || offset < 0 || length <= 0 || s_cd.last_sector_size <= 0 || offset >= s_cd.last_sector_size) {
    return 0;
  }
  const int32_t n = length < s_cd.last_sector_size - offset ? length : s_cd.last_sector_size - offset;
  std::memcpy(out, s_cd.last_sector_buffer + offset, static_cast<size_t>(n));
  return n;
}
