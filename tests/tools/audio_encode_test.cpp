// The sound encoders, checked by decoding their output with the runtime's own
// decoders (the SPU's ADPCM blocks, the drive's XA sectors).
#include "tools/audio/audio_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "devices/spu_internal.h"

namespace {

using namespace audio_encode;

// Builds n frames of interleaved samples, so the result holds n * channels values. Channel 0 gets
// freq and any other channel freq_r, whose default of 0 makes it silent. amp has to stay within
// 32767 for the cast to keep the value.
std::vector<int16_t> tone(double freq, double rate, double amp, size_t n, int channels = 1, double freq_r = 0) {
  std::vector<int16_t> v(n * channels);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double f = c == 0 ? freq : freq_r;
      v[i * channels + c] = static_cast<int16_t>(std::lround(amp * std::sin(2 * std::numbers::pi * f * i / rate)));
    }
  }
  return v;
}

// Signal-to-noise ratio in dB of `got` against `want` over their first n values.
double snr_db(const std::vector<int16_t>& want, const int16_t* got, size_t n, size_t stride = 1, size_t offset = 0) {
  // stride and offset pick one channel out of interleaved data: 2 and 1 read indices 1, 3, 5 and
  // so on. Both buffers must reach that far, as nothing here checks their length.
  double sig = 0.0;
  double err = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double w = want[i * stride + offset];
    const double d = got[i * stride + offset] - w;
    sig += w * w;
    err += d * d;
  }
  // The floor of 1.0 keeps an exact match, where err is 0, from dividing by zero.
  return 10.0 * std::log10(sig / std::max(err, 1.0));
}

std::vector<int16_t> spu_decode(const std::vector<uint8_t>& blocks) {
  std::vector<int16_t> out(blocks.size() / kSpuBlockBytes * audio_encode::kBlockSamples);
  // ADPCM predicts from the two samples before, so this pair lives outside the loop and is handed
  // from block to block; resetting it per block would spoil the prediction at each block's start.
  int16_t s1 = 0;
  int16_t s2 = 0;
  for (size_t b = 0; b < blocks.size() / kSpuBlockBytes; ++b) {
    spu_adpcm_decode(&blocks[b * kSpuBlockBytes], &out[b * audio_encode::kBlockSamples], s1, s2);
  }
  return out;
}

TEST(SpuAdpcmEncode, RoundTripsThroughTheSpuDecoder) {
  struct Case {
    const char* name;
    std::vector<int16_t> in;
    double min_snr;
  };
  // A fixed seed gives the same burst on each run, so the measured ratio does not wander around
  // its limit.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12000, 12000);
  std::vector<int16_t> burst(2800);
  for (auto& s : burst) s = static_cast<int16_t>(noise(rng));
  const Case cases[] = {{"sine 440 Hz", tone(440, 44100, 20000, 2800), 35.0},
                        {"sine 5 kHz", tone(5000, 44100, 30000, 2800), 20.0},
                        {"noise", burst, 12.0}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> blocks = spu_adpcm_encode(c.in.data(), c.in.size(), -1);
    // Has to stop the test on a mismatch: with fewer than 100 blocks of 28 samples, snr_db would
    // read past the end of out.
    ASSERT_EQ(blocks.size(), 100u * 16) << c.name;
    const std::vector<int16_t> out = spu_decode(blocks);
    EXPECT_GT(snr_db(c.in, out.data(), c.in.size()), c.min_snr) << c.name;
  }
}

TEST(SpuAdpcmEncode, LoopFlags) {
  // 143 samples fill five blocks and put 3 in a sixth, which the encoder must still write out
  // whole.
  const std::vector<int16_t> in = tone(440, 44100, 8000, 28 * 5 + 3);
  const std::vector<uint8_t> once = spu_adpcm_encode(in.data(), in.size(), -1);
  ASSERT_EQ(once.size(), 6u * 16);
  for (int b = 0; b < 5; ++b) EXPECT_EQ(once[b * 16 + 1], 0) << b;
  EXPECT_EQ(once[5 * 16 + 1], audio_encode::kFlagEnd);
  // The loop start counts blocks, not samples: sample 2 would lie in block 0, whose flag byte is
  // expected to stay 0.
  const std::vector<uint8_t> looped = spu_adpcm_encode(in.data(), in.size(), 2);
  EXPECT_EQ(looped[2 * 16 + 1], audio_encode::kFlagLoopStart);
  EXPECT_EQ(looped[5 * 16 + 1], audio_encode::kFlagEnd | audio_encode::kFlagRepeat);
  EXPECT_EQ(looped[0 * 16 + 1], 0);
  // One block looping on itself carries all three bits.
  const std::vector<uint8_t> single = spu_adpcm_encode(in.data(), 10, 0);
  ASSERT_EQ(single.size(), 16u);
  EXPECT_EQ(single[1], audio_encode::kFlagLoopStart | audio_encode::kFlagEnd | audio_encode::kFlagRepeat);
  // Empty input still yields one block.
  EXPECT_EQ(spu_adpcm_encode(nullptr, 0, -1).size(), 16u);
  // Every shift nibble stays within 0..12 and every filter within 0..4.
  for (size_t b = 0; b < looped.size(); b += 16) {
    EXPECT_LE(looped[b] & 15, 12);
    EXPECT_LE(looped[b] >> 4, 4);
  }
}

// Decodes an XA stream's sectors with the drive's decoder, carrying the history.
std::vector<int16_t> xa_decode_stream(const std::vector<uint8_t>& sectors, bool stereo) {
  cdrom_init(nullptr);
  std::vector<int16_t> out;
  std::vector<int16_t> frames(2 * cdrom_detail::kXaMaxDecodedFrames);
  for (size_t s = 0; s < sectors.size() / kXaSectorBytes; ++s) {
    const int n = cdrom_detail::xa_decode_sector(&sectors[s * kXaSectorBytes], stereo, frames.data());
    // n counts frames and the decoder writes pairs for mono too, hence 2 * n values either way.
    out.insert(out.end(), frames.begin(), frames.begin() + 2 * n);
  }
  return out;
}

TEST(XaEncode, StereoAndMonoRoundTripThroughTheXaDecoder) {
  // 4532 frames need three sectors of 2016, the last one partly filled; only the frames put in are
  // compared.
  const size_t stereo_frames = 2016 * 2 + 500;
  const std::vector<int16_t> st = tone(500, 37800, 15000, stereo_frames, 2, 1500);
  const std::vector<uint8_t> st_sectors = xa_encode(st.data(), stereo_frames, XaFormat::kStereo37800, 1, 0, 0);
  ASSERT_EQ(st_sectors.size(), 3u * kXaSectorBytes);
  const std::vector<int16_t> st_out = xa_decode_stream(st_sectors, true);
  // Each side is measured alone, and their tones differ (500 and 1500 Hz), so swapped channels
  // would fail.
  EXPECT_GT(snr_db(st, st_out.data(), stereo_frames, 2, 0), 30.0);
  EXPECT_GT(snr_db(st, st_out.data(), stereo_frames, 2, 1), 30.0);

  const std::vector<int16_t> mono = tone(700, 18900, 15000, 4032 + 100);
  const std::vector<uint8_t> mono_sectors = xa_encode(mono.data(), mono.size(), XaFormat::kMono18900, 1, 0, 0);
  ASSERT_EQ(mono_sectors.size(), 2u * kXaSectorBytes);
  const std::vector<int16_t> mono_out = xa_decode_stream(mono_sectors, false);
  std::vector<int16_t> left(mono.size());
  for (size_t i = 0; i < mono.size(); ++i) {
    left[i] = mono_out[2 * i];
    // Mono must come out the same on both sides; the left copy is then compared with the input.
    ASSERT_EQ(mono_out[2 * i + 1], left[i]);
  }
  EXPECT_GT(snr_db(mono, left.data(), mono.size()), 30.0);

  // Headers: mode 2, real-time audio, the coding of the format, end of file last.
  EXPECT_EQ(st_sectors[15], 2);
  EXPECT_EQ(st_sectors[18], 0x64);
  EXPECT_EQ(st_sectors[19], 0x01);
  // The last of the three sectors adds the end-of-file bit: 0x64 | 0x80 = 0xE4.
  EXPECT_EQ(st_sectors[2 * kXaSectorBytes + 18], 0xE4);
  EXPECT_EQ(mono_sectors[19], 0x04);
}

TEST(XaEncode, InterleavedChannelsPlayOnlyTheFilteredOne) {
  const std::vector<int16_t> a = tone(500, 37800, 15000, 2016 * 3, 2, 500);
  const std::vector<int16_t> b = tone(900, 37800, 15000, 2016 * 2, 2, 900);
  const std::vector<uint8_t> disc = xa_interleave(
      {xa_encode(a.data(), 2016 * 3, XaFormat::kStereo37800, 1, 0, 0),
       xa_encode(b.data(), 2016 * 2, XaFormat::kStereo37800, 1, 1, 0)},
      20);
  ASSERT_EQ(disc.size(), 6u * kXaSectorBytes);
  // Channels alternate; the short stream is padded; minutes/seconds/sectors run on.
  for (int s = 0; s < 6; ++s) EXPECT_EQ(disc[s * kXaSectorBytes + 17], s % 2) << s;
  EXPECT_EQ(disc[13], 0x02);  // LBA 20 + 150 = 00:02:20
  EXPECT_EQ(disc[14], 0x20);
  // Sector 5 is at LBA 25: 25 + 150 = 175 = 2 * 75 + 25, and BCD stores that 25 as 0x25, not 0x19.
  EXPECT_EQ(disc[5 * kXaSectorBytes + 14], 0x25);

  cdrom_init(nullptr);
  spu_init();
  // The filter needs both its mode bit and the file and channel numbers below, which match the
  // second stream, b.
  cdrom_detail::s_cd.mode_reg = cdrom_detail::kModeXaAdpcm | cdrom_detail::kModeXaFilter;
  cdrom_detail::s_cd.filter_file = 1;
  cdrom_detail::s_cd.filter_channel = 1;
  int played = 0;
  for (int s = 0; s < 6; ++s) {
    const uint8_t* sec = &disc[s * kXaSectorBytes];
    const CdromXaHeader h{sec[15], sec[16], sec[17], sec[18], sec[19]};
    played += maybe_deliver_xa_audio(sec, 20 + s, h);
  }
  // Sectors 1, 3 and 5 carry channel 1. b fills only two of them, so the padding sector counts as
  // delivered too.
  EXPECT_EQ(played, 3);
}

}  // namespace
