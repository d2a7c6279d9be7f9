// The movie container on the MDEC, read as the demo reads it: the header,
// the quantisation and scale tables sent as commands, then every frame whose
// word count the file holds, decoded at both colour depths and read out. The
// same file also goes through the plain reference decoder of the tests.
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/mdec.h"
#include "tests/support/mdec_reference.h"
#include "tools/movie/movie_encode.h"

namespace {

constexpr uint32_t kData = 0x1F801820u;
constexpr uint32_t kCtrl = 0x1F801824u;
constexpr uint32_t kMaxFrames = 8;
constexpr uint32_t kMaxFrameWords = 0xFFFF;  // a decode command's count field

uint32_t word_at(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

void drain() {
  for (uint32_t guard = 0; mdec_dma_read_ready() && guard < (1u << 22); ++guard) mdec_dma_read_word();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t words = size / 4;
  if (words < static_cast<size_t>(movie_encode::kHeaderWords)) return 0;
  mdec_init();
  mdec_write(kCtrl, 0x80000000u);
  mdec_write(kData, 0x40000001u);
  for (int i = 0; i < 32; ++i) mdec_write(kData, word_at(data + 4 * (5 + i)));
  mdec_write(kData, 0x60000000u);
  for (int i = 0; i < 32; ++i) mdec_write(kData, word_at(data + 4 * (5 + 32 + i)));
  const uint32_t frames = word_at(data + 4);
  size_t at = movie_encode::kHeaderWords;
  for (uint32_t f = 0; f < frames && f < kMaxFrames && at < words; ++f) {
    const uint32_t n = word_at(data + 4 * at++);
    if (n > kMaxFrameWords || n > words - at) break;
    for (const uint32_t depth : {3u, 2u}) {
      mdec_write(kData, (1u << 29) | (depth << 27) | n);
      for (uint32_t i = 0; i < n; ++i) mdec_write(kData, word_at(data + 4 * (at + i)));
      drain();
    }
    at += n;
  }
  const std::vector<uint8_t> file(data, data + words * 4);
  vtest::decode_movie_file(file, movie_encode::kWidth, movie_encode::kHeight);
  return 0;
}
