// Disc identification: volume identifier, serial, region and whole-image CRC-32.
#pragma once

#include <cstdint>
#include <string>

namespace VantrelV4 {

struct DiscIdentity {
  bool opened = false;
  bool has_iso_header = false;
  std::string volume_id;
  std::string serial;
  std::string region;  // "NTSC-U", "PAL", "NTSC-J" or empty
  bool expected_serial_set = false;
  bool serial_matches = false;
  bool hash_computed = false;
  uint32_t image_crc32 = 0;
  bool reference_hash_set = false;
  bool hash_matches = false;
  std::string message;
};

DiscIdentity identify_disc(const std::string& image_path, const std::string& expected_serial,
                           uint32_t reference_crc32, bool compare, bool hash);

}  // namespace VantrelV4
