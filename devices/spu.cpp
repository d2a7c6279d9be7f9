// SPU ports, sound RAM transfers, the mix, the CD-audio ring, the voice event
// ring and the debug view.
//
// The SPU does not run on the CPU clock: register writes store values and key
// voices on or off at once, and sound exists only when the frame loop asks
// spu_render for the frames of the emulated time since its last call. Voices
// are read with nearest-sample lookup.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "devices/audio_trace.h"
#include "devices/spu_internal.h"
#include "devices/spu_shadow.h"

// Gathers register writes, DMA words and CD frames into shared state that spu_render later turns
// into samples. spu_write stores a value and then lets write_global key voices or move data; the
// data port and DMA share one transfer address, so each continues where the other stopped.
// spu_render sums the active voices through spu_voice_mix, adds frames taken from the ring that
// spu_cd_audio_push fills, applies the main volume and passes the result to the high-quality mix
// and the trace. The debug functions copy this state out without advancing it.
SpuState s_spu;
uint8_t s_spu_ram[kSpuRamBytes];

namespace {

// Also sizes the mixing arrays on the stack: two int32_t sums and one stereo int16_t buffer, 3 KiB
// together.
constexpr int kMixChunk = 256;  // frames mixed per pass over the voices

// Positions count stereo frames, so a sample index is twice the position. write_pos equals
// (read_pos + frame_count) modulo the ring size; frame_count is what tells a full ring from an
// empty one, since the positions are equal in both cases.
struct CdRing {
  int16_t frames[kSpuCdRingFrames * 2];
  uint32_t read_pos;
  uint32_t write_pos;
  uint32_t frame_count;
  uint64_t push_frames;
  uint64_t overflow_frames;
  uint64_t underflow_frames;
};

// idx stays equal to seq modulo kSpuEventSlots, and spu_event_get relies on that to find a slot
// from a sequence number.
struct EventRing {
  SpuEvent events[kSpuEventSlots];
  uint64_t seq;
  int32_t idx;
};

CdRing s_cd;
EventRing s_ev;
SpuShadowTapFrame s_shadow_tap[kSpuShadowTapFrames];
int s_shadow_tap_frame;

int16_t clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// Each voice has 16 bytes of registers: offset 0x36 from kSpuBase gives voice 3. The address must
// lie in the voice area.
int voice_of(uint32_t address) { return static_cast<int>((address - kSpuBase) >> 4); }

// Bits 24 to 31 name no voice and are ignored.
void key_on_mask(uint32_t mask) {
  for (int v = 0; v < kSpuVoiceCount; ++v) {
    if (mask & (1u << v)) spu_voice_key_on(v);
  }
}

void key_off_mask(uint32_t mask) {
  for (int v = 0; v < kSpuVoiceCount; ++v) {
    if (mask & (1u << v)) spu_voice_key_off(v);
  }
}

uint32_t active_mask() {
  uint32_t m = 0;
  for (int v = 0; v < kSpuVoiceCount; ++v) {
    if (s_spu.voices[v].active != 0) m |= 1u << v;
  }
  return m;
}

// FIFO data port: one halfword at the transfer address. Bytes that would pass
// the end of sound RAM are dropped; the address still advances and wraps.
void write_data_port(uint16_t value) {
  if (s_spu.transfer_addr + 1 <= kSpuAddrMask) {
    s_spu_ram[s_spu.transfer_addr] = static_cast<uint8_t>(value);
    s_spu_ram[s_spu.transfer_addr + 1] = static_cast<uint8_t>(value >> 8);
  }
  s_spu.transfer_addr = (s_spu.transfer_addr + 2) & kSpuAddrMask;
}

void write_global(uint32_t address, uint16_t value) {
  switch (address) {
    case kRegKonLo:
      s_spu.kon_latch = (s_spu.kon_latch & 0xFFFF0000u) | value;
      // Only the half just written is passed on. Keying from the whole latch would start voices 0
      // to 15 again whenever the upper half is written.
      key_on_mask(value);
      break;
    case kRegKonHi:
      s_spu.kon_latch = (s_spu.kon_latch & 0xFFFFu) | static_cast<uint32_t>(value) << 16;
      // The shift puts the bits in voice order: a value of 0x0001 here keys voice 16.
      key_on_mask(static_cast<uint32_t>(value) << 16);
      break;
    case kRegKoffLo:
      s_spu.koff_latch = (s_spu.koff_latch & 0xFFFF0000u) | value;
      key_off_mask(value);
      break;
    case kRegKoffHi:
      s_spu.koff_latch = (s_spu.koff_latch & 0xFFFFu) | static_cast<uint32_t>(value) << 16;
      key_off_mask(static_cast<uint32_t>(value) << 16);
      break;
    // The register counts in units of 8 bytes: 0x0200 becomes 0x1000 before the mask.
    case kRegTransferAddr: s_spu.transfer_addr = (value * 8u) & kSpuRepeatMask; break;
    case kRegData: write_data_port(value); break;
    default: break;  // stored only
  }
}

}  // namespace

// ---- Start-up
void spu_init() {
  std::memset(s_spu_ram, 0, sizeof s_spu_ram);
  s_spu = SpuState{};
  spu_event_reset();
  spu_cd_audio_reset();
  std::memset(s_shadow_tap, 0, sizeof s_shadow_tap);
  s_shadow_tap_frame = 0;
  spu_shadow_reset();
}

// ---- Ports
uint32_t spu_read(uint32_t address) {
  if (address < kSpuBase || address > kSpuLast) return 0;
  if (address <= kVoiceAreaEnd) {
    // The envelope level comes from the running voice, not from the stored register. The cast
    // keeps a negative level from filling the upper 16 bits of the result.
    if ((address & 0xF) == kVoiceEnvLevel) return static_cast<uint16_t>(s_spu.voices[voice_of(address)].env_level);
    return spu_reg(address);
  }
  switch (address) {
    case kRegEndxLo: return s_spu.endx_latch & 0xFFFF;
    case kRegEndxHi: return (s_spu.endx_latch >> 16) & 0xFF;
    // A write to the status register is stored, but reads return this constant, so polling it
    // gives the same answer each time.
    case kRegStatus: return kStatusValue;
    default: return spu_reg(address);
  }
}

void spu_write(uint32_t address, uint32_t value) {
  if (address < kSpuBase || address > kSpuLast) return;
  const uint16_t v16 = static_cast<uint16_t>(value);
  audio_trace_event(kAudioEventReg, address, v16);
  // Values are stored even for registers without an immediate action; spu_render picks up volumes
  // and control from here on its next call.
  s_spu.regs[(address - kSpuBase) >> 1] = v16;
  if (address <= kVoiceAreaEnd) {
    if ((address & 0xF) == kVoiceRepeat) {
      s_spu.voices[voice_of(address)].repeat_addr = static_cast<int32_t>((v16 * 8u) & kSpuRepeatMask);
    }
    return;
  }
  write_global(address, v16);
}

// ---- DMA channel 4
void spu_dma_write(uint32_t word) {
  const uint32_t a = s_spu.transfer_addr;
  if (a + 3 <= kSpuAddrMask) {
    // Low byte first: 0x44332211 is stored as 0x11, 0x22, 0x33, 0x44.
    for (int i = 0; i < 4; ++i) s_spu_ram[a + i] = static_cast<uint8_t>(word >> (8 * i));
  }
  s_spu.transfer_addr = (a + 4) & kSpuAddrMask;
}

uint32_t spu_dma_read() {
  const uint32_t a = s_spu.transfer_addr;
  uint32_t word = 0;
  // Each byte's address wraps on its own, so a read that crosses the end of sound RAM continues at
  // address 0.
  for (uint32_t i = 0; i < 4; ++i) word |= static_cast<uint32_t>(s_spu_ram[(a + i) & kSpuAddrMask]) << (8 * i);
  s_spu.transfer_addr = (a + 4) & kSpuAddrMask;
  return word;
}

// Transfers finish within the call that makes them, so there is nothing to wait for.
int spu_dma_ready() { return 1; }

// ---- Mixing
void spu_render(int16_t* out, int n) {
  if (out == nullptr || n <= 0) return;
  // Registers do not change during a call: they are read once.
  const uint16_t control = spu_reg(kRegControl);
  const int64_t main_l = spu_volume(spu_reg(kRegMainVolL));
  const int64_t main_r = spu_volume(spu_reg(kRegMainVolR));
  const int32_t cd_vol_l = static_cast<int16_t>(spu_reg(kRegCdVolL));
  const int32_t cd_vol_r = static_cast<int16_t>(spu_reg(kRegCdVolR));
  int32_t vol_l[kSpuVoiceCount];
  int32_t vol_r[kSpuVoiceCount];
  for (int v = 0; v < kSpuVoiceCount; ++v) {
    vol_l[v] = spu_volume(spu_voice_reg(v, kVoiceVolL));
    vol_r[v] = spu_volume(spu_voice_reg(v, kVoiceVolR));
  }
  const bool tap_on = spu_shadow_enabled() != 0;
  // The tap covers at most the first kSpuShadowTapFrames frames of a call; later frames are mixed
  // without it.
  const int tap_frames = tap_on ? std::min(n, kSpuShadowTapFrames) : 0;
  // Clearing also sets valid to 0 for voices that are skipped because they are not active. With
  // the tap off the size is 0, and the count below tells readers that no frame is held.
  std::memset(s_shadow_tap, 0, sizeof(SpuShadowTapFrame) * static_cast<size_t>(tap_frames));
  s_shadow_tap_frame = tap_frames;
  int32_t call_peak = 0;

  // Voices are independent within a frame, so each chunk of frames is mixed
  // one voice at a time (its state stays in registers), then finished frame
  // by frame with the CD audio and the main volume.
  for (int base = 0; base < n; base += kMixChunk) {
    const int m = std::min(kMixChunk, n - base);
    int16_t* o = out + 2 * static_cast<size_t>(base);
    SpuShadowTapFrame* tap = base < tap_frames ? &s_shadow_tap[base] : nullptr;
    const int tap_count = base < tap_frames ? std::min(m, tap_frames - base) : 0;
    for (int f = 0; f < tap_count; ++f) {
      tap[f].main_l = static_cast<int16_t>(main_l);
      tap[f].main_r = static_cast<int16_t>(main_r);
      tap[f].enabled = (control & kControlEnable) ? 1 : 0;
    }
    // A chunk rendered while off takes nothing from the CD ring and sends no voice trace, yet its
    // frames still count in render_frames.
    if ((control & kControlEnable) == 0) {
      // Off: silence, and the voices hold their place.
      std::memset(o, 0, sizeof(int16_t) * 2 * static_cast<size_t>(m));
      continue;
    }
    int32_t sum_l[kMixChunk] = {};
    int32_t sum_r[kMixChunk] = {};
    for (int v = 0; v < kSpuVoiceCount; ++v) {
      if (s_spu.voices[v].active != 0) spu_voice_mix(v, m, vol_l[v], vol_r[v], sum_l, sum_r, tap, tap_count);
    }
    // This clamped copy serves only the trace. The mix goes on with the full sums, so a sum of
    // 40000 at half main volume gives 20000, where clamping first would give 16383.
    int16_t voice_sums[kMixChunk * 2];
    for (int f = 0; f < m; ++f) {
      voice_sums[2 * f] = clamp16(sum_l[f]);
      voice_sums[2 * f + 1] = clamp16(sum_r[f]);
    }
    audio_trace_pcm(kAudioTapVoices, voice_sums, m);
    for (int f = 0; f < m; ++f) {
      int32_t l = sum_l[f];
      int32_t r = sum_r[f];
      if (control & kControlCdAudio) {
        // One CD frame is used for each output frame, even at zero CD volume. With the CD control
        // bit clear the ring is left as it is.
        if (s_cd.frame_count > 0) {
          const int16_t* cd = &s_cd.frames[2 * s_cd.read_pos];
          // The CD volume is a signed fraction of 32768: a sample of 1000 at 0x4000 adds 500.
          l += (cd_vol_l * cd[0]) >> 15;
          r += (cd_vol_r * cd[1]) >> 15;
          s_cd.read_pos = (s_cd.read_pos + 1) % kSpuCdRingFrames;
          --s_cd.frame_count;
        } else if (s_cd.push_frames != 0) {
          // Counted only once something has been pushed since the last reset, so silence before
          // playback is not taken for a gap.
          ++s_cd.underflow_frames;
        }
      }
      // 16384 stands for full main volume. The product needs 64 bits: 24 voices at 32767 sum to
      // 786,408, and times 16384 that is about 12.9 billion.
      const int16_t out_l = clamp16((main_l * l) >> 14);
      const int16_t out_r = clamp16((main_r * r) >> 14);
      o[2 * f] = out_l;
      o[2 * f + 1] = out_r;
      if (out_l != 0 || out_r != 0) {
        ++s_spu.nonzero_frames;
        // Widened before abs because the magnitude of -32768 does not fit in 16 bits; a peak can
        // therefore be 32768.
        call_peak = std::max({call_peak, std::abs(static_cast<int32_t>(out_l)), std::abs(static_cast<int32_t>(out_r))});
      }
    }
  }
  s_spu.render_frames += static_cast<uint64_t>(n);
  s_spu.last_peak = call_peak;
  s_spu.peak = std::max(s_spu.peak, call_peak);
  // Comes after the counters, so the peaks and nonzero_frames describe the mix made above. The
  // output trace comes last and records the buffer as this call leaves it.
  spu_shadow_process(out, n);
  audio_trace_pcm(kAudioTapSpuOut, out, n);
}

// The mix reads only the frame_count frames pushed since, so the old frames
// stay where they are: clearing 1.4 MB on every CD-ROM reset, seek and mode
// change would cost time and fault in pages never used.
void spu_cd_audio_reset() {
  s_cd.read_pos = s_cd.write_pos = s_cd.frame_count = 0;
  s_cd.push_frames = s_cd.overflow_frames = s_cd.underflow_frames = 0;
}

void spu_cd_audio_push(const int16_t* frames, int n) {
  if (frames == nullptr || n <= 0) return;
  const int16_t* src = frames;
  uint32_t count = static_cast<uint32_t>(n);
  // A push larger than the ring keeps only its newest frames. With 10 frames held, pushing 352,900
  // skips the first 100, then drops the 10 held, and overflow_frames grows by 110.
  if (count > kSpuCdRingFrames) {
    const uint32_t excess = count - kSpuCdRingFrames;
    s_cd.overflow_frames += excess;
    src += 2 * static_cast<size_t>(excess);
    count = kSpuCdRingFrames;
  }
  if (s_cd.frame_count + count > kSpuCdRingFrames) {
    // Full: the oldest audio gives way to the newest.
    const uint32_t drop = s_cd.frame_count + count - kSpuCdRingFrames;
    // read_pos must move past the dropped frames, because the copy below overwrites them. With
    // 352,000 held and 1,000 pushed, 200 are dropped.
    s_cd.read_pos = (s_cd.read_pos + drop) % kSpuCdRingFrames;
    s_cd.overflow_frames += drop;
    s_cd.frame_count -= drop;
  }
  // The copy splits at the end of the ring: from write_pos 352,700, 500 frames go in as 100 at the
  // end and 400 at the start. Without a wrap the second copy has size 0.
  const uint32_t first = std::min(count, kSpuCdRingFrames - s_cd.write_pos);
  std::memcpy(&s_cd.frames[2 * s_cd.write_pos], src, sizeof(int16_t) * 2 * first);
  std::memcpy(&s_cd.frames[0], src + 2 * first, sizeof(int16_t) * 2 * (count - first));
  s_cd.write_pos = (s_cd.write_pos + count) % kSpuCdRingFrames;
  s_cd.frame_count += count;
  // Counts the frames offered, including dropped ones, so push_frames equals the frames mixed,
  // held and overflowed since the reset.
  s_cd.push_frames += static_cast<uint64_t>(n);
  audio_trace_pcm(kAudioTapCdIn, frames, n);
  audio_trace_event(kAudioEventCdPush, static_cast<uint32_t>(psx_get_cycle_count()), s_cd.frame_count);
}

const SpuShadowTapFrame* spu_shadow_tap_buffer() { return s_shadow_tap; }
int spu_shadow_tap_count() { return s_shadow_tap_frame; }

// ---- Voice events
void spu_event_record(uint8_t kind, int v, uint32_t address) {
  SpuEvent& e = s_ev.events[s_ev.idx];
  // Numbering starts at 0 after a reset, and once the ring is full each new event replaces the
  // oldest.
  e.seq = s_ev.seq++;
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.kind = kind;
  e.voice = static_cast<uint8_t>(v);
  // The registers are copied as they stand now, so later writes do not change what the event
  // shows.
  e.pitch = spu_voice_reg(v, kVoicePitch);
  e.address = address;
  e.adsr_lo = spu_voice_reg(v, kVoiceAdsrLo);
  e.adsr_hi = spu_voice_reg(v, kVoiceAdsrHi);
  e.vol_l = spu_voice_reg(v, kVoiceVolL);
  e.vol_r = spu_voice_reg(v, kVoiceVolR);
  e.zero = 0;
  s_ev.idx = static_cast<int32_t>((static_cast<uint32_t>(s_ev.idx) + 1) % kSpuEventSlots);
}

uint64_t spu_event_total() { return s_ev.seq; }

int spu_event_get(SpuEvent* out, int n) {
  if (out == nullptr || n <= 0 || s_ev.seq == 0) return 0;
  const uint64_t count = std::min<uint64_t>({static_cast<uint64_t>(n), s_ev.seq, kSpuEventSlots});
  // With a total of 1,048,580 and n = 10, first is 1,048,570: six events come from the end of the
  // ring and four from its start.
  const uint64_t first = s_ev.seq - count;
  for (uint64_t i = 0; i < count; ++i) out[i] = s_ev.events[(first + i) % kSpuEventSlots];
  return static_cast<int>(count);
}

void spu_event_reset() {
  // The count says what is held; the 32 MiB of slots stay untouched, so a
  // run that never plays sound never commits them.
  s_ev.seq = 0;
  // Must return to 0 together with seq, or spu_event_get would look in the wrong slots.
  s_ev.idx = 0;
}

// ---- Debug view
void spu_debug_info(SpuDebugInfo* out) {
  if (out == nullptr) return;
  *out = SpuDebugInfo{};
  out->control = spu_reg(kRegControl);
  out->active_mask = active_mask();
  // Main volumes are shown as the mix applies them, after spu_volume; spu_get_global_state gives
  // the raw registers.
  out->main_vol_l = static_cast<int16_t>(spu_volume(spu_reg(kRegMainVolL)));
  out->main_vol_r = static_cast<int16_t>(spu_volume(spu_reg(kRegMainVolR)));
  out->cd_vol_l = static_cast<int16_t>(spu_reg(kRegCdVolL));
  out->cd_vol_r = static_cast<int16_t>(spu_reg(kRegCdVolR));
  out->key_on_count = s_spu.key_on_count;
  out->render_frames = s_spu.render_frames;
  out->nonzero_frames = s_spu.nonzero_frames;
  out->last_peak = s_spu.last_peak;
  out->peak = s_spu.peak;
  out->cd_frame_count = s_cd.frame_count;
  out->cd_push_frames = s_cd.push_frames;
  out->cd_overflow_frames = s_cd.overflow_frames;
  out->cd_underflow_frames = s_cd.underflow_frames;
}

SpuVoiceState* spu_get_voice_state(int voice, SpuVoiceState* out) {
  if (out == nullptr) return nullptr;
  *out = SpuVoiceState{};
  // A voice number out of range yields a zeroed record and not nullptr, so the returned pointer
  // does not prove that the voice exists.
  if (voice < 0 || voice >= kSpuVoiceCount) return out;
  const SpuVoice& s = s_spu.voices[voice];
  out->active = s.active;
  out->vol_l = spu_voice_reg(voice, kVoiceVolL);
  out->vol_r = spu_voice_reg(voice, kVoiceVolR);
  out->pitch = spu_voice_reg(voice, kVoicePitch);
  out->start_addr = spu_voice_reg(voice, kVoiceStart);
  out->adsr_lo = spu_voice_reg(voice, kVoiceAdsrLo);
  out->adsr_hi = spu_voice_reg(voice, kVoiceAdsrHi);
  out->repeat_reg = spu_voice_reg(voice, kVoiceRepeat);
  out->current_addr = s.current_addr;
  // A byte address, while repeat_reg above is the raw register in units of 8 bytes.
  out->repeat_addr = s.repeat_addr;
  out->block_flags = s.flags;
  out->sample_index = static_cast<uint8_t>(s.sample_index);
  out->pitch_counter = static_cast<uint16_t>(s.pitch_counter);
  out->env_level = s.env_level;
  out->env_phase = s.env_phase;
  return out;
}

void spu_get_global_state(SpuGlobalState* out) {
  if (out == nullptr) return;
  *out = SpuGlobalState{};
  // Joins two neighbouring halfword registers, the lower address giving bits 0 to 15. The upper
  // bits are not masked to 24 here, unlike the latches.
  auto pair = [](uint32_t address) { return spu_reg(address) | static_cast<uint32_t>(spu_reg(address + 2)) << 16; };
  out->control = spu_reg(kRegControl);
  out->main_vol_l = spu_reg(kRegMainVolL);
  out->main_vol_r = spu_reg(kRegMainVolR);
  out->kon_latch = s_spu.kon_latch & 0xFFFFFFu;
  out->koff_latch = s_spu.koff_latch & 0xFFFFFFu;
  out->pmon = pair(kRegPmon);
  out->non = pair(kRegNon);
  out->eon = pair(kRegEon);
  out->endx = s_spu.endx_latch & 0xFFFFFFu;
  out->active_mask = active_mask();
}

int spu_ram_peek(uint32_t address, uint8_t* dst, int length) {
  if (dst == nullptr || address > kSpuAddrMask || length <= 0) return 0;
  // The address check above leaves at least one byte to copy. Address 0x7FFF0 with length 64
  // copies 16 bytes and returns 16; a peek does not wrap.
  const uint32_t n = std::min(static_cast<uint32_t>(length), kSpuRamBytes - address);
  std::memcpy(dst, s_spu_ram + address, n);
  return static_cast<int>(n);
}

// Gives direct access to sound RAM: writes through this pointer bypass the transfer address and
// the register trace.
uint8_t* spu_get_ram_ptr() { return s_spu_ram; }
uint8_t* spu_get_ram() { return s_spu_ram; }
int spu_get_ram_bytes() { return static_cast<int>(kSpuRamBytes); }
