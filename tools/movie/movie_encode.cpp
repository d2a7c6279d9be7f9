#include "tools/movie/movie_encode.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace movie_encode {

namespace {

// The usual intra matrix, row-major; kQuant is it read along the zigzag.
constexpr uint8_t kIntraMatrix[64] = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

constexpr uint16_t kEndOfBlock = 0xFE00;

double dct_basis(int u, int x) {
  const double c = u == 0 ? std::numbers::sqrt2 / 4 : 0.5;
  return c * std::cos((2 * x + 1) * u * std::numbers::pi / 16);
}

uint16_t ten_bits(int v) { return static_cast<uint16_t>(v & 0x3FF); }

// One 8 x 8 block of level-shifted samples (row-major) to halfwords. The
// decoder's coefficient at zigzag position k lands at block index
// kZigzag[k] = 8a + b and is read back as the transform entry F[b][a]
// (vertical frequency b, horizontal a).
void encode_block(const double* px, const uint8_t* quant, int quant_scale, std::vector<uint16_t>& out) {
  double f[8][8];
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) s += dct_basis(u, y) * dct_basis(v, x) * px[y * 8 + x];
      f[u][v] = s;
    }
  }
  auto at = [&](int k) { return f[kZigzag[k] & 7][kZigzag[k] >> 3]; };
  const int dc = std::clamp(static_cast<int>(std::lround(at(0) / quant[0])), -512, 511);
  out.push_back(static_cast<uint16_t>(quant_scale << 10) | ten_bits(dc));
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    // Decoded as (v * q * scale) >> 3 (a floor), so aim half a step up.
    const double step = quant[k] * quant_scale / 8.0;
    const int v = std::clamp(static_cast<int>(std::lround(at(k) / step)), -512, 511);
    if (v == 0) {
      ++run;
      continue;
    }
    out.push_back(static_cast<uint16_t>(run << 10) | ten_bits(v));
    run = 0;
  }
  // A block whose last coefficient sits at position 63 is full: the decoder
  // stops there by itself, and a console stream may leave the end code out.
  if (run != 0) out.push_back(kEndOfBlock);
}

void put_word(std::vector<uint8_t>& out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

}  // namespace

const uint8_t kZigzag[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                             33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                             28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                             23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

const uint8_t kQuant[64] = {
#define Q(k) kIntraMatrix[(kZigzag[k] & 7) * 8 + (kZigzag[k] >> 3)]
    Q(0),  Q(1),  Q(2),  Q(3),  Q(4),  Q(5),  Q(6),  Q(7),  Q(8),  Q(9),  Q(10), Q(11), Q(12),
    Q(13), Q(14), Q(15), Q(16), Q(17), Q(18), Q(19), Q(20), Q(21), Q(22), Q(23), Q(24), Q(25),
    Q(26), Q(27), Q(28), Q(29), Q(30), Q(31), Q(32), Q(33), Q(34), Q(35), Q(36), Q(37), Q(38),
    Q(39), Q(40), Q(41), Q(42), Q(43), Q(44), Q(45), Q(46), Q(47), Q(48), Q(49), Q(50), Q(51),
    Q(52), Q(53), Q(54), Q(55), Q(56), Q(57), Q(58), Q(59), Q(60), Q(61), Q(62), Q(63)
#undef Q
};

const int16_t kScaleTable[64] = {
    23170, 23170,  23170,  23170,  23170,  23170,  23170,  23170,  32138, 27246, 18205,
    6393,  -6393,  -18205, -27246, -32138, 30274, 12540,  -12540, -30274, -30274, -12540,
    12540, 30274,  27246,  -6393,  -32138, -18205, 18205,  32138,  6393,   -27246, 23170,
    -23170, -23170, 23170, 23170,  -23170, -23170, 23170,  18205,  -32138, 6393,   27246,
    -27246, -6393, 32138,  -18205, 12540,  -30274, 30274,  -12540, -12540, 30274,  -30274,
    12540, 6393,   -18205, 27246,  -32138, 32138,  -27246, 18205,  -6393};

std::vector<uint8_t> source_frame(int index) {
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  // Shapes on the 2 x 2 grid of the chroma samples, so that their colour
  // edges survive the halved chroma resolution and the frames measure the
  // transform's loss.
  const int sq_x = 4 + index * 10;
  const int sq_y = 6 + index * 6;
  const int disc_x = 48 - index * 8;
  const int disc_y = 30 - index * 4;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int r = x * 255 / (kWidth - 1);
      int g = y * 255 / (kHeight - 1);
      int b = 96 + index * 24;
      if (x >= sq_x && x < sq_x + 14 && y >= sq_y && y < sq_y + 14) {
        r = 240;
        g = 224;
        b = 32;
      }
      const int dx = (x & ~1) - disc_x;
      const int dy = (y & ~1) - disc_y;
      if (dx * dx + dy * dy <= 81) {
        r = 24;
        g = 40;
        b = 220;
      }
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      p[0] = static_cast<uint8_t>(r);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(b);
    }
  }
  return rgb;
}

std::vector<uint16_t> encode_frame(const uint8_t* rgb, int width, int height, int quant_scale) {
  std::vector<uint16_t> out;
  for (int mx = 0; mx < width; mx += 16) {
    for (int my = 0; my < height; my += 16) {
      double luma[16][16];
      double cr[64] = {};
      double cb[64] = {};
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          const uint8_t* p = rgb + (static_cast<size_t>(my + y) * width + mx + x) * 3;
          const double r = p[0], g = p[1], b = p[2];
          luma[y][x] = 0.299 * r + 0.587 * g + 0.114 * b - 128;
          cb[(y / 2) * 8 + x / 2] += (-0.168736 * r - 0.331264 * g + 0.5 * b) / 4;
          cr[(y / 2) * 8 + x / 2] += (0.5 * r - 0.418688 * g - 0.081312 * b) / 4;
        }
      }
      encode_block(cr, kQuant, quant_scale, out);
      encode_block(cb, kQuant, quant_scale, out);
      for (int q = 0; q < 4; ++q) {
        double block[64];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) block[y * 8 + x] = luma[(q / 2) * 8 + y][(q % 2) * 8 + x];
        encode_block(block, kQuant, quant_scale, out);
      }
    }
  }
  return out;
}

std::vector<uint8_t> movie_file() {
  std::vector<uint8_t> out;
  for (uint32_t w : {kMagic, uint32_t{kFrames}, uint32_t{kWidth}, uint32_t{kHeight}, uint32_t{kQuantScale}})
    put_word(out, w);
  for (int table = 0; table < 2; ++table)
    for (int i = 0; i < 64; i += 4)
      put_word(out, kQuant[i] | kQuant[i + 1] << 8 | kQuant[i + 2] << 16 | static_cast<uint32_t>(kQuant[i + 3]) << 24);
  for (int i = 0; i < 64; i += 2)
    put_word(out, static_cast<uint16_t>(kScaleTable[i]) | static_cast<uint32_t>(static_cast<uint16_t>(kScaleTable[i + 1])) << 16);
  for (int f = 0; f < kFrames; ++f) {
    std::vector<uint16_t> half = encode_frame(source_frame(f).data(), kWidth, kHeight, kQuantScale);
    // Whole 32-word slices for DMA channel 0; the padding ends in a
    // macroblock the decoder drops, so it adds no pixels.
    while (half.size() % 64 != 0) half.push_back(kEndOfBlock);
    put_word(out, static_cast<uint32_t>(half.size() / 2));
    for (size_t i = 0; i < half.size(); i += 2) put_word(out, half[i] | static_cast<uint32_t>(half[i + 1]) << 16);
  }
  return out;
}

}  // namespace movie_encode
