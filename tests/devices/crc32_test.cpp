/*
 * Checks the one-shot CRC-32 against its known check value and shows that the running form carries
 * raw, uninverted state between calls, so callers seed with all ones and invert at the end.
 */
#include "devices/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Crc32, PublishedCheckValue) {
  EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
}

TEST(Crc32, EmptyInput) {
  EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
  EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32, ChainingOverAnySplitEqualsOnePass) {
  std::vector<uint8_t> data(4099);
  uint32_t seed = 1;
  for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  const uint32_t whole = crc32_compute(data.data(), data.size());
  EXPECT_EQ(whole, ~crc32_update(0xFFFFFFFFu, data.data(), data.size()));
  // 4098 leaves a single byte for the second call, and data.size() leaves none.
  for (size_t split : {size_t{0}, size_t{1}, size_t{1024}, size_t{4098}, data.size()}) {
    uint32_t running = crc32_update(0xFFFFFFFFu, data.data(), split);
    running = crc32_update(running, data.data() + split, data.size() - split);
    EXPECT_EQ(~running, whole) << "split at " << split;
  }
}

}  // namespace
