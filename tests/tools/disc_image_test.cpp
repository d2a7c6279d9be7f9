// The raw disc image tool: a cooked image made raw, with a file's sectors
// replaced by XA audio, read back through the runtime's own disc reader (raw
// sectors, and the ISO 9660 view through the cue sheet).
#include "tools/disc/disc_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "devices/iso_reader.h"
#include "devices/iso_reader_c.h"
#include "tests/devices/iso_image.h"
#include "tests/support/temp_dir.h"
#include "tools/audio/audio_encode.h"

namespace {

using disc_image::kCookedBytes;
using disc_image::kRawBytes;

constexpr uint32_t kXaSectors = 3;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// An image with a data file and a stand-in for an XA file of kXaSectors.
std::vector<uint8_t> cooked() {
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  return bytes_of(vtest::IsoBuilder::build(
      "TEST", {vtest::iso_file("DATA.BIN", data), vtest::iso_file("SOUND.XA", std::string(kXaSectors * 2048, 'x'))}));
}

std::vector<uint8_t> xa_sectors(uint32_t count) {
  const size_t frames = audio_encode::xa_frames_per_sector(audio_encode::XaFormat::kStereo37800) * count;
  std::vector<int16_t> samples(frames * 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37);
  return audio_encode::xa_encode(samples.data(), frames, audio_encode::XaFormat::kStereo37800, 1, 2, 0);
}

uint32_t bcd_position(const uint8_t* sector) {
  auto dec = [](uint8_t v) { return static_cast<uint32_t>(v >> 4) * 10 + (v & 15); };
  return dec(sector[12]) * 4500 + dec(sector[13]) * 75 + dec(sector[14]) - 150;
}

TEST(DiscImage, DataSectorsCarryTheCookedBytesAndXaSectorsTheirOwn) {
  const std::vector<uint8_t> iso = cooked();
  const std::vector<uint8_t> xa = xa_sectors(kXaSectors);
  uint32_t xa_lba = 0, xa_size = 0;
  std::string error;
  ASSERT_TRUE(disc_image::find_root_file(iso, "SOUND.XA", xa_lba, xa_size, error)) << error;
  EXPECT_EQ(xa_size, kXaSectors * kCookedBytes);

  const std::vector<uint8_t> raw = disc_image::raw_from_cooked(iso, {{"SOUND.XA", xa}}, error);
  ASSERT_EQ(raw.size(), iso.size() / kCookedBytes * kRawBytes) << error;
  static constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  for (uint32_t lba = 0; lba < raw.size() / kRawBytes; ++lba) {
    SCOPED_TRACE(lba);
    const uint8_t* s = raw.data() + size_t{lba} * kRawBytes;
    EXPECT_EQ(std::memcmp(s, kSync, sizeof kSync), 0);
    EXPECT_EQ(bcd_position(s), lba) << "the header gives the sector's own position";
    EXPECT_EQ(s[15], 2);
    if (lba >= xa_lba && lba < xa_lba + kXaSectors) {
      const uint8_t* want = xa.data() + size_t{lba - xa_lba} * kRawBytes;
      EXPECT_EQ(std::memcmp(s + 16, want + 16, 0x92C - 16), 0) << "XA subheader and sound groups";
      EXPECT_EQ(s[18] & 0x64, 0x64) << "form 2, real time, audio";
    } else {
      EXPECT_EQ(s[18], 0x08) << "data submode";
      EXPECT_EQ(std::memcmp(s + 16, s + 20, 4), 0) << "the subheader's copy";
      EXPECT_EQ(std::memcmp(s + 24, iso.data() + size_t{lba} * kCookedBytes, kCookedBytes), 0);
    }
  }
}

// What the runtime opens: the cue sheet and its image, the file system view
// intact, the XA sectors raw.
TEST(DiscImage, TheReaderOpensTheCueSheetAndItsImage) {
  const std::vector<uint8_t> iso = cooked();
  const std::vector<uint8_t> xa = xa_sectors(kXaSectors);
  std::string error;
  const std::vector<uint8_t> raw = disc_image::raw_from_cooked(iso, {{"SOUND.XA", xa}}, error);
  ASSERT_FALSE(raw.empty()) << error;
  EXPECT_EQ(disc_image::cue_sheet("game.bin"), "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  vtest::TempDir dir;
  dir.write_file("game.bin", std::string(raw.begin(), raw.end()));
  const std::string cue = dir.write_file("game.cue", disc_image::cue_sheet("game.bin")).string();

  PS1::ISOReader reader;
  ASSERT_TRUE(reader.Open(cue));
  std::vector<uint8_t> data(reader.GetFileSize("DATA.BIN"));
  ASSERT_EQ(data.size(), 3000u);
  ASSERT_EQ(reader.ReadFile("DATA.BIN", data.data(), data.size()), data.size());
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i * 7 + 1)) << i;

  uint32_t xa_lba = 0, xa_size = 0;
  ASSERT_TRUE(disc_image::find_root_file(iso, "SOUND.XA", xa_lba, xa_size, error));
  IsoHandle* h = iso_open(cue.c_str());
  ASSERT_NE(h, nullptr);
  uint8_t sector[kRawBytes];
  ASSERT_EQ(iso_read_raw_sector(h, xa_lba + 1, sector, sizeof sector), 1);
  EXPECT_EQ(std::memcmp(sector + 16, xa.data() + kRawBytes + 16, 0x92C - 16), 0);
  iso_close(h);
}

TEST(DiscImage, BadInputIsRefusedWithAReason) {
  const std::vector<uint8_t> iso = cooked();
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::vector<disc_image::RawFile> files;
    const char* error;
  };
  std::vector<uint8_t> torn = xa_sectors(kXaSectors);
  torn.pop_back();
  const Case cases[] = {
      {"no volume descriptor", std::vector<uint8_t>(20 * kCookedBytes, 0), {}, "no ISO 9660 volume descriptor"},
      {"a torn last sector", std::vector<uint8_t>(iso.begin(), iso.end() - 1), {}, "whole number of 2048-byte"},
      {"no such file", iso, {{"MUSIC.XA", xa_sectors(1)}}, "no file MUSIC.XA"},
      {"fewer sectors than the extent", iso, {{"SOUND.XA", xa_sectors(kXaSectors - 1)}}, "holds 6144 bytes"},
      {"more sectors than the extent", iso, {{"SOUND.XA", xa_sectors(kXaSectors + 1)}}, "holds 6144 bytes"},
      {"a torn replacement", iso, {{"SOUND.XA", torn}}, "whole number of 2352-byte"},
      {"the same file twice", iso, {{"SOUND.XA", xa_sectors(kXaSectors)}, {"SOUND.XA", xa_sectors(kXaSectors)}},
       "replaced twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_TRUE(disc_image::raw_from_cooked(c.image, c.files, error).empty());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// ---- EDC and ECC, against a reference written here from the definitions --

// Carry-less product of two polynomials over GF(2).
uint64_t clmul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 32; ++i)
    if ((b >> i) & 1) r ^= a << i;
  return r;
}

// The EDC bit by bit: the message is shifted in low bit first through the
// register of the reflected 32-bit polynomial.
uint32_t ref_edc(const uint8_t* p, size_t n) {
  // (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), without its x^32 term, bit-reversed.
  const uint64_t full = clmul((1u << 16) | (1u << 15) | (1u << 2) | 1u, (1u << 16) | (1u << 2) | (1u << 1) | 1u);
  uint32_t poly = 0;
  for (int i = 0; i < 32; ++i)
    if ((full >> i) & 1) poly |= 1u << (31 - i);
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 0; b < 8; ++b) {
      const uint32_t in = ((p[i] >> b) ^ c) & 1;
      c = (c >> 1) ^ (in != 0 ? poly : 0);
    }
  }
  return c;
}

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, by shift and add.
uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint32_t r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if ((b >> i) & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(r);
}
uint8_t gf_pow2(int k) {
  uint8_t r = 1;
  for (int i = 0; i < k; ++i) r = gf_mul(r, 2);
  return r;
}

// The byte offsets (from the header) of P column v or Q diagonal v, data
// then its two parity bytes.
std::vector<size_t> p_vector(int v) {
  std::vector<size_t> at;
  for (int k = 0; k < 26; ++k) at.push_back(static_cast<size_t>(v + 86 * k));
  return at;
}
std::vector<size_t> q_vector(int v) {
  std::vector<size_t> at;
  const int word = 43 * (v / 2);
  for (int k = 0; k < 43; ++k) at.push_back(static_cast<size_t>(2 * ((word + 44 * k) % 1118) + v % 2));
  at.push_back(static_cast<size_t>(2 * (1118 + v / 2) + v % 2));
  at.push_back(static_cast<size_t>(2 * (1118 + 26 + v / 2) + v % 2));
  return at;
}

// The two parity bytes the code needs for the data of one vector: the
// solution of sum c = 0 and sum a^(N-1-j) c_j = 0, found by trying.
std::pair<uint8_t, uint8_t> ref_parity(const uint8_t* region, const std::vector<size_t>& at) {
  const int n = static_cast<int>(at.size());
  for (int p0 = 0; p0 < 256; ++p0) {
    uint8_t s0 = static_cast<uint8_t>(p0), s1 = gf_mul(static_cast<uint8_t>(p0), 2);
    for (int j = 0; j < n - 2; ++j) {
      s0 ^= region[at[static_cast<size_t>(j)]];
      s1 ^= gf_mul(region[at[static_cast<size_t>(j)]], gf_pow2(n - 1 - j));
    }
    if (s0 == s1) return {static_cast<uint8_t>(p0), s0};  // p1 = s0 makes both sums zero
  }
  return {0, 0};
}

// What a drive checks of a raw Mode 2 sector: "" when it is sound.
std::string check_sector(const uint8_t* sector) {
  static constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  auto le = [&](size_t at) {
    return static_cast<uint32_t>(sector[at] | sector[at + 1] << 8 | sector[at + 2] << 16) |
           static_cast<uint32_t>(sector[at + 3]) << 24;
  };
  if (std::memcmp(sector, kSync, 12) != 0 || sector[15] != 2) return "not a Mode 2 sector";
  if (std::memcmp(sector + 16, sector + 20, 4) != 0) return "subheader copies differ";
  // Our tool always writes the Form 2 EDC, so zero is not accepted here.
  if (sector[18] & 0x20) return le(0x92C) == ref_edc(sector + 16, 0x91C) ? "" : "form 2 EDC";
  if (le(0x818) != ref_edc(sector + 16, 0x808)) return "form 1 EDC";
  uint8_t region[2340];
  std::memcpy(region, sector + 12, sizeof region);
  std::memset(region, 0, 4);  // Mode 2: the header counts as zero
  for (int pass = 0; pass < 2; ++pass) {
    for (int v = 0; v < (pass == 0 ? 86 : 52); ++v) {
      const std::vector<size_t> at = pass == 0 ? p_vector(v) : q_vector(v);
      uint8_t s0 = 0, s1 = 0;
      for (size_t j = 0; j < at.size(); ++j) {
        s0 ^= region[at[j]];
        s1 ^= gf_mul(region[at[j]], gf_pow2(static_cast<int>(at.size() - 1 - j)));
      }
      if (s0 != 0 || s1 != 0) return pass == 0 ? "P parity" : "Q parity";
    }
  }
  return "";
}

std::vector<uint8_t> mode2_sector(int lba, uint8_t file, uint8_t submode, uint8_t (*fill)(size_t)) {
  std::vector<uint8_t> s(kRawBytes, 0);
  audio_encode::write_sector_header(s.data(), lba);
  const uint8_t sub[4] = {file, 0, submode, 0};
  std::memcpy(s.data() + 16, sub, 4);
  std::memcpy(s.data() + 20, sub, 4);
  const size_t end = (submode & 0x20) ? 0x92C : 0x818;
  for (size_t i = 24; i < end; ++i) s[i] = fill(i - 24);
  disc_image::write_sector_edc_ecc(s.data());
  return s;
}

TEST(DiscSector, EdcAndParityOfKnownSectors) {
  EXPECT_EQ(disc_image::sector_edc(reinterpret_cast<const uint8_t*>("123456789"), 9),
            ref_edc(reinterpret_cast<const uint8_t*>("123456789"), 9));

  // Zeros: EDC and parity are zero at any position, since the header counts
  // as zero in Mode 2.
  const std::vector<uint8_t> zero = mode2_sector(4000, 0, 0, [](size_t) { return uint8_t{0}; });
  EXPECT_EQ(check_sector(zero.data()), "");
  EXPECT_EQ(std::count(zero.begin() + 0x818, zero.end(), 0), static_cast<std::ptrdiff_t>(kRawBytes - 0x818));

  // A counting pattern: the EDC and a handful of P and Q bytes.
  const std::vector<uint8_t> count = mode2_sector(17, 1, 0x08, [](size_t i) { return static_cast<uint8_t>(i * 7 + 3); });
  const std::vector<uint8_t> moved = mode2_sector(900, 1, 0x08, [](size_t i) { return static_cast<uint8_t>(i * 7 + 3); });
  EXPECT_EQ(std::memcmp(count.data() + 0x818, moved.data() + 0x818, kRawBytes - 0x818), 0) << "the header is outside";
  const uint32_t edc = ref_edc(count.data() + 16, 0x808);
  EXPECT_EQ(count[0x818] | count[0x819] << 8 | count[0x81A] << 16 | uint32_t{count[0x81B]} << 24, edc);
  EXPECT_NE(edc, 0u);
  uint8_t region[2340];
  std::memcpy(region, count.data() + 12, sizeof region);
  std::memset(region, 0, 4);
  for (int v : {0, 1, 42, 43, 85}) {
    SCOPED_TRACE(v);
    const auto [p0, p1] = ref_parity(region, p_vector(v));
    EXPECT_EQ(count[0x81C + static_cast<size_t>(v)], p0);
    EXPECT_EQ(count[0x81C + 86 + static_cast<size_t>(v)], p1);
  }
  for (int v : {0, 1, 25, 26, 51}) {
    SCOPED_TRACE(v);
    const auto [q0, q1] = ref_parity(region, q_vector(v));
    EXPECT_EQ(count[0x8C8 + static_cast<size_t>(v)], q0);
    EXPECT_EQ(count[0x8C8 + 52 + static_cast<size_t>(v)], q1);
  }
  EXPECT_EQ(check_sector(count.data()), "");

  // Form 2: the EDC over subheader and data, no parity.
  const std::vector<uint8_t> form2 = mode2_sector(17, 1, 0x64, [](size_t i) { return static_cast<uint8_t>(i); });
  const uint32_t edc2 = ref_edc(form2.data() + 16, 0x91C);
  EXPECT_EQ(form2[0x92C] | form2[0x92D] << 8 | form2[0x92E] << 16 | uint32_t{form2[0x92F]} << 24, edc2);
  EXPECT_EQ(check_sector(form2.data()), "");
}

// Every sector of the demo's disc passes the checker, and a flipped byte in
// any checked part of a sector is caught.
TEST(DiscSector, TheDemoDiscPassesAndAFlippedByteIsCaught) {
#ifndef VANTREL_DEMO_BIN
  GTEST_SKIP() << "the build made no demo disc";
#else
  std::ifstream in(VANTREL_DEMO_BIN, std::ios::binary);
  ASSERT_TRUE(in) << VANTREL_DEMO_BIN;
  const std::vector<uint8_t> disc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(disc.size() % kRawBytes, 0u);
  size_t form1 = 0, form2 = 0, first2 = 0;
  for (size_t lba = 0; lba < disc.size() / kRawBytes; ++lba) {
    const uint8_t* s = disc.data() + lba * kRawBytes;
    ASSERT_EQ(check_sector(s), "") << "sector " << lba;
    if (s[18] & 0x20) {
      if (form2++ == 0) first2 = lba;
    } else {
      ++form1;
    }
  }
  EXPECT_GT(form1, 20u);
  ASSERT_GT(form2, 0u) << "the XA audio";

  const uint8_t* pvd = disc.data() + 16 * kRawBytes;
  const uint8_t* xa = disc.data() + first2 * kRawBytes;
  struct Flip {
    const uint8_t* sector;
    size_t at;
    const char* caught;
  } const flips[] = {
      {pvd, 24 + 1, "form 1 EDC"},   // "CD001"
      {pvd, 16, "subheader copies differ"},
      {pvd, 0x818, "form 1 EDC"},
      {pvd, 0x81C + 3, "P parity"},
      {pvd, 0x8C8 + 60, "Q parity"},
      {xa, 24 + 1000, "form 2 EDC"},
      {xa, 0x92C, "form 2 EDC"},
  };
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.at);
    std::vector<uint8_t> s(f.sector, f.sector + kRawBytes);
    s[f.at] ^= 0x10;
    EXPECT_EQ(check_sector(s.data()), f.caught);
  }
#endif
}

// Patches a 32-bit both-endian field (LE then BE) at `at`.
void put733(std::vector<uint8_t>& iso, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    iso[at + i] = static_cast<uint8_t>(v >> (8 * i));
    iso[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Offset of the directory record naming `id` (as stored, with ";1").
size_t record_of(const std::vector<uint8_t>& iso, const std::string& id) {
  const auto it = std::search(iso.begin(), iso.end(), id.begin(), id.end());
  return it == iso.end() ? 0 : static_cast<size_t>(it - iso.begin()) - 33;
}

// Extents taken from a crafted image are bounded by the image in 64 bits: a
// start near 2^32 must not wrap round to a small sector number.
TEST(DiscImage, CraftedExtentsAreRefusedNotFollowed) {
  const std::vector<uint8_t> good = cooked();
  const uint32_t count = static_cast<uint32_t>(good.size() / kCookedBytes);
  const size_t pvd_root = 16 * kCookedBytes + 156;
  struct Case {
    const char* what;
    size_t field;   // 0: the SOUND.XA record's extent, else an offset
    uint32_t value;
    const char* error;
  };
  const Case cases[] = {
      {"a file extent wrapping at 2^32", 0, 0xFFFFFFFEu, "runs past the image"},
      {"a file extent starting at the last sector", 0, count - 1, "runs past the image"},
      {"a file extent at 2^32 - 1", 0, 0xFFFFFFFFu, "runs past the image"},
      {"a root directory wrapping at 2^32", pvd_root + 2, 0xFFFFFFFFu, "root directory outside the image"},
      {"a root directory past the image", pvd_root + 2, count, "root directory outside the image"},
      {"a root directory too long", pvd_root + 10, 0xFFFFF800u, "root directory outside the image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> iso = good;
    const size_t at = c.field != 0 ? c.field : record_of(iso, "SOUND.XA;1") + 2;
    ASSERT_GT(at, 0u);
    put733(iso, at, c.value);
    std::string error;
    EXPECT_TRUE(disc_image::raw_from_cooked(iso, {{"SOUND.XA", xa_sectors(kXaSectors)}}, error).empty());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // A root directory whose size is not whole sectors, at the very end of an
  // image that is not whole sectors either: only its own bytes are read.
  std::vector<uint8_t> iso = good;
  const size_t root = size_t{iso[pvd_root + 2]} * kCookedBytes;
  std::vector<uint8_t> cut(iso.begin(), iso.begin() + static_cast<std::ptrdiff_t>(root + 200));
  put733(cut, pvd_root + 10, 200);
  uint32_t lba = 0, size = 0;
  std::string error;
  EXPECT_FALSE(disc_image::find_root_file(cut, "SOUND.XA", lba, size, error));
}

}  // namespace
