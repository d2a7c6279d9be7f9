#include "tools/disc/disc_image.h"

#include <cstring>

#include "tools/audio/audio_encode.h"

namespace disc_image {
namespace {

constexpr uint32_t kVolumeDescriptor = 16;
constexpr uint32_t kRootRecord = 156;
constexpr uint32_t kUserOffset = 24;
constexpr uint8_t kSubmodeData = 0x08;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool has_volume_descriptor(const std::vector<uint8_t>& iso, std::string& error) {
  const size_t pvd = size_t{kVolumeDescriptor} * kCookedBytes;
  if (iso.size() < pvd + kCookedBytes || iso[pvd] != 1 || std::memcmp(&iso[pvd + 1], "CD001", 5) != 0) {
    error = "no ISO 9660 volume descriptor";
    return false;
  }
  return true;
}

}  // namespace

bool find_root_file(const std::vector<uint8_t>& iso, const std::string& name, uint32_t& lba, uint32_t& size,
                    std::string& error) {
  if (!has_volume_descriptor(iso, error)) return false;
  const size_t pvd = size_t{kVolumeDescriptor} * kCookedBytes;
  const uint32_t root = le32(&iso[pvd + kRootRecord + 2]);
  const uint32_t root_bytes = le32(&iso[pvd + kRootRecord + 10]);
  const size_t begin = size_t{root} * kCookedBytes;
  if (begin + root_bytes > iso.size() || root_bytes > 64 * kCookedBytes) {
    error = "root directory outside the image";
    return false;
  }
  // Records never straddle a sector: a zero length ends the sector's records.
  for (size_t sector = 0; sector < root_bytes; sector += kCookedBytes) {
    for (size_t at = 0; at + 33 < kCookedBytes;) {
      const uint8_t* r = &iso[begin + sector + at];
      const uint8_t len = r[0];
      if (len < 34 || at + len > kCookedBytes || 33u + r[32] > len) break;
      const std::string id(reinterpret_cast<const char*>(r + 33), r[32]);
      if (id == name || id == name + ";1") {
        lba = le32(r + 2);
        size = le32(r + 10);
        return true;
      }
      at += len;
    }
  }
  error = "no file " + name + " in the root directory";
  return false;
}

std::vector<uint8_t> raw_from_cooked(const std::vector<uint8_t>& iso, const std::vector<RawFile>& files,
                                     std::string& error) {
  if (iso.empty() || iso.size() % kCookedBytes != 0) {
    error = "the image is not a whole number of 2048-byte sectors";
    return {};
  }
  if (!has_volume_descriptor(iso, error)) return {};
  const uint32_t count = static_cast<uint32_t>(iso.size() / kCookedBytes);
  // Which replacement sector, if any, each image sector takes.
  std::vector<const uint8_t*> replaced(count, nullptr);
  for (const RawFile& f : files) {
    uint32_t lba = 0;
    uint32_t size = 0;
    if (!find_root_file(iso, f.name, lba, size, error)) return {};
    if (f.sectors.empty() || f.sectors.size() % kRawBytes != 0) {
      error = f.name + ": the replacement is not a whole number of 2352-byte sectors";
      return {};
    }
    const uint32_t n = static_cast<uint32_t>(f.sectors.size() / kRawBytes);
    if (size != n * kCookedBytes || lba + n > count) {
      error = f.name + ": its extent holds " + std::to_string(size) + " bytes, not " + std::to_string(n) +
              " sectors of 2048";
      return {};
    }
    for (uint32_t k = 0; k < n; ++k) {
      if (replaced[lba + k] != nullptr) {
        error = f.name + ": replaced twice";
        return {};
      }
      replaced[lba + k] = f.sectors.data() + size_t{k} * kRawBytes;
    }
  }
  std::vector<uint8_t> out(size_t{count} * kRawBytes, 0);
  for (uint32_t lba = 0; lba < count; ++lba) {
    uint8_t* sector = out.data() + size_t{lba} * kRawBytes;
    if (replaced[lba] != nullptr) {
      std::memcpy(sector, replaced[lba], kRawBytes);
    } else {
      const uint8_t sub[4] = {0, 0, kSubmodeData, 0};
      std::memcpy(sector + 16, sub, 4);
      std::memcpy(sector + 20, sub, 4);
      std::memcpy(sector + kUserOffset, iso.data() + size_t{lba} * kCookedBytes, kCookedBytes);
    }
    audio_encode::write_sector_header(sector, static_cast<int>(lba));
  }
  return out;
}

std::string cue_sheet(const std::string& bin_name) {
  return "FILE \"" + bin_name + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
}

}  // namespace disc_image
