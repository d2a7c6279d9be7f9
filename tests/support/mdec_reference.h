// A plain, scalar MDEC colour decoder written straight from the decoder's
// rules (run-length blocks, dequantisation, the integer IDCT, YCbCr to RGB),
// for tests that check a decode made elsewhere. Header-only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtest {

struct MdecTables {
  std::array<uint8_t, 64> luma{};    // by zigzag position
  std::array<uint8_t, 64> chroma{};  // by zigzag position
  std::array<int16_t, 64> scale{};   // as sent, row-major
};

// One macroblock's 16 x 16 pixels, row by row, R G B bytes.
using MdecMacroblock = std::array<uint8_t, 16 * 16 * 3>;

namespace mdec_reference_detail {

inline constexpr uint8_t kZigzag[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                        33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                        28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                        23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

inline int signed_bits(int value, int bits) {
  const int m = 1 << bits;
  value &= m - 1;
  return value >= m / 2 ? value - m : value;
}

inline int toward_zero_8(int coef, int v) { return v > 0 ? coef - 8 : v < 0 ? coef + 8 : coef; }

// Decodes one block at `pos` into out (row-major pixels, -128..127); false
// when no input is left for it.
inline bool block(const std::vector<uint16_t>& in, size_t& pos, const std::array<uint8_t, 64>& q,
                  const std::array<int16_t, 64>& scale, int* out) {
  while (pos + 1 < in.size() && in[pos] == 0xFE00) ++pos;
  if (pos >= in.size()) return false;
  int coef[64] = {};
  const uint16_t dc = in[pos++];
  const int qs = dc >> 10;
  int v = signed_bits(dc, 10);
  coef[0] = q[0] == 0 ? v * 32 : toward_zero_8(v * q[0] * 16, v);
  int k = 0;
  while (pos < in.size() && k < 63) {
    const uint16_t h = in[pos++];
    if (h == 0xFE00) break;
    k += (h >> 10) + 1;
    if (k > 63) break;
    v = signed_bits(h, 10);
    const int f = q[static_cast<size_t>(k)] * qs;
    coef[kZigzag[k]] = f == 0 ? v * 32 : toward_zero_8(((v * f) >> 3) * 16, v);
  }
  for (int& c : coef) c = std::clamp(c, -16384, 16383);
  int s[64];
  for (int i = 0; i < 64; ++i) s[i] = scale[static_cast<size_t>(i)] >> 3;
  int t[8][8];
  for (int y = 0; y < 8; ++y) {
    for (int u = 0; u < 8; ++u) {
      int sum = 0;
      for (int w = 0; w < 8; ++w) sum += coef[u * 8 + w] * s[w * 8 + y];
      t[y][u] = static_cast<int16_t>((sum + 0x4000) >> 15);
    }
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      int sum = 0;
      for (int u = 0; u < 8; ++u) sum += t[y][u] * s[u * 8 + x];
      out[y * 8 + x] = std::clamp(signed_bits((sum + 0x4000) >> 15, 9), -128, 127);
    }
  }
  return true;
}

inline uint8_t channel(int y, int c) { return static_cast<uint8_t>(std::clamp(signed_bits(y + c, 9), -128, 127) + 128); }

}  // namespace mdec_reference_detail

// The complete macroblocks of a colour decode of `in`, in input order.
inline std::vector<MdecMacroblock> mdec_reference_decode(const std::vector<uint16_t>& in, const MdecTables& t) {
  using namespace mdec_reference_detail;
  std::vector<MdecMacroblock> out;
  size_t pos = 0;
  for (;;) {
    int blk[6][64];
    bool whole = true;
    for (int b = 0; b < 6 && whole; ++b) whole = block(in, pos, b < 2 ? t.chroma : t.luma, t.scale, blk[b]);
    if (!whole) break;
    MdecMacroblock& mb = out.emplace_back();
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const int lum = blk[2 + (y / 8) * 2 + x / 8][(y % 8) * 8 + x % 8];
        const int cr = blk[0][(y / 2) * 8 + x / 2];
        const int cb = blk[1][(y / 2) * 8 + x / 2];
        uint8_t* p = &mb[static_cast<size_t>(y * 16 + x) * 3];
        p[0] = channel(lum, (cr * 359 + 128) >> 8);
        p[1] = channel(lum, (((cb * -88) & ~31) + ((cr * -183) & ~7) + 128) >> 8);
        p[2] = channel(lum, (cb * 454 + 128) >> 8);
      }
    }
  }
  return out;
}

// The 15-bit pixel of 8-bit channels (no signed form, bit 15 clear).
inline uint16_t mdec_reference_15bit(const uint8_t* rgb) {
  auto five = [](uint8_t c) { return static_cast<uint16_t>(c > 251 ? 31 : (c + 4) >> 3); };
  return static_cast<uint16_t>(five(rgb[2]) << 10 | five(rgb[1]) << 5 | five(rgb[0]));
}

// The demo's movie file (tools/movie), read and decoded frame by frame with
// the decoder above: each frame as width x height R G B bytes, the
// macroblocks placed column by column. Empty when the file is malformed.
inline std::vector<std::vector<uint8_t>> decode_movie_file(const std::vector<uint8_t>& file, int width,
                                                          int height) {
  auto word = [&](size_t i) {
    return static_cast<uint32_t>(file[4 * i] | file[4 * i + 1] << 8 | file[4 * i + 2] << 16) |
           static_cast<uint32_t>(file[4 * i + 3]) << 24;
  };
  const size_t words = file.size() / 4;
  constexpr size_t kHeader = 5 + 32 + 32;
  if (words < kHeader || word(0) != 0x564F4D56 || word(2) != static_cast<uint32_t>(width) ||
      word(3) != static_cast<uint32_t>(height))
    return {};
  MdecTables t;
  for (size_t i = 0; i < 64; ++i) {
    t.luma[i] = static_cast<uint8_t>(word(5 + i / 4) >> (8 * (i % 4)));
    t.chroma[i] = static_cast<uint8_t>(word(5 + 16 + i / 4) >> (8 * (i % 4)));
    t.scale[i] = static_cast<int16_t>(word(5 + 32 + i / 2) >> (16 * (i % 2)));
  }
  std::vector<std::vector<uint8_t>> frames;
  size_t at = kHeader;
  for (uint32_t f = 0; f < word(1); ++f) {
    if (at >= words || word(at) > words - at - 1) return {};
    const uint32_t n = word(at++);
    std::vector<uint16_t> in;
    for (uint32_t i = 0; i < n; ++i) {
      in.push_back(static_cast<uint16_t>(word(at + i)));
      in.push_back(static_cast<uint16_t>(word(at + i) >> 16));
    }
    at += n;
    const std::vector<MdecMacroblock> mbs = mdec_reference_decode(in, t);
    if (mbs.size() != static_cast<size_t>(width / 16 * (height / 16))) return {};
    std::vector<uint8_t>& rgb = frames.emplace_back(static_cast<size_t>(width) * height * 3);
    for (size_t m = 0; m < mbs.size(); ++m) {
      const int mx = static_cast<int>(m) / (height / 16) * 16;
      const int my = static_cast<int>(m) % (height / 16) * 16;
      for (int y = 0; y < 16; ++y)
        std::copy_n(&mbs[m][static_cast<size_t>(y) * 48], 48,
                    &rgb[(static_cast<size_t>(my + y) * width + mx) * 3]);
    }
  }
  return frames;
}

// Peak signal-to-noise ratio in dB of `got` against `want` (bytes, 255 peak).
inline double psnr_db(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  double err = 0;
  for (size_t i = 0; i < want.size(); ++i) err += (double(want[i]) - got[i]) * (double(want[i]) - got[i]);
  if (err == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(want.size()) / err);
}

}  // namespace vtest
