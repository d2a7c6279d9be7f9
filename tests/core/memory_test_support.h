// Shared by the bus and code-guard tests: a BIOS image with a known pattern.
#pragma once

#include <cstdint>
#include <string>

namespace vtest {

// Byte i of the pattern image.
inline uint8_t bios_pattern_byte(uint32_t i) { return static_cast<uint8_t>((i * 7u + 3u) ^ (i >> 8)); }

// `size` bytes of the pattern (a real image is 524,288 bytes).
inline std::string bios_pattern_image(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(bios_pattern_byte(static_cast<uint32_t>(i)));
  return s;
}

// Little-endian word of the pattern at offset i.
inline uint32_t bios_pattern_word(uint32_t i) {
  return bios_pattern_byte(i) | (bios_pattern_byte(i + 1) << 8) | (bios_pattern_byte(i + 2) << 16) |
         (static_cast<uint32_t>(bios_pattern_byte(i + 3)) << 24);
}

}  // namespace vtest
