// SPU voices: key-on and key-off, ADPCM block decoding, the envelope and the
// pitch counter.
//
// Envelope model. Each phase (attack, decay, sustain, release) has a rate r
// of 0..127, a base step b and a direction. shift = r >> 2 sets how often and
// how far the level moves: below shift 11 the level moves by b << (11 - shift)
// every 0x8000 of counter; at 11 by b; above 11 by b, with the counter growing
// ever slower (0x8000 >> (shift - 11) per frame, at least 1 unless the rate is
// the phase's "never" rate). Exponential increases slow down past 0x6000;
// exponential decreases scale the step by the level, so they approach zero
// along a curve. The counter overflowing bit 15 is what applies a step.
#include <algorithm>

#include "devices/spu_internal.h"

namespace {

constexpr int kNeverAttackSustain = 0x7F;
constexpr int kNeverRelease = 0x7C;
constexpr int kNoNever = -1;
constexpr int32_t kCounterFull = 0x8000;
constexpr int kExpSlowLevel = 0x6000;

constexpr int kFilterCount = 5;
constexpr int32_t kK0[kFilterCount] = {0, 60, 115, 98, 122};
constexpr int32_t kK1[kFilterCount] = {0, 0, -52, -55, -60};
constexpr int kMaxShift = 12;

struct EnvRate {
  int r;
  int32_t b;
  bool up;
  bool exponential;
  int never;
};

EnvRate phase_rate(int v, uint8_t phase) {
  const uint16_t lo = spu_voice_reg(v, kVoiceAdsrLo);
  const uint16_t hi = spu_voice_reg(v, kVoiceAdsrHi);
  switch (phase) {
    case kEnvAttack: {
      const int r = (lo >> 8) & 0x7F;
      return {r, 7 - (r & 3), true, (lo & 0x8000) != 0, kNeverAttackSustain};
    }
    case kEnvDecay: return {((lo >> 4) & 0xF) * 4, -8, false, true, kNoNever};
    case kEnvSustain: {
      const int r = (hi >> 6) & 0x7F;
      const bool up = (hi & 0x4000) == 0;
      return {r, up ? 7 - (r & 3) : (r & 3) - 8, up, (hi & 0x8000) != 0, kNeverAttackSustain};
    }
    default: return {(hi & 0x1F) * 4, -8, false, (hi & 0x20) != 0, kNeverRelease};
  }
}

void apply_rate(SpuVoice& voice, const EnvRate& e) {
  const int shift = e.r >> 2;
  int32_t step = e.b;
  int32_t inc = kCounterFull;
  if (shift < 11) {
    step = e.b * (1 << (11 - shift));
  } else if (shift > 11) {
    inc = kCounterFull >> (shift - 11);
  }
  const int32_t level = voice.env_level;
  if (e.up && e.exponential && (level & 0x7FFF) >= kExpSlowLevel) {
    if (e.r < 40) {
      step /= 4;
    } else if (e.r < 44) {
      step /= 2;
      inc = 0x4000;
    } else if (e.r < 48) {
      inc = 0x2000;
    } else {
      inc /= 4;
    }
  }
  if (inc == 0 && e.r != e.never) inc = 1;
  if (!e.up && e.exponential) step = (level * step) >> 15;
  voice.env_counter += inc;
  if ((voice.env_counter & kCounterFull) == 0) return;
  voice.env_counter = 0;
  voice.env_level = static_cast<int16_t>(std::clamp(level + step, 0, kEnvMax));
}

}  // namespace

void spu_voice_key_on(int v) {
  SpuVoice& voice = s_spu.voices[v];
  voice = SpuVoice{};
  voice.active = 1;
  voice.sample_index = kBlockSamples;
  voice.current_addr = static_cast<int32_t>(spu_voice_reg(v, kVoiceStart) * 8u);
  voice.repeat_addr = static_cast<int32_t>(spu_voice_reg(v, kVoiceRepeat) * 8u);
  voice.env_phase = kEnvAttack;
  s_spu.endx_latch &= ~(1u << v);
  ++s_spu.key_on_count;
  spu_event_record(kSpuEventKeyOn, v, static_cast<uint32_t>(voice.current_addr));
}

void spu_voice_key_off(int v) {
  SpuVoice& voice = s_spu.voices[v];
  if (voice.active == 0) return;
  spu_event_record(kSpuEventKeyOff, v, static_cast<uint32_t>(voice.current_addr));
  voice.env_phase = kEnvRelease;
  voice.env_counter = 0;
}

void spu_adpcm_decode(const uint8_t* block, int16_t* out, int16_t& s1, int16_t& s2) {
  const int shift = std::min(block[0] & 15, kMaxShift);
  const int filter = block[0] >> 4;
  const int32_t k0 = filter < kFilterCount ? kK0[filter] : 0;
  const int32_t k1 = filter < kFilterCount ? kK1[filter] : 0;
  int32_t p1 = s1;
  int32_t p2 = s2;
  for (int i = 0; i < kBlockSamples; ++i) {
    const uint8_t byte = block[2 + i / 2];
    const int nibble = (i & 1) ? byte >> 4 : byte & 15;
    int32_t s = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift;
    s += (p1 * k0 + p2 * k1 + 32) >> 6;
    s = std::clamp(s, -32768, 32767);
    p2 = p1;
    p1 = s;
    out[i] = static_cast<int16_t>(s);
  }
  s1 = static_cast<int16_t>(p1);
  s2 = static_cast<int16_t>(p2);
}

void spu_voice_fetch(SpuVoice& voice, int v) {
  if (voice.flags & kFlagEnd) {
    voice.current_addr = voice.repeat_addr & static_cast<int32_t>(kSpuAddrMask);
    if ((voice.flags & kFlagRepeat) == 0) {
      spu_event_record(kSpuEventEndStop, v, static_cast<uint32_t>(voice.repeat_addr));
      voice.env_phase = kEnvRelease;
      voice.env_counter = 0;
      voice.env_level = 0;
    } else {
      spu_event_record(kSpuEventEndLoop, v, static_cast<uint32_t>(voice.repeat_addr));
    }
  }
  uint32_t addr = static_cast<uint32_t>(voice.current_addr) & kSpuAddrMask;
  // A block cannot straddle the end of sound RAM: such a read starts over.
  if (addr + kBlockBytes > kSpuRamBytes) addr = 0;
  const uint8_t* block = s_spu_ram + addr;
  spu_adpcm_decode(block, voice.decoded, voice.s1, voice.s2);
  voice.flags = block[1];
  if (voice.flags & kFlagLoopStart) {
    voice.repeat_addr = static_cast<int32_t>(addr);
    s_spu.regs[(v * 16 + kVoiceRepeat) >> 1] = static_cast<uint16_t>(addr / 8);
  }
  voice.sample_index = 0;
  voice.current_addr = static_cast<int32_t>((addr + kBlockBytes) & kSpuAddrMask);
  if (voice.flags & kFlagEnd) s_spu.endx_latch |= 1u << v;
}

namespace {

void envelope_step(SpuVoice& voice, int v) {
  // The attack ends when a step would begin at the top; the decay takes over
  // in the same frame.
  if (voice.env_phase == kEnvAttack && voice.env_level == kEnvMax) voice.env_phase = kEnvDecay;
  apply_rate(voice, phase_rate(v, voice.env_phase));
  // The sustain level is tested after the decay's step, never before it:
  // even at sustain level 15, (15 + 1) x 0x800 above the top, the decay
  // takes one step down from 0x7FFF.
  if (voice.env_phase == kEnvDecay) {
    const int32_t sustain_level = ((spu_voice_reg(v, kVoiceAdsrLo) & 0xF) + 1) * 0x800;
    if (voice.env_level < sustain_level) voice.env_phase = kEnvSustain;
  } else if (voice.env_phase == kEnvRelease && voice.env_level == 0) {
    voice.active = 0;
  }
}

void pitch_step(SpuVoice& voice, int v) {
  int32_t step = spu_voice_reg(v, kVoicePitch) & 0x3FFF;
  if (step == 0) step = kPitchOne;
  voice.pitch_counter += step;
  // Whole samples advance until the block runs out; the rest waits for the
  // next block.
  const int32_t advance = std::min(voice.pitch_counter >> 12, kBlockSamples - voice.sample_index);
  voice.pitch_counter -= advance * kPitchOne;
  voice.sample_index += advance;
}

}  // namespace

void spu_voice_mix(int v, int n, int32_t vol_l, int32_t vol_r, int32_t* sum_l, int32_t* sum_r,
                   SpuShadowTapFrame* tap, int tap_count) {
  // A local copy keeps the voice in registers across the frames; nothing
  // else touches it while the mix runs.
  SpuVoice voice = s_spu.voices[v];
  for (int f = 0; f < n && voice.active != 0; ++f) {
    if (voice.sample_index >= kBlockSamples) spu_voice_fetch(voice, v);
    const int idx = voice.sample_index;
    // The level before this frame's envelope step scales the sample.
    const int32_t sample = (static_cast<int32_t>(voice.decoded[idx]) * voice.env_level) >> 15;
    if (f < tap_count) {
      SpuShadowVoiceTap& t = tap[f].voices[v];
      t.samples[0] = voice.decoded[std::max(idx - 1, 0)];
      t.samples[1] = voice.decoded[idx];
      t.samples[2] = voice.decoded[std::min(idx + 1, kBlockSamples - 1)];
      t.samples[3] = voice.decoded[std::min(idx + 2, kBlockSamples - 1)];
      t.frac = static_cast<float>(voice.pitch_counter) * (1.0f / kPitchOne);
      t.level = static_cast<uint16_t>(voice.env_level);
      t.vol_l = static_cast<int16_t>(vol_l);
      t.vol_r = static_cast<int16_t>(vol_r);
      t.valid = 1;
    }
    envelope_step(voice, v);
    pitch_step(voice, v);
    sum_l[f] += (vol_l * sample) >> 14;
    sum_r[f] += (vol_r * sample) >> 14;
  }
  s_spu.voices[v] = voice;
}
