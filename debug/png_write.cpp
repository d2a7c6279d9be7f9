// PNG in its simplest valid form: one IDAT whose zlib stream holds stored
// (uncompressed) deflate blocks, rows unfiltered.
#include "debug/png_write.h"

#include <cstdlib>
#include <cstring>

namespace {

// A stored block gives its length in 16 bits.
constexpr uint32_t kStoredBlockMax = 65535;
constexpr uint32_t kAdlerMod = 65521;
constexpr uint32_t kAdlerRun = 5552;  // bytes before the sums could overflow

// Built on the first call; static initialisation makes that happen once even with several threads.
// Each entry is the CRC of one byte, computed low bit first with the reflected CRC-32 polynomial.
const uint32_t* crc_table() {
  static const auto* table = [] {
    static uint32_t t[256];
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Takes and returns the running value without the initial or final inversion, so pieces can be
// chained; png_chunk does both inversions.
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t length) {
  const uint32_t* table = crc_table();
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

// a is 1 plus the sum of the bytes and b the sum of every a. Bytes 1, 2 give a = 4, b = 6, so
// 0x00060004; no bytes give 1.
uint32_t adler32(const uint8_t* data, size_t length) {
  uint32_t a = 1;
  uint32_t b = 0;
  while (length > 0) {
    const size_t run = length < kAdlerRun ? length : kAdlerRun;
    for (size_t i = 0; i < run; ++i) {
      a += data[i];
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
    data += run;
    length -= run;
  }
  return (b << 16) | a;
}

void put_be32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

// The length field counts the data alone, while the CRC starts at the type. Data may be null when
// length is 0. Write errors are left to the stream's error flag.
void png_chunk(FILE* file, const char type[4], const uint8_t* data, uint32_t length) {
  uint8_t head[8];
  put_be32(head, length);
  std::memcpy(head + 4, type, 4);
  std::fwrite(head, 1, sizeof head, file);
  if (length > 0) std::fwrite(data, 1, length, file);
  uint32_t crc = crc_update(0xFFFFFFFFu, head + 4, 4);
  if (length > 0) crc = crc_update(crc, data, length);
  uint8_t tail[4];
  put_be32(tail, crc ^ 0xFFFFFFFFu);
  std::fwrite(tail, 1, sizeof tail, file);
}

int png_write_rgb(FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height) {
  static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::fwrite(kSignature, 1, sizeof kSignature, file);
  uint8_t ihdr[13] = {};
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // truecolour
  png_chunk(file, "IHDR", ihdr, sizeof ihdr);

  // Each row carries one filter byte in front of its pixels.
  const size_t row = static_cast<size_t>(width) * 3 + 1;
  const size_t raw_size = row * height;
  // Rounds up, with one empty block for an empty picture because the stream needs a final block.
  // 640 x 480 gives 1921 * 480 = 922080 bytes and 15 blocks.
  const size_t blocks = raw_size == 0 ? 1 : (raw_size + kStoredBlockMax - 1) / kStoredBlockMax;
  // Five header bytes per block, two bytes of zlib header and four of checksum.
  const size_t stream_size = raw_size + 5 * blocks + 6;
  // A chunk's length field is 31 bits.
  if (stream_size > 0x7FFFFFFFu) return 0;
  // malloc(0) may return null, which would look like a failed allocation.
  auto* raw = static_cast<uint8_t*>(std::malloc(raw_size == 0 ? 1 : raw_size));
  auto* stream = static_cast<uint8_t*>(std::malloc(stream_size));
  if (raw == nullptr || stream == nullptr) {
    std::free(raw);
    std::free(stream);
    return 0;
  }
  for (uint32_t y = 0; y < height; ++y) {
    raw[y * row] = 0;  // filter: none
    std::memcpy(raw + y * row + 1, pixels + static_cast<size_t>(y) * width * 3, row - 1);
  }

  size_t pos = 0;
  stream[pos++] = 0x78;
  stream[pos++] = 0x01;
  size_t done = 0;
  do {
    const uint32_t length = static_cast<uint32_t>(raw_size - done < kStoredBlockMax ? raw_size - done : kStoredBlockMax);
    // Bit 0 marks the last block; the zero type bits above it mean stored.
    stream[pos++] = done + length == raw_size ? 1 : 0;
    stream[pos++] = static_cast<uint8_t>(length);
    stream[pos++] = static_cast<uint8_t>(length >> 8);
    // The format repeats the length inverted: 4590 (0x11EE) is written as EE 11 11 EE.
    stream[pos++] = static_cast<uint8_t>(~length);
    stream[pos++] = static_cast<uint8_t>(~length >> 8);
    std::memcpy(stream + pos, raw + done, length);
    pos += length;
    done += length;
  } while (done < raw_size);
  // The checksum covers the raw rows with their filter bytes, not the block headers, and is
  // big-endian unlike the block lengths.
  put_be32(stream + pos, adler32(raw, raw_size));
  pos += 4;

  png_chunk(file, "IDAT", stream, static_cast<uint32_t>(pos));
  png_chunk(file, "IEND", nullptr, 0);
  std::free(raw);
  std::free(stream);
  // The error flag stays set once raised, so one test covers the earlier writes. The file stays
  // open, and bytes still buffered can fail later.
  return std::ferror(file) == 0 ? 1 : 0;
}
