// The raw disc image tool: a cooked image made raw, with a file's sectors
// replaced by XA audio, read back through the runtime's own disc reader (raw
// sectors, and the ISO 9660 view through the cue sheet).
#include "tools/disc/disc_image.h"

#include <gtest/gtest.h>

#include <cstring>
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
      EXPECT_EQ(std::memcmp(s + 16, want + 16, kRawBytes - 16), 0) << "XA subheader and sound groups";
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
  EXPECT_EQ(std::memcmp(sector + 16, xa.data() + kRawBytes + 16, kRawBytes - 16), 0);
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

}  // namespace
