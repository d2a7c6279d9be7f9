// Both encoders pick, per unit of 28 samples, the filter and shift whose
// decode (with the decoder's exact integer arithmetic and clamping, carrying
// the decoder's history) comes closest to the input, so what the console
// plays back is what was measured here.
#include "tools/audio/audio_encode.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace audio_encode {
namespace {

constexpr int32_t kK0[5] = {0, 60, 115, 98, 122};
constexpr int32_t kK1[5] = {0, 0, -52, -55, -60};
constexpr int kSpuFilters = 5;
constexpr int kXaFilters = 4;
constexpr int kMaxShift = 12;

constexpr int kXaGroups = 18;
constexpr int kXaGroupBytes = 128;
constexpr int kXaAudioOffset = 24;
constexpr int kPregapSectors = 150;
constexpr uint8_t kSubmodeAudioRealTime = 0x64;  // form 2, real time, audio
constexpr uint8_t kSubmodeEndOfFile = 0x80;

int32_t clamp16(int32_t v) { return std::clamp(v, -32768, 32767); }

struct Unit {
  int filter = 0;
  int shift = 0;  // the sample is nibble << (12 - shift)
  uint8_t nibbles[kBlockSamples] = {};
  int32_t s1 = 0, s2 = 0;  // history after the unit
};

// Best unit for 28 samples (taken at in[i * stride]) from history (s1, s2).
Unit encode_unit(const int16_t* in, int stride, int32_t s1, int32_t s2, int filters) {
  Unit best;
  int64_t best_err = std::numeric_limits<int64_t>::max();
  for (int f = 0; f < filters; ++f) {
    for (int shift = 0; shift <= kMaxShift; ++shift) {
      Unit u;
      u.filter = f;
      u.shift = shift;
      int32_t p1 = s1;
      int32_t p2 = s2;
      int64_t err = 0;
      for (int i = 0; i < kBlockSamples; ++i) {
        const int32_t pred = (p1 * kK0[f] + p2 * kK1[f] + 32) >> 6;
        const int32_t step = 1 << (kMaxShift - shift);
        // Round the residual to the nearest step, then keep it in -8..7.
        const int32_t r = in[i * stride] - pred;
        int32_t n = (r >= 0 ? r + step / 2 : r - step / 2) / step;
        n = std::clamp(n, -8, 7);
        const int32_t s = clamp16((n * step) + pred);
        const int64_t d = static_cast<int64_t>(s) - in[i * stride];
        err += d * d;
        u.nibbles[i] = static_cast<uint8_t>(n & 0xF);
        p2 = p1;
        p1 = s;
      }
      if (err < best_err) {
        best_err = err;
        u.s1 = p1;
        u.s2 = p2;
        best = u;
      }
    }
  }
  return best;
}

uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

}  // namespace

void write_sector_header(uint8_t* sector, int lba) {
  static constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::memcpy(sector, kSync, sizeof kSync);
  const int a = lba + kPregapSectors;
  sector[12] = bcd(a / 4500);
  sector[13] = bcd(a / 75 % 60);
  sector[14] = bcd(a % 75);
  sector[15] = 2;
}

std::vector<uint8_t> spu_adpcm_encode(const int16_t* samples, size_t count, int loop_block) {
  const size_t blocks = std::max<size_t>(1, (count + kBlockSamples - 1) / kBlockSamples);
  std::vector<uint8_t> out(blocks * kSpuBlockBytes, 0);
  int32_t s1 = 0;
  int32_t s2 = 0;
  for (size_t b = 0; b < blocks; ++b) {
    int16_t in[kBlockSamples] = {};
    for (int i = 0; i < kBlockSamples; ++i) {
      const size_t k = b * kBlockSamples + static_cast<size_t>(i);
      if (k < count) in[i] = samples[k];
    }
    const Unit u = encode_unit(in, 1, s1, s2, kSpuFilters);
    s1 = u.s1;
    s2 = u.s2;
    uint8_t* blk = out.data() + b * kSpuBlockBytes;
    blk[0] = static_cast<uint8_t>(u.filter << 4 | u.shift);
    for (int i = 0; i < kBlockSamples; i += 2) {
      blk[2 + i / 2] = static_cast<uint8_t>(u.nibbles[i] | u.nibbles[i + 1] << 4);
    }
    uint8_t flags = 0;
    if (loop_block >= 0 && b == static_cast<size_t>(loop_block)) flags |= kFlagLoopStart;
    if (b + 1 == blocks) flags |= loop_block >= 0 ? (kFlagEnd | kFlagRepeat) : kFlagEnd;
    blk[1] = flags;
  }
  return out;
}

size_t xa_frames_per_sector(XaFormat format) { return format == XaFormat::kStereo37800 ? 2016 : 4032; }

std::vector<uint8_t> xa_encode(const int16_t* samples, size_t frames, XaFormat format, uint8_t file,
                               uint8_t channel, int first_lba) {
  const bool stereo = format == XaFormat::kStereo37800;
  const int ch = stereo ? 2 : 1;
  const size_t per_sector = xa_frames_per_sector(format);
  const size_t sectors = std::max<size_t>(1, (frames + per_sector - 1) / per_sector);
  std::vector<uint8_t> out(sectors * kXaSectorBytes, 0);
  // Zero-padded copy so every unit reads whole.
  std::vector<int16_t> in(sectors * per_sector * ch, 0);
  std::copy(samples, samples + frames * ch, in.begin());
  int32_t hist[2][2] = {};
  const uint8_t coding = stereo ? 0x01 : 0x04;
  for (size_t s = 0; s < sectors; ++s) {
    uint8_t* sector = out.data() + s * kXaSectorBytes;
    write_sector_header(sector, first_lba + static_cast<int>(s));
    const uint8_t submode = static_cast<uint8_t>(kSubmodeAudioRealTime | (s + 1 == sectors ? kSubmodeEndOfFile : 0));
    const uint8_t sub[4] = {file, channel, submode, coding};
    std::memcpy(sector + 16, sub, 4);
    std::memcpy(sector + 20, sub, 4);
    const int16_t* src = in.data() + s * per_sector * ch;
    for (int g = 0; g < kXaGroups; ++g) {
      uint8_t* group = sector + kXaAudioOffset + g * kXaGroupBytes;
      for (int k = 0; k < 4; ++k) {
        // Stereo: unit 2k is left, 2k + 1 right, 28 frames each. Mono: unit
        // 2k takes 28 samples and unit 2k + 1 the next 28.
        Unit lo;
        Unit hi;
        if (stereo) {
          const int16_t* f = src + (static_cast<size_t>(g) * 112 + k * 28) * 2;
          lo = encode_unit(f, 2, hist[0][0], hist[0][1], kXaFilters);
          hi = encode_unit(f + 1, 2, hist[1][0], hist[1][1], kXaFilters);
          hist[0][0] = lo.s1;
          hist[0][1] = lo.s2;
          hist[1][0] = hi.s1;
          hist[1][1] = hi.s2;
        } else {
          const int16_t* f = src + static_cast<size_t>(g) * 224 + k * 56;
          lo = encode_unit(f, 1, hist[0][0], hist[0][1], kXaFilters);
          hi = encode_unit(f + 28, 1, lo.s1, lo.s2, kXaFilters);
          hist[0][0] = hi.s1;
          hist[0][1] = hi.s2;
        }
        // Parameters: the range (the decoder shifts the nibble left by 12 -
        // range) in the low nibble, the filter above.
        const auto param = [](const Unit& u) { return static_cast<uint8_t>(u.filter << 4 | u.shift); };
        group[4 + 2 * k] = param(lo);
        group[4 + 2 * k + 1] = param(hi);
        for (int i = 0; i < kBlockSamples; ++i) {
          group[16 + 4 * i + k] = static_cast<uint8_t>(lo.nibbles[i] | hi.nibbles[i] << 4);
        }
      }
      // The first four parameter bytes repeat the eight, as the format has them.
      std::memcpy(group, group + 4, 4);
      std::memcpy(group + 12, group + 8, 4);
    }
  }
  return out;
}

std::vector<uint8_t> xa_interleave(const std::vector<std::vector<uint8_t>>& streams, int first_lba) {
  size_t longest = 0;
  for (const auto& s : streams) longest = std::max(longest, s.size() / kXaSectorBytes);
  std::vector<uint8_t> out;
  out.reserve(longest * streams.size() * kXaSectorBytes);
  int lba = first_lba;
  for (size_t k = 0; k < longest; ++k) {
    for (size_t c = 0; c < streams.size(); ++c) {
      const std::vector<uint8_t>& s = streams[c];
      uint8_t sector[kXaSectorBytes] = {};
      if (k < s.size() / kXaSectorBytes) {
        std::memcpy(sector, s.data() + k * kXaSectorBytes, kXaSectorBytes);
      } else if (!s.empty()) {
        // Silence of the same channel: zero parameters mean filter 0, which
        // decodes zero data to 0 whatever the history.
        std::memcpy(sector + 16, s.data() + 16, 8);
      }
      write_sector_header(sector, lba++);
      out.insert(out.end(), sector, sector + kXaSectorBytes);
    }
  }
  return out;
}

}  // namespace audio_encode
