// The sound processor: 16-bit registers at 0x1F801C00-0x1F801DFF, 512 KiB of
// sound RAM, 24 ADPCM voices with envelopes and pitch, a CD-audio input ring
// and a 44,100 Hz stereo mix rendered when the frame loop asks for it.
// Not emulated: reverb, noise, pitch modulation, volume sweeps, the SPU
// interrupt and capture buffers.
#pragma once

#include <cstdint>

constexpr int kSpuVoiceCount = 24;
constexpr uint32_t kSpuRamBytes = 0x80000;
constexpr uint32_t kSpuCdRingFrames = 352800;  // 8 seconds at 44,100 Hz
constexpr uint32_t kSpuEventSlots = 1048576;
constexpr int kSpuShadowTapFrames = 2048;
constexpr int kSpuSnapshotBytes = 2740;

// Voice event kinds.
enum : uint8_t { kSpuEventKeyOn = 1, kSpuEventKeyOff = 2, kSpuEventEndStop = 3, kSpuEventEndLoop = 4 };

struct SpuEvent {
  uint64_t seq;
  uint32_t frame;  // low 32 bits of the frame count
  uint8_t kind;
  uint8_t voice;
  uint16_t pitch;
  uint32_t address;
  uint16_t adsr_lo;
  uint16_t adsr_hi;
  uint16_t vol_l;
  uint16_t vol_r;
  uint32_t zero;
};
static_assert(sizeof(SpuEvent) == 32);

// One voice's data for the high-quality mix, per rendered frame.
struct SpuShadowVoiceTap {
  int16_t samples[4];  // decoded samples at index - 1, index, index + 1, index + 2 (clamped to the block)
  float frac;          // fractional pitch position
  uint16_t level;      // envelope level
  int16_t vol_l;
  int16_t vol_r;
  uint8_t valid;  // 1 when the voice was active in that frame
  uint8_t zero;
};
struct SpuShadowTapFrame {
  SpuShadowVoiceTap voices[kSpuVoiceCount];
  int16_t main_l;
  int16_t main_r;
  int32_t enabled;  // control bit 15
};
static_assert(sizeof(SpuShadowVoiceTap) == 20 && sizeof(SpuShadowTapFrame) == 488);

struct SpuDebugInfo {
  uint16_t control;
  uint32_t active_mask;
  int16_t main_vol_l;
  int16_t main_vol_r;
  int16_t cd_vol_l;
  int16_t cd_vol_r;
  uint32_t key_on_count;
  uint64_t render_frames;
  uint64_t nonzero_frames;
  int32_t last_peak;
  int32_t peak;
  uint32_t cd_frame_count;
  uint64_t cd_push_frames;
  uint64_t cd_overflow_frames;
  uint64_t cd_underflow_frames;
};

struct SpuVoiceState {
  int32_t active;
  uint16_t vol_l, vol_r, pitch, start_addr, adsr_lo, adsr_hi, repeat_reg;
  int32_t current_addr;
  int32_t repeat_addr;
  uint8_t block_flags;
  uint8_t sample_index;
  uint16_t pitch_counter;  // low 16 bits
  int16_t env_level;
  uint8_t env_phase;  // 0 attack, 1 decay, 2 sustain, 3 release
};

struct SpuGlobalState {
  uint16_t control, main_vol_l, main_vol_r;
  uint32_t kon_latch, koff_latch;  // 24 bits each
  uint32_t pmon, non, eon;
  uint32_t endx;  // 24 bits
  uint32_t active_mask;
};

// ---- Start-up
// Clears sound RAM, registers, voices, the event ring, counters, latches, the
// CD ring and the tap, then resets the high-quality mix.
void spu_init();

// ---- Ports
// 16-bit register value for 0x1F801C00-0x1F801DFF, 0 for any other address.
uint32_t spu_read(uint32_t address);
// Writes a 16-bit register (low 16 bits of `value`); other addresses are
// ignored. Key-on/off, the repeat address, the transfer address and the data
// port act at once.
void spu_write(uint32_t address, uint32_t value);

// ---- DMA channel 4
// One word into sound RAM at the transfer address (advancing by 4, wrapping
// at 512 KiB; bytes past the end are dropped).
void spu_dma_write(uint32_t word);
// One word out of sound RAM at the transfer address (advancing by 4, wrapping
// at 512 KiB), for SPU-to-RAM transfers.
uint32_t spu_dma_read();
int spu_dma_ready();

// ---- Mixing
// Renders n stereo frames (left, right) at 44,100 Hz into `out`.
void spu_render(int16_t* out, int n);
// The CD-audio input: XA playback pushes its 44,100 Hz stereo frames here.
void spu_cd_audio_reset();
void spu_cd_audio_push(const int16_t* frames, int n);
// The per-voice tap of the last render call, for the high-quality mix.
const SpuShadowTapFrame* spu_shadow_tap_buffer();
int spu_shadow_tap_count();

// ---- Snapshot (sound RAM travels as its own section)
uint8_t* spu_get_ram_ptr();
uint8_t* spu_get_ram();
int spu_get_ram_bytes();
int spu_snapshot_bytes();
void spu_snapshot_write(uint8_t* out);
// 1 when applied; 0 (nothing changed) for a section of another size or with
// a voice index, position or envelope out of range.
int spu_snapshot_read(const uint8_t* in, int size);
// Sound RAM's own section, byte for byte; the reader returns 1 when `length`
// is the section's, else 0 with nothing changed.
uint32_t spu_ram_snapshot_bytes();
void spu_ram_snapshot_write(uint8_t* out);
int spu_ram_snapshot_read(const uint8_t* in, uint32_t length);

// ---- Debug view
void spu_debug_info(SpuDebugInfo* out);
SpuVoiceState* spu_get_voice_state(int voice, SpuVoiceState* out);
void spu_get_global_state(SpuGlobalState* out);
int spu_ram_peek(uint32_t address, uint8_t* dst, int length);
uint64_t spu_event_total();
// Copies the newest min(n, total, ring size) events, oldest of them first.
int spu_event_get(SpuEvent* out, int n);
void spu_event_reset();
