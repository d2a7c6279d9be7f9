#include "tools/disc/disc_image.h"

#include <array>
#include <cstring>

#include "tools/audio/audio_encode.h"

namespace disc_image {
namespace {

// ---- EDC and ECC
//
// The EDC is a CRC-32 run from the low bit (polynomial
// (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), reflected), starting at 0,
// stored little-endian. The ECC is two Reed-Solomon product codes over
// GF(2^8) (x^8 + x^4 + x^3 + x^2 + 1) on the bytes from the header on, read
// as 16-bit words whose low and high bytes form separate codes: P, 86 columns
// of 24 bytes plus 2 parity, then Q, 52 diagonals of 43 bytes (the P parity
// included) plus 2 parity. Each codeword c_0..c_{N-1} satisfies
// sum c_j = 0 and sum a^(N-1-j) c_j = 0, with the parity last.

constexpr uint32_t kEdcPolynomial = 0xD8018001u;
constexpr uint32_t kSubheader = 16;
constexpr uint32_t kHeader = 12;
constexpr uint32_t kForm1EdcAt = 0x818;
constexpr uint32_t kForm2EdcAt = 0x92C;
constexpr uint32_t kPParityAt = 0x81C;
constexpr uint32_t kQParityAt = 0x8C8;
constexpr uint32_t kPVectors = 86, kPData = 24, kPStep = 86;
constexpr uint32_t kQVectors = 52, kQData = 43, kQStep = 88;
constexpr uint32_t kQSpan = kQVectors * kQData;  // bytes the diagonals wrap over
constexpr uint8_t kSubmodeForm2 = 0x20;

constexpr std::array<uint32_t, 256> kEdcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) != 0 ? kEdcPolynomial : 0);
    t[i] = c;
  }
  return t;
}();

// x * a in the field, and x / (a + 1): what the two parity equations need.
constexpr std::array<uint8_t, 256> kTimesAlpha = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>((i << 1) ^ ((i & 0x80) != 0 ? 0x11D : 0));
  return t;
}();
constexpr std::array<uint8_t, 256> kOverAlphaPlusOne = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) t[i ^ kTimesAlpha[i]] = static_cast<uint8_t>(i);
  return t;
}();

// The two parity bytes of the codeword whose data bytes are region[first +
// k * step mod span], k < count, stored at parity[0] and parity[stride].
void rs_parity(const uint8_t* region, uint32_t first, uint32_t count, uint32_t step, uint32_t span,
               uint8_t* parity, uint32_t stride) {
  uint8_t sum = 0, weighted = 0;  // sum d_k and sum a^(count - k) d_k
  uint32_t at = first;
  for (uint32_t k = 0; k < count; ++k) {
    sum ^= region[at];
    weighted = kTimesAlpha[weighted ^ region[at]];
    at += step;
    if (at >= span) at -= span;
  }
  // p0 + p1 = sum and a p0 + p1 = a * weighted: p0 = (sum + a * weighted) / (a + 1).
  const uint8_t p0 = kOverAlphaPlusOne[sum ^ kTimesAlpha[weighted]];
  parity[0] = p0;
  parity[stride] = p0 ^ sum;
}

constexpr uint32_t kVolumeDescriptor = 16;
constexpr uint32_t kRootRecord = 156;
constexpr uint32_t kMaxDirectoryBytes = 64 * kCookedBytes;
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

uint32_t sector_edc(const uint8_t* bytes, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) c = (c >> 8) ^ kEdcTable[(c ^ bytes[i]) & 0xFF];
  return c;
}

void write_sector_edc_ecc(uint8_t* sector) {
  auto put_edc = [&](uint32_t at) {
    const uint32_t edc = sector_edc(sector + kSubheader, at - kSubheader);
    for (int i = 0; i < 4; ++i) sector[at + i] = static_cast<uint8_t>(edc >> (8 * i));
  };
  if ((sector[kSubheader + 2] & kSubmodeForm2) != 0) {
    put_edc(kForm2EdcAt);
    return;
  }
  put_edc(kForm1EdcAt);
  // Mode 2 computes the parity with the header taken as zero, so a sector
  // keeps its ECC wherever it is placed.
  uint8_t header[4];
  std::memcpy(header, sector + kHeader, 4);
  std::memset(sector + kHeader, 0, 4);
  uint8_t* region = sector + kHeader;
  for (uint32_t v = 0; v < kPVectors; ++v) {
    rs_parity(region, v, kPData, kPStep, kPVectors * kPData, sector + kPParityAt + v, kPVectors);
  }
  for (uint32_t v = 0; v < kQVectors; ++v) {
    rs_parity(region, (v >> 1) * kPStep + (v & 1), kQData, kQStep, kQSpan, sector + kQParityAt + v, kQVectors);
  }
  std::memcpy(sector + kHeader, header, 4);
}

bool find_root_file(const std::vector<uint8_t>& iso, const std::string& name, uint32_t& lba, uint32_t& size,
                    std::string& error) {
  if (!has_volume_descriptor(iso, error)) return false;
  const size_t pvd = size_t{kVolumeDescriptor} * kCookedBytes;
  const uint32_t root = le32(&iso[pvd + kRootRecord + 2]);
  const uint32_t root_bytes = le32(&iso[pvd + kRootRecord + 10]);
  // The directory is read in whole sectors, each of which must lie in the
  // image; the sums are taken in 64 bits, so no extent wraps round.
  const uint64_t sectors = (uint64_t{root_bytes} + kCookedBytes - 1) / kCookedBytes;
  if (root_bytes > kMaxDirectoryBytes || uint64_t{root} + sectors > iso.size() / kCookedBytes) {
    error = "root directory outside the image";
    return false;
  }
  const size_t begin = size_t{root} * kCookedBytes;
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
    const uint64_t n = f.sectors.size() / kRawBytes;
    if (size != n * kCookedBytes) {
      error = f.name + ": its extent holds " + std::to_string(size) + " bytes, not " + std::to_string(n) +
              " sectors of 2048";
      return {};
    }
    if (uint64_t{lba} + n > count) {
      error = f.name + ": its extent (sector " + std::to_string(lba) + ") runs past the image";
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
    write_sector_edc_ecc(sector);
  }
  return out;
}

std::string cue_sheet(const std::string& bin_name) {
  return "FILE \"" + bin_name + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
}

}  // namespace disc_image
