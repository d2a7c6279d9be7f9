// Build-time encoders for the console's sound formats: SPU ADPCM blocks for
// sound RAM and XA-ADPCM form-2 sectors for streamed CD audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio_encode {

inline constexpr int kSpuBlockBytes = 16;
inline constexpr int kBlockSamples = 28;
inline constexpr int kXaSectorBytes = 2352;

// SPU block flag bits (byte 1 of a block).
inline constexpr uint8_t kFlagEnd = 0x01;
inline constexpr uint8_t kFlagRepeat = 0x02;
inline constexpr uint8_t kFlagLoopStart = 0x04;

// Mono samples to 16-byte SPU ADPCM blocks (filters 0-4, shifts 0-12). With
// loop_block >= 0 the sound loops from that block: it is marked as the loop
// start and the last block as end + repeat; otherwise the last block is
// marked end only, so the voice stops there. A partial last block is padded
// with silence; no samples give one silent block.
std::vector<uint8_t> spu_adpcm_encode(const int16_t* samples, size_t count, int loop_block);

// Sync, header position (`lba` + the 150-sector pregap, in BCD) and mode 2:
// the first 16 bytes of a raw sector.
void write_sector_header(uint8_t* sector, int lba);

enum class XaFormat { kStereo37800, kMono18900 };

// Samples (interleaved left/right for stereo) to XA-ADPCM form-2 audio
// sectors of one channel: sync, header (mode 2, minute/second/sector from
// `first_lba`), subheader twice (file, channel, real-time audio, coding), 18
// sound groups and a zero EDC (the disc tool writes it where the sector
// lands). The last sector carries the end-of-file bit.
// Sectors are numbered consecutively from first_lba; interleave them with
// xa_interleave.
std::vector<uint8_t> xa_encode(const int16_t* samples, size_t frames, XaFormat format, uint8_t file,
                               uint8_t channel, int first_lba);
// Samples per channel one sector holds: 2016 stereo frames or 4032 mono.
size_t xa_frames_per_sector(XaFormat format);

// Round-robin interleave of several channels' sector streams (each as made
// by xa_encode): sector k of the result is sector k / n of stream k mod n;
// a stream that runs out is padded with silent sectors of its own channel.
// Headers are renumbered from first_lba.
std::vector<uint8_t> xa_interleave(const std::vector<std::vector<uint8_t>>& streams, int first_lba);

}  // namespace audio_encode
