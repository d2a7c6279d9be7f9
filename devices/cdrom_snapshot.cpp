// CD-ROM controller: the snapshot section (4895 bytes, little-endian, fields
// in a fixed order). A restore reads into a copy of the state and applies it
// only when every count, position and size that later indexes a buffer or
// sizes a copy is in range; the open image and the rings are kept.
#include <cstring>
#include <initializer_list>

#include "core/snapshot_bytes.h"
#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"

using namespace cdrom_detail;

namespace {

// Both ends count as inside, so a position equal to its size passes: a fully read FIFO is a legal
// state.
bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// These are the sizes the sector fetch leaves: empty, user data alone, a cooked sector behind a
// made header, or the whole raw sector. All fit the sector buffers, so a size accepted here can
// bound a copy.
bool valid_sector_size(int32_t size) {
  return size == 0 || size == kUserBytes || size == kCookedWholeBytes || size == kWholeSectorBytes;
}

// The flags are saved as 32-bit integers, so a damaged section could hold 2 or -1 here; both are
// refused.
bool is_flag(int32_t v) { return v == 0 || v == 1; }

// Values the controller can only hold in a narrow range: the XA decoder keeps
// its histories as 16-bit samples (it clamps every one it stores) and
// multiplies them by the filter, the presentation delay only counts down from
// its start, and the rest are flags it sets to 0 or 1.
bool valid_held_values(const CdromState& st) {
  // The decoder multiplies these by factors of up to 115 in 32-bit arithmetic. With 16-bit values
  // the sum stays in the millions; an arbitrary 32-bit value could overflow it.
  for (int32_t h : {st.xa_hist_l[0], st.xa_hist_l[1], st.xa_hist_r[0], st.xa_hist_r[1]})
    if (!in_range(h, -32768, 32767)) return false;
  return in_range(st.irq_present_delay, 0, kIrqPresentDelay) && is_flag(st.intc_request_latched) &&
         is_flag(st.setloc_seek_far) && is_flag(st.xa_stream_active) && is_flag(st.pending.active);
}

// Everything a later step uses as an index, a count or a divisor.
bool valid(const CdromState& st) {
  // Two limits are themselves loaded values: response_read is bounded by response_count and
  // sector_read_pos by sector_size, each limit being tested just before its use. The read position
  // must be a normalized time, at most 99:59:74, which is sector 99 * 4500 + 59 * 75 + 74 =
  // 449999. Divisor 0 is legal, since it selects instant speed, and the range 1 to 4096 matches
  // the clamp in cdrom_set_instant_rate.
  return st.index_reg <= 3 && st.irq_flag <= 0x1F && st.irq_enable <= 0x1F &&
         in_range(st.param_count, 0, kFifoBytes) && in_range(st.response_count, 0, kFifoBytes) &&
         in_range(st.response_read, 0, st.response_count) && valid_sector_size(st.sector_size) &&
         in_range(st.sector_read_pos, 0, st.sector_size) && in_range(st.sector_available, 0, 1) &&
         valid_sector_size(st.last_sector_size) && in_range(st.queued.param_count, 0, kFifoBytes) &&
         in_range(st.queued.queued, 0, 1) && st.pending_dataready <= kHeldReadError &&
         in_range(st.read_min, 0, 99) && in_range(st.read_sec, 0, 59) && in_range(st.read_sect, 0, 74) &&
         in_range(st.reading, 0, 1) && st.disc_speed_divisor >= 0 && st.game_divisor >= 0 &&
         in_range(st.instant_max_per_frame, 1, 4096) && valid_held_values(st);
}

}  // namespace

// The caller sizes its buffer with this, and the length never depends on the state.
uint32_t cdrom_snapshot_bytes() { return kCdromSnapshotBytes; }

// The writer gets only a pointer, so `out` must have room for cdrom_snapshot_bytes() bytes. Fields
// carry no tags: a change of order or width here needs the same change in cdrom_snapshot_read and
// in the byte count.
void cdrom_snapshot_write(uint8_t* out) {
  if (out == nullptr) return;
  SnapshotWriter w{out};
  w.u8(s_cd.index_reg);
  w.u8(s_cd.stat_reg);
  w.u8(s_cd.request_reg);
  w.u8(s_cd.irq_enable);
  w.u8(s_cd.irq_flag);
  w.i32(s_cd.intc_request_latched);
  w.i32(s_cd.irq_generation);
  w.i32(s_cd.intc_latched_generation);
  w.i32(s_cd.irq_present_delay);
  w.bytes(s_cd.param_fifo, kFifoBytes);
  w.i32(s_cd.param_count);
  w.bytes(s_cd.response_fifo, kFifoBytes);
  w.i32(s_cd.response_read);
  w.i32(s_cd.response_count);
  // The full buffer goes out even when sector_size is smaller or 0, which keeps every later field
  // at a fixed offset.
  w.bytes(s_cd.sector_buffer, kWholeSectorBytes);
  w.i32(s_cd.sector_read_pos);
  w.i32(s_cd.sector_available);
  w.i32(s_cd.sector_size);
  w.bytes(s_cd.last_sector_buffer, kWholeSectorBytes);
  // More than a diagnostic: a paused read without a new target resumes from this sector.
  w.i32(s_cd.last_sector_lba);
  w.i32(s_cd.last_sector_size);
  w.i32(s_cd.last_sector_frame);
  w.u8(s_cd.last_sector_mode);
  w.u8(s_cd.last_sector_have_raw);
  w.u8(s_cd.last_sector_raw_mode);
  w.u8(s_cd.last_sector_xa_file);
  w.u8(s_cd.last_sector_xa_channel);
  w.u8(s_cd.last_sector_xa_submode);
  w.u8(s_cd.last_sector_xa_coding);
  w.u8(s_cd.seek_min);
  w.u8(s_cd.seek_sec);
  w.u8(s_cd.seek_sect);
  w.i32(s_cd.setloc_lba);
  w.u8(s_cd.setloc_pending);
  w.i32(s_cd.setloc_seek_far);
  w.i32(s_cd.reading);
  w.u8(s_cd.read_paused);
  w.i32(s_cd.read_min);
  w.i32(s_cd.read_sec);
  w.i32(s_cd.read_sect);
  w.u8(s_cd.mode_reg);
  w.u8(s_cd.read_cmd);
  w.i32(s_cd.read_delay);
  w.u8(s_cd.filter_file);
  w.u8(s_cd.filter_channel);
  w.u8(s_cd.cd_muted);
  // The histories and the stream identity below belong together. If the identity did not match the
  // next audio sector, the histories would be zeroed and the prediction would restart in
  // mid-stream.
  w.i32(s_cd.xa_hist_l[0]);
  w.i32(s_cd.xa_hist_l[1]);
  w.i32(s_cd.xa_hist_r[0]);
  w.i32(s_cd.xa_hist_r[1]);
  w.u8(s_cd.xa_stream_file);
  w.u8(s_cd.xa_stream_channel);
  w.u8(s_cd.xa_stream_coding);
  w.i32(s_cd.xa_stream_active);
  w.i32(s_cd.disc_speed_divisor);
  w.i32(s_cd.game_divisor);
  w.i32(s_cd.instant_max_per_frame);
  w.u8(s_cd.pending.cmd);
  w.zeros(3);
  w.i32(s_cd.pending.active);
  w.i32(s_cd.pending.delay);
  w.i32(s_cd.pending.phase);
  w.u8(s_cd.queued.cmd);
  w.bytes(s_cd.queued.params, kFifoBytes);
  // The command byte, 16 parameter bytes and these 3 make 20, so the counts that follow start at a
  // multiple of 4 within this group.
  w.zeros(3);
  w.i32(s_cd.queued.param_count);
  w.i32(s_cd.queued.queued);
  w.u8(s_cd.pending_dataready);
  w.u8(s_cd.pending_dataready_stat);
}

int cdrom_snapshot_read(const uint8_t* in, uint32_t size) {
  // The size must match exactly, because the reader below is given no length and could not stop at
  // the end of a shorter section.
  if (in == nullptr || size != kCdromSnapshotBytes) return 0;
  CdromState st = s_cd;  // volume matrices and counters are not saved
  SnapshotReader r{in};
  st.index_reg = r.u8();
  st.stat_reg = r.u8();
  st.request_reg = r.u8();
  st.irq_enable = r.u8();
  st.irq_flag = r.u8();
  st.intc_request_latched = r.i32();
  st.irq_generation = r.i32();
  st.intc_latched_generation = r.i32();
  st.irq_present_delay = r.i32();
  r.bytes(st.param_fifo, kFifoBytes);
  st.param_count = r.i32();
  r.bytes(st.response_fifo, kFifoBytes);
  // The read index comes before the count that limits it, so it cannot be checked here; checking
  // waits until all fields are loaded.
  st.response_read = r.i32();
  st.response_count = r.i32();
  r.bytes(st.sector_buffer, kWholeSectorBytes);
  st.sector_read_pos = r.i32();
  st.sector_available = r.i32();
  st.sector_size = r.i32();
  r.bytes(st.last_sector_buffer, kWholeSectorBytes);
  st.last_sector_lba = r.i32();
  st.last_sector_size = r.i32();
  st.last_sector_frame = r.i32();
  st.last_sector_mode = r.u8();
  st.last_sector_have_raw = r.u8();
  st.last_sector_raw_mode = r.u8();
  st.last_sector_xa_file = r.u8();
  st.last_sector_xa_channel = r.u8();
  st.last_sector_xa_submode = r.u8();
  st.last_sector_xa_coding = r.u8();
  st.seek_min = r.u8();
  st.seek_sec = r.u8();
  st.seek_sect = r.u8();
  st.setloc_lba = r.i32();
  st.setloc_pending = r.u8();
  st.setloc_seek_far = r.i32();
  st.reading = r.i32();
  st.read_paused = r.u8();
  st.read_min = r.i32();
  st.read_sec = r.i32();
  st.read_sect = r.i32();
  st.mode_reg = r.u8();
  st.read_cmd = r.u8();
  st.read_delay = r.i32();
  st.filter_file = r.u8();
  st.filter_channel = r.u8();
  st.cd_muted = r.u8();
  st.xa_hist_l[0] = r.i32();
  st.xa_hist_l[1] = r.i32();
  st.xa_hist_r[0] = r.i32();
  st.xa_hist_r[1] = r.i32();
  st.xa_stream_file = r.u8();
  st.xa_stream_channel = r.u8();
  st.xa_stream_coding = r.u8();
  st.xa_stream_active = r.i32();
  st.disc_speed_divisor = r.i32();
  st.game_divisor = r.i32();
  st.instant_max_per_frame = r.i32();
  st.pending.cmd = r.u8();
  // Steps over the writer's zero bytes without looking at their values.
  r.skip(3);
  st.pending.active = r.i32();
  st.pending.delay = r.i32();
  st.pending.phase = r.i32();
  st.queued.cmd = r.u8();
  r.bytes(st.queued.params, kFifoBytes);
  r.skip(3);
  st.queued.param_count = r.i32();
  st.queued.queued = r.i32();
  st.pending_dataready = r.u8();
  st.pending_dataready_stat = r.u8();
  // Up to here only the local copy has changed, so a refused section returns 0 with the running
  // controller as it was.
  if (!valid(st)) return 0;
  s_cd = st;
  return 1;
}
