// State shared by the SPU's units (spu.cpp ports and mix, spu_voice.cpp
// decoding and envelopes, spu_snapshot.cpp). Not for other units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "devices/spu.h"

constexpr uint32_t kSpuBase = 0x1F801C00;
constexpr uint32_t kSpuLast = 0x1F801DFF;
constexpr int kSpuRegCount = 256;
constexpr uint32_t kSpuAddrMask = 0x7FFFF;
constexpr uint32_t kSpuRepeatMask = 0x7FFF8;  // register value x 8, kept in sound RAM

// Voice register offsets inside the voice's 16-byte block.
constexpr int kVoiceVolL = 0x0;
constexpr int kVoiceVolR = 0x2;
constexpr int kVoicePitch = 0x4;
constexpr int kVoiceStart = 0x6;
constexpr int kVoiceAdsrLo = 0x8;
constexpr int kVoiceAdsrHi = 0xA;
constexpr int kVoiceEnvLevel = 0xC;
constexpr int kVoiceRepeat = 0xE;
constexpr uint32_t kVoiceAreaEnd = 0x1F801D7F;

// Global register addresses.
constexpr uint32_t kRegMainVolL = 0x1F801D80;
constexpr uint32_t kRegMainVolR = 0x1F801D82;
constexpr uint32_t kRegKonLo = 0x1F801D88;
constexpr uint32_t kRegKonHi = 0x1F801D8A;
constexpr uint32_t kRegKoffLo = 0x1F801D8C;
constexpr uint32_t kRegKoffHi = 0x1F801D8E;
constexpr uint32_t kRegPmon = 0x1F801D90;
constexpr uint32_t kRegNon = 0x1F801D94;
constexpr uint32_t kRegEon = 0x1F801D98;
constexpr uint32_t kRegEndxLo = 0x1F801D9C;
constexpr uint32_t kRegEndxHi = 0x1F801D9E;
constexpr uint32_t kRegTransferAddr = 0x1F801DA6;
constexpr uint32_t kRegData = 0x1F801DA8;
constexpr uint32_t kRegControl = 0x1F801DAA;
constexpr uint32_t kRegStatus = 0x1F801DAE;
constexpr uint32_t kRegCdVolL = 0x1F801DB0;
constexpr uint32_t kRegCdVolR = 0x1F801DB2;

constexpr uint16_t kControlEnable = 0x8000;
constexpr uint16_t kControlCdAudio = 0x0001;
constexpr uint16_t kStatusValue = 0x0400;

// ADPCM block: byte 0 shift and filter, byte 1 flags, 14 data bytes.
constexpr int kBlockBytes = 16;
constexpr int kBlockSamples = 28;
constexpr uint8_t kFlagEnd = 0x01;
constexpr uint8_t kFlagRepeat = 0x02;
constexpr uint8_t kFlagLoopStart = 0x04;

constexpr int kPitchOne = 0x1000;  // one source sample per output frame
constexpr int kEnvMax = 0x7FFF;

enum EnvPhase : uint8_t { kEnvAttack = 0, kEnvDecay = 1, kEnvSustain = 2, kEnvRelease = 3 };

// A voice's playback state. The snapshot saves it byte for byte in this
// layout (92 bytes, little-endian), so the field order and padding matter.
struct SpuVoice {
  int32_t active;        // 1 from key-on until the release reaches level 0
  int32_t current_addr;  // byte address of the next ADPCM block
  int32_t repeat_addr;   // where a block with the end flag continues
  int16_t decoded[kBlockSamples];
  int32_t sample_index;   // 0..28; 28 = a new block is needed
  int32_t pitch_counter;  // 12 fractional bits
  int16_t s1;             // newest decoded sample
  int16_t s2;             // the one before
  uint8_t flags;          // flags byte of the current block
  uint8_t zero_a;
  int16_t env_level;  // 0..0x7FFF
  int32_t env_counter;
  uint8_t env_phase;
  uint8_t zero_b[3];
};
static_assert(sizeof(SpuVoice) == 92);
static_assert(offsetof(SpuVoice, sample_index) == 68 && offsetof(SpuVoice, s1) == 76);
static_assert(offsetof(SpuVoice, flags) == 80 && offsetof(SpuVoice, env_level) == 82);
static_assert(offsetof(SpuVoice, env_counter) == 84 && offsetof(SpuVoice, env_phase) == 88);

struct SpuState {
  uint16_t regs[kSpuRegCount];
  SpuVoice voices[kSpuVoiceCount];
  uint32_t transfer_addr;
  uint32_t kon_latch;
  uint32_t koff_latch;
  uint32_t endx_latch;
  uint32_t key_on_count;
  // internal
  uint64_t render_frames;
  uint64_t nonzero_frames;
  int32_t last_peak;
  int32_t peak;
};

static_assert(std::is_trivially_copyable_v<SpuState>);

extern SpuState s_spu;
extern uint8_t s_spu_ram[kSpuRamBytes];

inline uint16_t spu_reg(uint32_t address) { return s_spu.regs[(address - kSpuBase) >> 1]; }
inline uint16_t spu_voice_reg(int v, int offset) { return s_spu.regs[(v * 16 + offset) >> 1]; }

// Effective value of a voice or main volume register: sweep mode (bit 15) is
// not performed and plays at its top (bit 14) or its raw level.
inline int32_t spu_volume(uint16_t reg) {
  if (reg & 0x8000) return (reg & 0x4000) ? 0x3FFF : (reg & 0x3FFF);
  const int32_t v = reg & 0x7FFF;
  return (v & 0x4000) ? v - 0x8000 : v;
}

// ---- Voices (spu_voice.cpp)
void spu_voice_key_on(int v);
void spu_voice_key_off(int v);
// Decodes one ADPCM block into 28 samples, carrying the two previous samples.
void spu_adpcm_decode(const uint8_t* block, int16_t* out, int16_t& s1, int16_t& s2);
// Loads the voice's next block when its index has run past the last sample.
void spu_voice_fetch(SpuVoice& voice, int v);
// Adds n output frames of a playing voice to the sums (each product of volume
// and enveloped sample shifted on its own), stepping its envelope and pitch;
// fills the voice's entry of the first tap_count tap frames. A voice that
// stops leaves the rest of the frames alone.
void spu_voice_mix(int v, int n, int32_t vol_l, int32_t vol_r, int32_t* sum_l, int32_t* sum_r,
                   SpuShadowTapFrame* tap, int tap_count);
// Appends a voice event.
void spu_event_record(uint8_t kind, int v, uint32_t address);
