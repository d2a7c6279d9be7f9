// Build-time movie encoder for the MDEC: generated pictures to run-length
// coded macroblocks, and the demo's movie file that carries them.
//
// Movie file (little-endian words):
//   header  kMagic, frames, width, height, quantiser scale,
//           32 words: luminance then chrominance quantisation tables
//           (64 bytes each, by zigzag position),
//           32 words: the IDCT scale table (64 halfwords, row-major)
//   frames  per frame: its word count n (a multiple of 32), then n words of
//           decoder input (halfwords, low one first), padded with 0xFE00.
// Macroblocks go column by column (top to bottom, then the next column to
// the right), so each column decodes to one 16-pixel-wide strip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace movie_encode {

inline constexpr uint32_t kMagic = 0x564F4D56;  // "VMOV"
inline constexpr int kHeaderWords = 5 + 32 + 32;
inline constexpr int kWidth = 64;
inline constexpr int kHeight = 48;
inline constexpr int kFrames = 4;
inline constexpr int kQuantScale = 2;

// Quantisation table by zigzag position (the same for both tables).
extern const uint8_t kQuant[64];
// The IDCT matrix as the decoder takes it: entry 8u + x is
// round(32768 * c(u) * cos((2x + 1) u pi / 16)), c(0) = 1 / sqrt(2), else 1.
extern const int16_t kScaleTable[64];
// Block index (row-major) of each zigzag position, as the decoder reads it.
extern const uint8_t kZigzag[64];

// Frame `index` of the demo's movie: kWidth x kHeight RGB bytes, a gradient
// with a moving square and a moving disc. Deterministic.
std::vector<uint8_t> source_frame(int index);

// One frame (RGB bytes, width and height multiples of 16) to decoder input
// halfwords: per macroblock Cr, Cb, Y1..Y4, each block a DC halfword
// (scale << 10 | value), AC run/value halfwords and 0xFE00, which a block
// whose last coefficient is at position 63 leaves out.
std::vector<uint16_t> encode_frame(const uint8_t* rgb, int width, int height, int quant_scale);

// The whole movie file of the kFrames source frames.
std::vector<uint8_t> movie_file();

}  // namespace movie_encode
