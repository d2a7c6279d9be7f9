// The movie encoder, checked by decoding its file with the plain reference
// decoder and with the runtime's MDEC.
#include "tools/movie/movie_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/mdec.h"
#include "tests/support/mdec_reference.h"

namespace {

using namespace movie_encode;

// With the intra matrix at quantiser scale 2 the steps run from 4 to 21 (DC
// 2): the frames (shapes on the chroma grid) come back at 37 to 39 dB. A
// bound of 34 dB leaves room for that and still fails a wrongly ordered,
// scaled or rounded coefficient.
constexpr double kMinPsnrDb = 34.0;

uint32_t word_at(const std::vector<uint8_t>& f, size_t i) {
  uint32_t w;
  std::memcpy(&w, f.data() + 4 * i, 4);
  return w;
}

TEST(MovieEncode, FileDecodesCloseToItsSourceFrames) {
  const std::vector<uint8_t> file = movie_file();
  ASSERT_EQ(file.size() % 4, 0u);
  EXPECT_EQ(word_at(file, 0), kMagic);
  EXPECT_EQ(word_at(file, 4), uint32_t{kQuantScale});
  size_t at = kHeaderWords;
  for (int f = 0; f < kFrames; ++f) {
    const uint32_t n = word_at(file, at);
    EXPECT_EQ(n % 32, 0u) << "whole DMA slices";
    at += 1 + n;
  }
  EXPECT_EQ(at * 4, file.size());

  const auto frames = vtest::decode_movie_file(file, kWidth, kHeight);
  ASSERT_EQ(frames.size(), size_t{kFrames});
  for (int f = 0; f < kFrames; ++f) {
    const double db = vtest::psnr_db(source_frame(f), frames[static_cast<size_t>(f)]);
    EXPECT_GT(db, kMinPsnrDb) << "frame " << f;
  }
  EXPECT_NE(source_frame(0), source_frame(1)) << "the shapes move";
}

// The movie carries full blocks (last coefficient at position 63) without
// their end code, as console streams may, so the demo's movie checks cover
// the decoder's stop at the last position.
TEST(MovieEncode, FullBlocksLeaveOutTheEndCode) {
  int full = 0, ended = 0;
  for (int f = 0; f < kFrames; ++f) {
    const std::vector<uint16_t> h = encode_frame(source_frame(f).data(), kWidth, kHeight, kQuantScale);
    size_t pos = 0;
    while (pos < h.size()) {
      ASSERT_NE(h[pos], 0xFE00) << "no padding inside a frame";
      ++pos;  // DC
      int position = 0;
      while (position < 63) {
        ASSERT_LT(pos, h.size()) << "frame " << f << " ends inside a block";
        const uint16_t c = h[pos++];
        if (c == 0xFE00) break;
        position += (c >> 10) + 1;
        ASSERT_LE(position, 63);
      }
      if (position == 63) {
        ++full;
        EXPECT_TRUE(pos == h.size() || h[pos] != 0xFE00) << "a full block with an end code";
      } else {
        ++ended;
      }
    }
  }
  EXPECT_GT(full, 0);
  EXPECT_GT(ended, 0);
}

// The runtime's decoder takes the same tables and input and gives the same
// pixels as the reference, in 24-bit order.
TEST(MovieEncode, RuntimeDecoderAgreesWithTheReference) {
  const std::vector<uint8_t> file = movie_file();
  const auto frames = vtest::decode_movie_file(file, kWidth, kHeight);
  ASSERT_FALSE(frames.empty());
  mdec_init();
  mdec_write(0x1F801820, 0x40000001);
  for (size_t i = 0; i < 32; ++i) mdec_write(0x1F801820, word_at(file, 5 + i));
  mdec_write(0x1F801820, 0x60000000);
  for (size_t i = 0; i < 32; ++i) mdec_write(0x1F801820, word_at(file, 5 + 32 + i));
  const uint32_t n = word_at(file, kHeaderWords);
  mdec_write(0x1F801820, 0x30000000 | n);
  for (uint32_t i = 0; i < n; ++i) mdec_write(0x1F801820, word_at(file, kHeaderWords + 1 + i));
  std::vector<uint8_t> out;
  while (mdec_dma_read_ready()) {
    const uint32_t w = mdec_dma_read_word();
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
  ASSERT_EQ(out.size(), size_t{kWidth} * kHeight * 3);
  // Column-major macroblocks: strip c is 16 pixels wide, kHeight rows.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(out[((static_cast<size_t>(x / 16) * kHeight + y) * 16 + x % 16) * 3 + c],
                  frames[0][(static_cast<size_t>(y) * kWidth + x) * 3 + c])
            << x << "," << y;
}

}  // namespace
