// The PNG writer: stored-block layout, and pictures decoded by stb.
#include "debug/png_write.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each char goes through uint8_t before it is widened. Where char is signed, a byte such as 0xFF
// would otherwise become negative and fill the upper bits.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | static_cast<uint8_t>(s[at + 3]);
}

std::string encode(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  EXPECT_EQ(png_write_rgb(f, rgb.data(), w, h), 1);
  // The stream's buffer pointer and size are only valid after a flush or close, so the file is
  // closed before they are read. The buffer belongs to the caller and is freed once copied.
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

struct Block {
  bool last;
  uint32_t len;
  uint32_t nlen;
};

// The stored blocks of the one IDAT chunk.
std::vector<Block> blocks_of(const std::string& png) {
  std::vector<Block> out;
  size_t at = 8;
  while (at + 8 <= png.size()) {
    const uint32_t length = be32(png, at);
    if (png.compare(at + 4, 4, "IDAT") == 0) {
      size_t p = at + 8 + 2;  // zlib header
      for (;;) {
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(png[i]); };
        // A stored block's header byte is 1 for the last block and 0 for the others. Its two
        // lengths are little-endian, unlike the chunk length read by be32.
        Block b{byte(p) == 1, static_cast<uint32_t>(byte(p + 1) | byte(p + 2) << 8),
                static_cast<uint32_t>(byte(p + 3) | byte(p + 4) << 8)};
        out.push_back(b);
        p += 5 + b.len;
        if (b.last) break;
      }
    }
    // The 12 covers a chunk's length, type and checksum, 4 bytes each.
    at += 12 + length;
  }
  return out;
}

TEST(PngWrite, StoredBlockLayout) {
  struct Case {
    uint32_t w, h;
    size_t blocks;
    uint32_t last_len;
  };
  // Each row is one filter byte plus three bytes per pixel. For 320 by 240 that is 961 * 240 =
  // 230,640 bytes: three full blocks of 65,535 and 34,035 left over. For 1456 by 15 it is 4,369 *
  // 15 = 65,535, which must not be followed by an empty block.
  const Case cases[] = {
      {1, 1, 1, 4},          // filter byte and one pixel
      {320, 240, 4, 34035},  // 230,640 filtered bytes
      {1456, 15, 1, 65535},  // exactly one full block, marked last
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> rgb(static_cast<size_t>(c.w) * c.h * 3, 0x5A);
    const std::vector<Block> blocks = blocks_of(encode(rgb, c.w, c.h));
    ASSERT_EQ(blocks.size(), c.blocks) << c.w;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].last, i + 1 == blocks.size());
      EXPECT_EQ(blocks[i].nlen, blocks[i].len ^ 0xFFFFu);
    }
    EXPECT_EQ(blocks.back().len, c.last_len);
  }
  EXPECT_EQ(blocks_of(encode({1, 2, 3}, 1, 1)).front().nlen, 0xFFFBu);
}

TEST(PngWrite, DecodesToThePixels) {
  const uint32_t w = 37;
  const uint32_t h = 1900;  // several blocks, odd row length
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  // i * 7 alone repeats every 256 bytes. The added i / 251 breaks that pattern, so data that is
  // shifted or out of place is more likely to show.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::string png = encode(rgb, w, h);
  EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  // The closing chunk has no data, so its type sits just before the final 4 checksum bytes.
  EXPECT_EQ(png.compare(png.size() - 8, 4, "IEND"), 0);
  int dw = 0;
  int dh = 0;
  int channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                           &dw, &dh, &channels, 3);
  ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
  EXPECT_EQ(dw, static_cast<int>(w));
  EXPECT_EQ(dh, static_cast<int>(h));
  EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + rgb.size()), rgb);
  stbi_image_free(decoded);
}

}  // namespace
