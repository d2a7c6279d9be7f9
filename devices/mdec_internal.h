// Shared state of the MDEC unit (mdec.cpp: ports, commands, output and
// trace; mdec_decode.cpp: run-length decoding, IDCT and colour conversion).
#pragma once

#include <cstdint>
#include <type_traits>

#include "devices/mdec.h"

namespace mdec_detail {

inline constexpr uint32_t kBlockSize = 64;
inline constexpr uint32_t kEndOfBlock = 0xFE00;  // also padding before a DC code
inline constexpr int kCoefMin = -16384;
inline constexpr int kCoefMax = 16383;

enum Depth : uint8_t { kDepth4 = 0, kDepth8 = 1, kDepth24 = 2, kDepth15 = 3 };

enum StopReason : uint32_t { kStopInputUsed = 1, kStopInsideMacroblock = 2 };  // 2 + blocks decoded of it

// Zigzag position -> index in the 8 x 8 block (row-major): the JPEG order
// transposed, so the block comes out transposed and the IDCT undoes it.
inline constexpr uint8_t kZigzag[kBlockSize] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};
static_assert(sizeof kZigzag == kBlockSize);

struct MdecState {
  uint32_t command;
  uint32_t expected;  // parameter halfwords the command needs
  uint32_t received;
  uint16_t* input;
  uint32_t input_capacity;  // halfwords
  uint8_t* output;
  uint32_t output_size, output_pos, output_capacity;  // bytes
  uint8_t quant_y[kBlockSize];  // by zigzag position
  uint8_t quant_c[kBlockSize];
  int16_t scale[kBlockSize];  // the IDCT matrix as sent, transposed, each entry / 8
  uint8_t bit15;
  uint8_t is_signed;
  uint8_t depth;
  uint8_t current_block;
  uint8_t busy;
  uint8_t input_full;
  uint8_t dma_in_enable, dma_out_enable;
  uint32_t last_status;
  uint32_t macroblocks, blocks;  // of the last decode
  uint32_t stop_reason;
  uint32_t input_pos, input_end;  // halfwords of the last decode
  uint32_t dma_in_words;
  uint32_t dma_out_words;  // output reads since the last decode
  uint32_t read_underflows;
  // internal
  int16_t idct_rows[kBlockSize];  // the same matrix as sent (row-major): the form the IDCT reads
};
static_assert(std::is_trivially_copyable_v<MdecState>);

extern MdecState s_mdec;
extern int32_t g_mdec_decode_count;
extern int64_t mdec_last_color_decode_frame;

// ---- mdec.cpp

void record_event(uint32_t kind, uint32_t value);
// Appends bytes to the output buffer, growing it; bytes that find no room
// when growing fails are dropped.
void output_append(const uint8_t* bytes, uint32_t n);

// ---- mdec_decode.cpp

// Decodes one block's codes from in[*pos..end) (called only while input
// remains) into coef (block order, zeroed first) and advances *pos. Returns
// a mask with bit u set when row u of the block holds a non-zero coefficient.
uint32_t decode_rle_block(const uint16_t* in, uint32_t end, uint32_t* pos, const uint8_t q[kBlockSize],
                          int16_t coef[kBlockSize]);
// The two-pass integer IDCT over the matrix rows (each entry already / 8);
// rows absent from row_mask are taken as zero.
void idct_block(const int16_t coef[kBlockSize], uint32_t row_mask, const int16_t rows[kBlockSize],
                int8_t out[kBlockSize]);
// One pixel: Y, Cr and Cb as the IDCT gives them (-128..127) to R, G, B in 0..255.
void ycbcr_to_rgb(int y, int cr, int cb, uint8_t rgb[3]);
// A 0..255 pixel packed to 15 bits, with the signed form and bit 15.
uint16_t pack_rgb15(const uint8_t rgb[3], bool is_signed, bool bit15);
// Runs the decode command on the collected parameters.
void execute_decode();

}  // namespace mdec_detail
