// Shared by the bus and code-guard tests: a BIOS image with a known pattern.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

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

// A fixture whose suite writes one 512 KiB pattern image to a temporary folder.
class PatternBiosSuite : public ::testing::Test {
 protected:
  static constexpr size_t kImageSize = 524288;

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    bios_path_ = new std::string(dir_->write_file("bios.bin", bios_pattern_image(kImageSize)).string());
  }
  static void TearDownTestSuite() {
    delete bios_path_;
    delete dir_;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* bios_path_ = nullptr;
};

}  // namespace vtest
