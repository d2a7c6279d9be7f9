// MDEC decoding: run-length codes to coefficients, the integer IDCT, and
// YCbCr to RGB.
//
// A block is one DC code (10-bit value, 6-bit quantiser scale) followed by AC
// codes (6-bit run of zeros, 10-bit value) up to the end-of-block code
// 0xFE00 or until the last position, 63, is filled. Coefficients are dequantised with the block's table and scale,
// placed through the zigzag table and clamped to 15 bits. The IDCT is two
// matrix products with the scale matrix the guest sent (each entry / 8), with
// rounding after each pass; the second pass keeps nine bits of the result, so
// a sum out of range wraps before it is clamped, as the console's does.
//
// A colour macroblock is Cr, Cb, Y1..Y4: 16 x 16 pixels, each 2 x 2 group
// sharing one Cr and Cb entry. The colour sums also wrap at nine bits before
// the clamp, which makes a very saturated pixel come out dark.
#include <algorithm>
#include <array>
#include <cstring>

#include "debug/debug_server.h"
#include "devices/mdec_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mdec_detail {

namespace {

constexpr uint32_t kMaxAc = 63;
constexpr uint32_t kMacroblockBlocks = 6;
constexpr uint32_t kMacroblockSide = 16;
constexpr uint32_t kMacroblockPixels = kMacroblockSide * kMacroblockSide;

int sign_extend10(uint32_t h) { return static_cast<int>((h & 0x3FF) ^ 0x200) - 0x200; }

int16_t clamp_coef(int v) { return static_cast<int16_t>(std::clamp(v, kCoefMin, kCoefMax)); }

// The console rounds a non-zero dequantised value 8 toward zero. Without
// branches: movie values change sign at random.
int nudge_toward_zero(int coef, int v) { return coef - 8 * ((v > 0) - (v < 0)); }

// A colour sum (Y plus a chroma term, -512..511 is more than enough) wrapped
// at nine bits, clamped to -128..127 and raised to 0..255.
constexpr int kSumBias = 512;
constexpr std::array<uint8_t, 1024> kChannel = [] {
  std::array<uint8_t, 1024> t{};
  for (int s = -kSumBias; s < kSumBias; ++s) {
    const int w = ((s & 0x1FF) ^ 0x100) - 0x100;
    t[static_cast<size_t>(s + kSumBias)] = static_cast<uint8_t>(std::clamp(w, -128, 127) + 128);
  }
  return t;
}();

// 0..255 to five bits: round to nearest, with the top values held at 31.
constexpr std::array<uint8_t, 256> kFive = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c > 251 ? 31 : (c + 4) >> 3);
  return t;
}();

struct Chroma {
  int r, g, b;
};

Chroma chroma_terms(int cr, int cb) {
  return Chroma{(cr * 359 + 128) >> 8, (((cb * -88) & ~31) + ((cr * -183) & ~7) + 128) >> 8, (cb * 454 + 128) >> 8};
}

uint8_t channel(int y, int term) { return kChannel[static_cast<size_t>(y + term + kSumBias)]; }

#if defined(__SSE2__)

// Writes one macroblock's 256 pixels, row by row, as 24-bit or 15-bit: one
// row of 16 pixels per step, eight 16-bit lanes per half row.
uint32_t convert_macroblock(const int8_t (&blk)[kMacroblockBlocks][kBlockSize], uint8_t* out) {
  alignas(16) int16_t terms[3][kBlockSize];
  for (uint32_t i = 0; i < kBlockSize; ++i) {
    const Chroma c = chroma_terms(blk[0][i], blk[1][i]);
    terms[0][i] = static_cast<int16_t>(c.r);
    terms[1][i] = static_cast<int16_t>(c.g);
    terms[2][i] = static_cast<int16_t>(c.b);
  }
  const bool wide = s_mdec.depth == kDepth24;
  const uint8_t flip24 = s_mdec.is_signed ? 0x80 : 0;
  const __m128i flip15 = _mm_set1_epi16(static_cast<int16_t>(s_mdec.is_signed ? 0x4210 : 0));
  const __m128i top15 = _mm_set1_epi16(static_cast<int16_t>(s_mdec.bit15 ? 0x8000 : 0));
  const __m128i to_unsigned = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i zero = _mm_setzero_si128();
  const __m128i four = _mm_set1_epi16(4), thirty_one = _mm_set1_epi16(31);
  for (uint32_t y = 0; y < kMacroblockSide; ++y) {
    const int8_t* left = blk[2 + (y >> 3) * 2] + (y & 7) * 8;
    const int8_t* right = blk[3 + (y >> 3) * 2] + (y & 7) * 8;
    const __m128i lum = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(left)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(right)));
    const __m128i lum_lo = _mm_srai_epi16(_mm_unpacklo_epi8(lum, lum), 8);
    const __m128i lum_hi = _mm_srai_epi16(_mm_unpackhi_epi8(lum, lum), 8);
    __m128i rgb[3];
    for (int k = 0; k < 3; ++k) {
      const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(terms[k] + (y >> 1) * 8));
      __m128i a = _mm_add_epi16(lum_lo, _mm_unpacklo_epi16(t, t));  // each chroma entry covers two columns
      __m128i b = _mm_add_epi16(lum_hi, _mm_unpackhi_epi16(t, t));
      a = _mm_srai_epi16(_mm_slli_epi16(a, 7), 7);  // nine-bit wrap
      b = _mm_srai_epi16(_mm_slli_epi16(b, 7), 7);
      rgb[k] = _mm_xor_si128(_mm_packs_epi16(a, b), to_unsigned);  // clamp to -128..127, then + 128
    }
    if (wide) {
      alignas(16) uint8_t ch[3][16];
      for (int k = 0; k < 3; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(ch[k]), rgb[k]);
      uint8_t* o = out + y * kMacroblockSide * 3;
      for (uint32_t x = 0; x < kMacroblockSide; ++x) {
        o[x * 3 + 0] = ch[0][x] ^ flip24;
        o[x * 3 + 1] = ch[1][x] ^ flip24;
        o[x * 3 + 2] = ch[2][x] ^ flip24;
      }
    } else {
      __m128i px[2];
      for (int half = 0; half < 2; ++half) {
        __m128i five[3];
        for (int k = 0; k < 3; ++k) {
          const __m128i c = half == 0 ? _mm_unpacklo_epi8(rgb[k], zero) : _mm_unpackhi_epi8(rgb[k], zero);
          five[k] = _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(c, four), 3), thirty_one);  // 252..255 -> 31
        }
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(five[2], 10), _mm_slli_epi16(five[1], 5)), five[0]);
        px[half] = _mm_or_si128(_mm_xor_si128(v, flip15), top15);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * kMacroblockSide * 2), px[0]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * kMacroblockSide * 2 + 16), px[1]);
    }
  }
  return kMacroblockPixels * (wide ? 3 : 2);
}

#else

// Writes one macroblock's 256 pixels, row by row, as 24-bit or 15-bit.
uint32_t convert_macroblock(const int8_t (&blk)[kMacroblockBlocks][kBlockSize], uint8_t* out) {
  const bool is_signed = s_mdec.is_signed != 0;
  const bool wide = s_mdec.depth == kDepth24;
  const uint16_t flip15 = is_signed ? 0x4210 : 0;
  const uint16_t top15 = s_mdec.bit15 ? 0x8000 : 0;
  const uint8_t flip24 = is_signed ? 0x80 : 0;
  for (uint32_t cy = 0; cy < 8; ++cy) {
    for (uint32_t cx = 0; cx < 8; ++cx) {
      const Chroma c = chroma_terms(blk[0][cy * 8 + cx], blk[1][cy * 8 + cx]);
      for (uint32_t dy = 0; dy < 2; ++dy) {
        const uint32_t y = cy * 2 + dy;
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const uint32_t x = cx * 2 + dx;
          const int8_t* lum = blk[2 + (y >> 3) * 2 + (x >> 3)];
          const int yv = lum[(y & 7) * 8 + (x & 7)];
          const uint8_t r = channel(yv, c.r), g = channel(yv, c.g), b = channel(yv, c.b);
          const uint32_t p = y * kMacroblockSide + x;
          if (wide) {
            out[p * 3 + 0] = r ^ flip24;
            out[p * 3 + 1] = g ^ flip24;
            out[p * 3 + 2] = b ^ flip24;
          } else {
            const uint16_t v = static_cast<uint16_t>(((kFive[b] << 10) | (kFive[g] << 5) | kFive[r]) ^ flip15) | top15;
            out[p * 2 + 0] = static_cast<uint8_t>(v);
            out[p * 2 + 1] = static_cast<uint8_t>(v >> 8);
          }
        }
      }
    }
  }
  return kMacroblockPixels * (wide ? 3 : 2);
}

#endif

}  // namespace

uint32_t decode_rle_block(const uint16_t* in, uint32_t end, uint32_t* pos_io, const uint8_t q[kBlockSize],
                          int16_t coef[kBlockSize]) {
  std::memset(coef, 0, kBlockSize * sizeof coef[0]);
  uint32_t pos = *pos_io;
  // End-of-block codes before a DC code are padding; a stream that ends on
  // one decodes it as the DC value -512.
  while (in[pos] == kEndOfBlock && pos + 1 < end) ++pos;
  uint32_t h = in[pos++];
  int v = sign_extend10(h);
  const int qs = static_cast<int>(h >> 10);
  int dc = q[0] == 0 ? v * 32 : nudge_toward_zero(v * q[0] * 16, v);
  coef[0] = clamp_coef(dc);
  uint32_t rows = coef[0] != 0 ? 1u : 0u;

  // The block is full once its position reaches 63: the console stops there
  // without reading an end code, so a stream may leave it out. One that
  // follows is read by the next block's DC step as padding.
  uint32_t position = 0;
  while (pos < end && position < kMaxAc) {
    h = in[pos++];
    if (h == kEndOfBlock) break;
    position += (h >> 10) + 1;
    if (position > kMaxAc) break;
    v = sign_extend10(h);
    const int k = q[position] * qs;
    const int scaled = nudge_toward_zero(((v * k) >> 3) * 16, v);
    const int c = k == 0 ? v * 32 : scaled;
    const uint32_t index = kZigzag[position];
    coef[index] = clamp_coef(c);
    rows |= static_cast<uint32_t>(coef[index] != 0) << (index >> 3);
  }
  *pos_io = pos;
  return rows;
}

#if defined(__SSE2__)

// Pass 2's share of matrix rows 2P and 2P + 1 (skipped when both pass-1
// columns are zero): lane P of r holds T[y][2P] and T[y][2P + 1].
template <int P>
inline void add_row_pair(__m128i r, uint32_t row_mask, const __m128i* lo, const __m128i* hi, __m128i& acc_lo,
                         __m128i& acc_hi) {
  if (!(row_mask & (3u << (2 * P)))) return;
  const __m128i c = _mm_shuffle_epi32(r, P * 0x55);
  acc_lo = _mm_add_epi32(acc_lo, _mm_madd_epi16(c, lo[P]));
  acc_hi = _mm_add_epi32(acc_hi, _mm_madd_epi16(c, hi[P]));
}

// The same two passes on eight 16-bit lanes: each multiply-add takes two
// neighbouring matrix rows at once (16 x 16 -> 32-bit products summed in
// pairs), and the pass-1 result is transposed so pass 2 reads it by rows.
void idct_block(const int16_t coef[kBlockSize], uint32_t row_mask, const int16_t rows[kBlockSize],
                int8_t out[kBlockSize]) {
  if (row_mask == 0) {
    std::memset(out, 0, kBlockSize);
    return;
  }
  __m128i lo[4], hi[4];  // rows 2p and 2p + 1 of S interleaved, columns 0-3 and 4-7
  for (int p = 0; p < 4; ++p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 16 * p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 16 * p + 8));
    lo[p] = _mm_unpacklo_epi16(a, b);
    hi[p] = _mm_unpackhi_epi16(a, b);
  }
  const __m128i round = _mm_set1_epi32(0x4000);
  __m128i t[8];  // t[u] lane y = T[y][u]
  for (uint32_t u = 0; u < 8; ++u) {
    t[u] = _mm_setzero_si128();
    if (!((row_mask >> u) & 1)) continue;
    __m128i acc_lo = round, acc_hi = round;
    for (int p = 0; p < 4; ++p) {
      int32_t pair;
      std::memcpy(&pair, coef + u * 8 + 2 * p, sizeof pair);
      if (pair == 0) continue;
      const __m128i c = _mm_set1_epi32(pair);
      acc_lo = _mm_add_epi32(acc_lo, _mm_madd_epi16(c, lo[p]));
      acc_hi = _mm_add_epi32(acc_hi, _mm_madd_epi16(c, hi[p]));
    }
    // Pass-1 sums stay within 16 bits, so the saturating pack keeps them exactly.
    t[u] = _mm_packs_epi32(_mm_srai_epi32(acc_lo, 15), _mm_srai_epi32(acc_hi, 15));
  }
  const __m128i a0 = _mm_unpacklo_epi16(t[0], t[1]), a1 = _mm_unpackhi_epi16(t[0], t[1]);
  const __m128i a2 = _mm_unpacklo_epi16(t[2], t[3]), a3 = _mm_unpackhi_epi16(t[2], t[3]);
  const __m128i a4 = _mm_unpacklo_epi16(t[4], t[5]), a5 = _mm_unpackhi_epi16(t[4], t[5]);
  const __m128i a6 = _mm_unpacklo_epi16(t[6], t[7]), a7 = _mm_unpackhi_epi16(t[6], t[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  const __m128i ty[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                         _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                         _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};  // ty[y] lane u = T[y][u]
  __m128i row16[8];
  for (uint32_t y = 0; y < 8; ++y) {
    __m128i acc_lo = round, acc_hi = round;
    const __m128i r = ty[y];
    add_row_pair<0>(r, row_mask, lo, hi, acc_lo, acc_hi);
    add_row_pair<1>(r, row_mask, lo, hi, acc_lo, acc_hi);
    add_row_pair<2>(r, row_mask, lo, hi, acc_lo, acc_hi);
    add_row_pair<3>(r, row_mask, lo, hi, acc_lo, acc_hi);
    // Nine bits of (sum >> 15), sign-extended; the int8 pack below clamps.
    const __m128i v_lo = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(acc_lo, 15), 23), 23);
    const __m128i v_hi = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(acc_hi, 15), 23), 23);
    row16[y] = _mm_packs_epi32(v_lo, v_hi);
  }
  for (uint32_t y = 0; y < 8; y += 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * 8), _mm_packs_epi16(row16[y], row16[y + 1]));
  }
}

#else

static int sign_extend9(int32_t v) { return static_cast<int>((static_cast<uint32_t>(v) & 0x1FF) ^ 0x100) - 0x100; }

void idct_block(const int16_t coef[kBlockSize], uint32_t row_mask, const int16_t rows[kBlockSize],
                int8_t out[kBlockSize]) {
  if (row_mask == 0) {
    std::memset(out, 0, kBlockSize);
    return;
  }
  // Pass 1: T[y][u] = sum over v of B[u][v] x S[v][y], kept transposed
  // (t[8u + y]) so both passes add whole rows of S, eight lanes at a time.
  // Movie blocks are mostly zero, so zero coefficients and rows are skipped.
  int16_t t[kBlockSize];
  for (uint32_t m = row_mask; m != 0; m &= m - 1) {
    const uint32_t u = static_cast<uint32_t>(__builtin_ctz(m));
    int32_t acc[8] = {0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000};
    for (uint32_t v = 0; v < 8; ++v) {
      const int32_t b = coef[u * 8 + v];
      if (b == 0) continue;
      const int16_t* s = rows + v * 8;
      for (uint32_t y = 0; y < 8; ++y) acc[y] += b * s[y];
    }
    for (uint32_t y = 0; y < 8; ++y) t[u * 8 + y] = static_cast<int16_t>(acc[y] >> 15);
  }
  // Pass 2: O[y][x] = sum over u of T[y][u] x S[u][x], nine bits, clamped.
  for (uint32_t y = 0; y < 8; ++y) {
    int32_t acc[8] = {0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000};
    for (uint32_t m = row_mask; m != 0; m &= m - 1) {
      const uint32_t u = static_cast<uint32_t>(__builtin_ctz(m));
      const int32_t tv = t[u * 8 + y];
      const int16_t* s = rows + u * 8;
      for (uint32_t x = 0; x < 8; ++x) acc[x] += tv * s[x];
    }
    for (uint32_t x = 0; x < 8; ++x) {
      out[y * 8 + x] = static_cast<int8_t>(std::clamp(sign_extend9(acc[x] >> 15), -128, 127));
    }
  }
}

#endif

void ycbcr_to_rgb(int y, int cr, int cb, uint8_t rgb[3]) {
  const Chroma c = chroma_terms(cr, cb);
  rgb[0] = channel(y, c.r);
  rgb[1] = channel(y, c.g);
  rgb[2] = channel(y, c.b);
}

uint16_t pack_rgb15(const uint8_t rgb[3], bool is_signed, bool bit15) {
  uint16_t v = static_cast<uint16_t>((kFive[rgb[2]] << 10) | (kFive[rgb[1]] << 5) | kFive[rgb[0]]);
  if (is_signed) v ^= 0x4210;
  if (bit15) v |= 0x8000;
  return v;
}

void execute_decode() {
  MdecState& s = s_mdec;
  ++g_mdec_decode_count;
  s.macroblocks = s.blocks = s.stop_reason = s.input_pos = 0;
  s.input_end = s.received;
  s.output_size = s.output_pos = 0;  // undelivered output of the previous decode is dropped
  s.dma_out_words = s.read_underflows = 0;

  const uint16_t* in = s.input;
  const uint32_t end = s.input_end;
  uint32_t pos = 0;
  int16_t coef[kBlockSize];

  if (s.depth == kDepth4 || s.depth == kDepth8) {
    // One byte per pixel at both depths, block after block.
    int8_t pixels[kBlockSize];
    uint8_t bytes[kBlockSize];
    const uint8_t bias = s.is_signed ? 0 : 128;
    while (pos < end) {
      const uint32_t mask = decode_rle_block(in, end, &pos, s.quant_y, coef);
      ++s.blocks;
      idct_block(coef, mask, s.idct_rows, pixels);
      for (uint32_t i = 0; i < kBlockSize; ++i) bytes[i] = static_cast<uint8_t>(pixels[i] + bias);
      output_append(bytes, kBlockSize);
      ++s.macroblocks;
    }
    s.stop_reason = kStopInputUsed;
  } else {
    int8_t blk[kMacroblockBlocks][kBlockSize];
    uint8_t bytes[kMacroblockPixels * 3];
    for (;;) {
      if (pos >= end) {
        s.stop_reason = kStopInputUsed;
        break;
      }
      uint32_t done = 0;
      for (; done < kMacroblockBlocks && pos < end; ++done) {
        const uint8_t* q = done < 2 ? s.quant_c : s.quant_y;
        const uint32_t mask = decode_rle_block(in, end, &pos, q, coef);
        ++s.blocks;
        idct_block(coef, mask, s.idct_rows, blk[done]);
      }
      if (done < kMacroblockBlocks) {
        s.stop_reason = kStopInsideMacroblock + done;  // the partial macroblock gives nothing
        break;
      }
      output_append(bytes, convert_macroblock(blk, bytes));
      ++s.macroblocks;
    }
    mdec_last_color_decode_frame = static_cast<int64_t>(s_frame_count);
  }
  s.input_pos = pos;
  record_event(kMdecEvDecodeDone, s.output_size);
}

}  // namespace mdec_detail
