// The disc image reader on small images the tests build: cooked and raw
// images, cue sheets with several files and tracks, the ISO 9660 file view,
// the flat interface, and images whose sizes and records do not add up.
#include "devices/iso_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/iso_reader_c.h"
#include "tests/devices/iso_image.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::IsoBuilder;
using vtest::iso_file;
using vtest::iso_folder;

// i * 7 comes to the same byte at the start of each sector (7 * 2048 is a multiple of 256), so i /
// 2048 is added to tell sectors apart: with seed 'a', byte 0 is 97 and byte 2048 is 98. Reading
// the wrong sector of a file then shows.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 2048);
  return s;
}

// 25 sectors, 51200 bytes: root directory in 18, SYSTEM.CNF in 19, MAIN.EXE in 20 to 22, the DATA
// directory in 23 and LEVEL1.BIN in 24. The root's records end at byte 196 of its sector, where
// the malformed-directory tests append their own.
std::string sample_image() {
  return IsoBuilder::build("MY DISC", {iso_file("SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1\r\n"),
                                       iso_file("MAIN.EXE", pattern(5000, 'a')),
                                       iso_folder("DATA", {iso_file("LEVEL1.BIN", pattern(100, 'L'))})});
}

std::string sector_of(const std::string& image, uint32_t lba, uint32_t bytes) {
  return image.substr(static_cast<size_t>(lba) * bytes, bytes);
}

// Tests open one image after another on the same reader without Close, so Open has to replace what
// the previous image left behind.
class IsoReaderTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& data) { return dir_.write_file(name, data).string(); }
  vtest::TempDir dir_;
  PS1::ISOReader reader_;
};

TEST_F(IsoReaderTest, CookedImageGivesItsFilesAndSectors) {
  const std::string image = sample_image();
  const std::string path = write("game.iso", image);
  ASSERT_TRUE(reader_.Open(path));
  EXPECT_TRUE(reader_.IsOpen());
  EXPECT_EQ(reader_.GetVolumeID(), "MYDISC") << "inner blanks are removed too";
  EXPECT_EQ(reader_.GetBinPath(), path);
  EXPECT_EQ(reader_.GetRootDirectory(), std::make_pair(IsoBuilder::kRootLba, 2048u));
  EXPECT_EQ(reader_.GetSectorCount(), image.size() / 2048);
  EXPECT_EQ(reader_.TrackCount(), 1u);
  EXPECT_EQ(reader_.TrackStartLBA(1), 0);
  EXPECT_FALSE(reader_.TrackIsAudio(1));

  uint8_t sector[2048];
  ASSERT_TRUE(reader_.ReadSector(16, sector));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), 2048), sector_of(image, 16, 2048));
  uint8_t raw[2352];
  EXPECT_FALSE(reader_.ReadRawSector(16, raw)) << "no raw sector is made up for a cooked image";
  EXPECT_FALSE(reader_.ReadSector(reader_.GetSectorCount(), sector));

  std::vector<std::string> names;
  // The directory starts with records for itself and its parent; the listing leaves those out,
  // keeps disc order and drops the ";1" of file names.
  for (const PS1::ISOFileEntry& e : reader_.ListFiles("")) names.push_back(e.entry_name);
  EXPECT_EQ(names, (std::vector<std::string>{"SYSTEM.CNF", "MAIN.EXE", "DATA"}));
  ASSERT_EQ(reader_.ListFiles("data").size(), 1u);
  EXPECT_TRUE(reader_.ListFiles("NOPE").empty());

  PS1::ISOFileEntry entry;
  // Names ignore case; a root folder is reached with either separator.
  struct Lookup {
    const char* path;
    bool found;
  };
  // The ";1" must be left off, because entry names have already lost it. A slash may lead the
  // path, a backslash may not, though both work between folder and file.
  for (const Lookup& c : std::vector<Lookup>{{"main.exe", true},
                                              {"DATA/LEVEL1.BIN", true},
                                              {"data\\level1.bin", true},
                                              {"/MAIN.EXE", true},
                                              {"MAIN.EXE;1", false},
                                              {"\\DATA\\LEVEL1.BIN", false},
                                              {"DATA/X/LEVEL1.BIN", false},
                                              {"MISSING", false}}) {
    EXPECT_EQ(reader_.FindFile(c.path, entry), c.found) << c.path;
  }
  ASSERT_TRUE(reader_.FindFile("main.exe", entry));
  EXPECT_EQ(entry.entry_name, "MAIN.EXE");
  EXPECT_EQ(entry.data_length, 5000u);
  EXPECT_FALSE(entry.is_directory);
  ASSERT_TRUE(reader_.FindFile("DATA", entry));
  EXPECT_TRUE(entry.is_directory);

  // 0xEE marks bytes the reader has not touched. The 3000-byte read ends 952 bytes into the file's
  // second sector, so the limit must cut within a sector.
  std::vector<uint8_t> buf(8000, 0xEE);
  EXPECT_EQ(reader_.ReadFile("MAIN.EXE", buf.data(), 0), 0u);
  EXPECT_EQ(reader_.ReadFile("MAIN.EXE", buf.data(), 3000), 3000u);
  EXPECT_EQ(buf[3000], 0xEE) << "nothing past the limit is written";
  // The file takes three sectors, 6144 bytes, but only its recorded length of 5000 is copied and
  // counted.
  EXPECT_EQ(reader_.ReadFile("MAIN.EXE", buf.data(), buf.size()), 5000u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5000), pattern(5000, 'a'));
  EXPECT_EQ(reader_.ReadFile("MISSING", buf.data(), buf.size()), 0u);
  EXPECT_EQ(reader_.ReadFile("MAIN.EXE", nullptr, 10), 0u);
  EXPECT_EQ(reader_.GetFileSize("DATA/LEVEL1.BIN"), 100u);
  EXPECT_EQ(reader_.GetFileSize("MISSING"), 0u);

  reader_.Close();
  EXPECT_FALSE(reader_.IsOpen());
  EXPECT_EQ(reader_.GetSectorCount(), 0u);
  EXPECT_EQ(reader_.GetVolumeID(), "");
  EXPECT_FALSE(reader_.FindFile("MAIN.EXE", entry));
}

TEST_F(IsoReaderTest, RawImageTakesUserDataFromByte24) {
  const std::string raw = IsoBuilder::to_raw(sample_image());
  ASSERT_TRUE(reader_.Open(write("game.bin", raw)));
  uint8_t sector[2048];
  ASSERT_TRUE(reader_.ReadSector(16, sector));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), 2048), raw.substr(37656, 2048));
  uint8_t whole[2352];
  ASSERT_TRUE(reader_.ReadRawSector(3, whole));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(whole), 2352), sector_of(raw, 3, 2352));
  std::vector<uint8_t> buf(5000);
  EXPECT_EQ(reader_.ReadFile("MAIN.EXE", buf.data(), buf.size()), 5000u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), pattern(5000, 'a'));

  // A size that is a multiple of both sector sizes counts as raw.
  ASSERT_TRUE(reader_.Open(write("both.bin", std::string(301056, '\0'))));
  // 301056 is 147 * 2048 and also 128 * 2352; the count of 128 shows that the raw size wins.
  EXPECT_EQ(reader_.GetSectorCount(), 128u);
  EXPECT_TRUE(reader_.ReadRawSector(127, whole));
  EXPECT_EQ(reader_.GetVolumeID(), "") << "no descriptor: still open, no file view";
  EXPECT_TRUE(reader_.ListFiles("").empty());
}

TEST_F(IsoReaderTest, CueSheetWithSeveralFilesAndTracks) {
  // Two raw files of 1000 and 500 sectors, each sector marked with its number.
  auto marked = [](uint32_t count, uint32_t base) {
    std::string s(static_cast<size_t>(count) * 2352, '\0');
    // The mark is the low byte of the disc-wide number, so neighbouring sectors differ: the second
    // file starts with 1000 & 0xFF = 232.
    for (uint32_t i = 0; i < count; ++i) s[static_cast<size_t>(i) * 2352 + 100] = static_cast<char>((base + i) & 0xFF);
    return s;
  };
  write("disc/track1.bin", marked(1000, 0));
  write("disc/track 2.bin", marked(500, 1000));
  // File names are taken relative to the sheet's folder, and the quotes let one contain a blank.
  // INDEX times count from the start of their own FILE, not from the start of the disc.
  const std::string cue = write("disc/game.cue",
                                "REM a comment\r\n"
                                "  INDEX 01 00:00:00\r\n"  // before any FILE: ignored
                                "FILE \"track1.bin\" BINARY\r\n"
                                "  TRACK 01 MODE2/2352\r\n"
                                "    INDEX 01 00:00:00\r\n"
                                "    INDEX 01 00:01:00\r\n"  // a second INDEX 01: ignored
                                "  TRACK 02 MODE1/2048\r\n"  // no INDEX 01: no track
                                "FILE \"track 2.bin\" BINARY\r\n"
                                "  TRACK 03 AUDIO\r\n"
                                "    INDEX 00 00:00:00\r\n"
                                "    INDEX 01 00:02:00\r\n");
  ASSERT_TRUE(reader_.Open(cue));
  EXPECT_EQ(reader_.GetBinPath(), (dir_.path() / "disc" / "track1.bin").string());
  EXPECT_EQ(reader_.GetSectorCount(), 1500u);
  // Only tracks with an INDEX 01 count, so the total is 2 although the highest number is 3. The
  // calls below take the track number, not a position in the list.
  ASSERT_EQ(reader_.TrackCount(), 2u);
  EXPECT_EQ(reader_.TrackStartLBA(1), 0);
  EXPECT_EQ(reader_.TrackStartLBA(2), 0) << "no such track";
  // The second file starts at LBA 1000 and 00:02:00 is 2 * 75 = 150 sectors into it.
  EXPECT_EQ(reader_.TrackStartLBA(3), 1150);
  EXPECT_TRUE(reader_.TrackIsAudio(3));
  EXPECT_FALSE(reader_.TrackIsAudio(1));
  ASSERT_NE(reader_.SegmentForLBA(1000), nullptr);
  EXPECT_EQ(reader_.SegmentForLBA(1000)->first_lba, 1000u);
  uint8_t raw[2352];
  for (uint32_t lba : {0u, 999u, 1000u, 1499u}) {
    ASSERT_TRUE(reader_.ReadRawSector(lba, raw)) << lba;
    EXPECT_EQ(raw[100], static_cast<uint8_t>(lba & 0xFF)) << lba;
  }
  EXPECT_FALSE(reader_.ReadRawSector(1500, raw));

  // FILE lines but no TRACK or INDEX: one data track 1 at LBA 0.
  ASSERT_TRUE(reader_.Open(write("disc/plain.cue", "FILE \"track1.bin\" BINARY\n")));
  ASSERT_EQ(reader_.TrackCount(), 1u);
  EXPECT_EQ(reader_.TrackStartLBA(1), 0);
  EXPECT_FALSE(reader_.TrackIsAudio(1));
}

TEST_F(IsoReaderTest, OpenFailsOnBrokenInputAndLeavesTheReaderClosed) {
  write("ok.bin", std::string(2352 * 20, '\0'));
  write("empty.bin", "");
  struct Case {
    const char* name;
    const char* file;
    const char* contents;  // null: the file is not written
  };
  // Unquoted names are refused here, although identify_disc accepts them. In half.cue the first
  // file is fine, but one missing file fails the whole sheet.
  const std::vector<Case> cases = {
      {"missing path", "missing.iso", nullptr},
      {"cue naming a WAVE file", "wave.cue", "FILE \"ok.bin\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"},
      {"cue whose only FILE is unquoted", "unquoted.cue", "FILE ok.bin BINARY\n"},
      {"cue without FILE", "nofile.cue", "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"},
      {"cue naming a missing file", "gone.cue", "FILE \"gone.bin\" BINARY\n"},
      {"cue whose second file is missing", "half.cue", "FILE \"ok.bin\" BINARY\nFILE \"gone.bin\" BINARY\n"},
      {"empty image", "empty.bin", nullptr},
      {"folder", "", nullptr},
      {"cue naming a folder", "folder.cue", "FILE \".\" BINARY\n"},
  };
  for (const Case& c : cases) {
    // Null contents stand for a path that is tested as it is: a file that does not exist, the
    // empty one written above or, with an empty name, the temporary folder itself.
    const std::string path = c.contents ? write(c.file, c.contents) : (dir_.path() / c.file).string();
    // A good image is opened first, so the checks after the failure show that Open clears the
    // earlier state and does not just leave a new reader empty.
    ASSERT_TRUE(reader_.Open((dir_.path() / "ok.bin").string()));
    EXPECT_FALSE(reader_.Open(path)) << c.name;
    EXPECT_FALSE(reader_.IsOpen()) << c.name;
    EXPECT_EQ(reader_.GetSectorCount(), 0u) << c.name;
    EXPECT_EQ(reader_.TrackCount(), 0u) << c.name;
    EXPECT_EQ(reader_.GetBinPath(), "") << c.name;
  }

  // Only ".cue" and ".CUE" are cue sheets: ".Cue" is an image of its own text.
  ASSERT_TRUE(reader_.Open(write("mixed.Cue", "FILE \"gone.bin\" BINARY\n")));
  // The text is 23 bytes, less than a sector. Read as a sheet it would have failed on the missing
  // gone.bin, as gone.cue does above.
  EXPECT_EQ(reader_.GetSectorCount(), 0u);

  // A file shorter than one sector opens with no sectors; every read fails.
  ASSERT_TRUE(reader_.Open(write("tiny.bin", std::string(1000, 'x'))));
  EXPECT_EQ(reader_.GetSectorCount(), 0u);
  uint8_t sector[2048];
  EXPECT_FALSE(reader_.ReadSector(0, sector));
}

TEST_F(IsoReaderTest, TruncatedImageFailsTheMissingSectorAndKeepsReading) {
  std::string image = sample_image();
  image += std::string(1000, 'z');  // a partial last sector is dropped
  const std::string cooked = image.substr(0, image.size() - 1000);
  ASSERT_TRUE(reader_.Open(write("cut.iso", image)));
  EXPECT_EQ(reader_.GetSectorCount(), cooked.size() / 2048);
  uint8_t sector[2048];
  // This read past the end has to come first: the next one then checks that the failure leaves the
  // reader usable.
  EXPECT_FALSE(reader_.ReadSector(reader_.GetSectorCount(), sector));
  ASSERT_TRUE(reader_.ReadSector(16, sector)) << "an end-of-file does not block later reads";
  EXPECT_EQ(sector[0], 1);
}

TEST_F(IsoReaderTest, MalformedDirectoriesNeverReadOutsideTheImage) {
  std::string image = sample_image();
  // Root size beyond what the image holds, then one whose rounding overflows.
  for (uint32_t size : {0x00100000u, 0xFFFFFFFFu}) {
    std::string bad = image;
    // The root directory's record lies at byte 156 of the descriptor in sector 16, with the
    // directory size at byte 10 of the record and its first sector at byte 2.
    IsoBuilder::put_both(bad, 16 * 2048 + 156 + 10, size);
    // Open still succeeds; a bad root shows only as an empty listing and failed lookups.
    ASSERT_TRUE(reader_.Open(write("big.iso", bad)));
    EXPECT_TRUE(reader_.ListFiles("").empty()) << size;
    PS1::ISOFileEntry entry;
    EXPECT_FALSE(reader_.FindFile("MAIN.EXE", entry)) << size;
  }
  // A root extent past the end of the image.
  std::string far = image;
  IsoBuilder::put_both(far, 16 * 2048 + 156 + 2, 0x7FFFFFF0u);
  ASSERT_TRUE(reader_.Open(write("far.iso", far)));
  EXPECT_TRUE(reader_.ListFiles("").empty());

  // A root whose last record claims a longer identifier than its record holds,
  // and a record length that runs past the directory's buffer.
  std::string odd = image;
  const size_t root = IsoBuilder::kRootLba * 2048;
  // 33 fixed bytes and 7 for the identifier make 40, with no padding byte, so a name cut at the
  // record's end is exactly ABCDEFG.
  std::string rec = IsoBuilder::record("ABCDEFG", 7, 30, 10, false);
  rec[32] = static_cast<char>(200);
  size_t at = 0;
  while (odd[root + at] != 0) at += static_cast<uint8_t>(odd[root + at]);
  std::memcpy(&odd[root + at], rec.data(), rec.size());
  at += rec.size();
  // Records of 32 bytes or less are skipped; they lead the walk to the end.
  while (at + 250 <= 2048) {
    odd[root + at] = 32;
    at += 32;
  }
  // The filler stops at byte 1804, and 1804 + 250 = 2054 is 6 bytes more than the directory holds.
  odd[root + at] = static_cast<char>(250);
  ASSERT_TRUE(reader_.Open(write("odd.iso", odd)));
  const std::vector<PS1::ISOFileEntry> files = reader_.ListFiles("");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[3].entry_name, "ABCDEFG") << "cut at the record's end";
}

TEST_F(IsoReaderTest, DirectoriesAboveOneMebibyteAreRefused) {
  // The image is made sparse-large, so each claimed size lies inside it and
  // only the directory limit decides.
  std::string image = sample_image();
  const size_t root = IsoBuilder::kRootLba * 2048;
  size_t data_record = 0;
  // The identifier starts at byte 33 of a record. Testing the length byte first ends the walk
  // after the last record if DATA is missing, which the assertion below catches.
  while (image[root + data_record] != 0 && std::memcmp(&image[root + data_record + 33], "DATA", 4) != 0) {
    data_record += static_cast<uint8_t>(image[root + data_record]);
  }
  ASSERT_NE(image[root + data_record], 0);
  // A directory at the limit is read whole (the sectors after the real
  // records are read as further records, so only the first names are fixed).
  struct Case {
    uint32_t root_size;
    uint32_t folder_size;
    const char* root_first;  // "" when refused
    const char* folder_first;
  };
  // Both directories at exactly 1 MiB; the root one byte over, which also makes DATA impossible to
  // find; then only DATA over, which leaves the root listing intact.
  for (const Case& c : std::vector<Case>{{1u << 20, 1u << 20, "SYSTEM.CNF", "LEVEL1.BIN"},
                                         {(1u << 20) + 1, 2048, "", ""},
                                         {2048, (1u << 20) + 2048, "SYSTEM.CNF", ""}}) {
    std::string sized = image;
    IsoBuilder::put_both(sized, 16 * 2048 + 156 + 10, c.root_size);
    IsoBuilder::put_both(sized, root + data_record + 10, c.folder_size);
    const std::string path = write("sized.iso", sized);
    // 8 MiB is not a multiple of 2352, so the image is still taken as cooked. The added bytes are
    // zeros and leave room for 1 MiB from sector 18 or 23.
    std::filesystem::resize_file(path, 8u << 20);
    ASSERT_TRUE(reader_.Open(path));
    const auto first = [](const std::vector<PS1::ISOFileEntry>& v) { return v.empty() ? "" : v[0].entry_name; };
    EXPECT_EQ(first(reader_.ListFiles("")), c.root_first) << c.root_size;
    EXPECT_EQ(first(reader_.ListFiles("DATA")), c.folder_first) << c.folder_size;
  }
}

TEST_F(IsoReaderTest, RecordWithoutRoomForItsIdentifierNamesNothing) {
  // 33 bytes with an identifier length of 1: the identifier byte would be the
  // next record's length byte.
  std::string image = sample_image();
  const size_t root = IsoBuilder::kRootLba * 2048;
  size_t at = 0;
  while (image[root + at] != 0) at += static_cast<uint8_t>(image[root + at]);
  std::string bare = IsoBuilder::record("X", 1, 30, 10, false);
  // The builder made this record 34 bytes long; claiming 33 leaves the identifier length at 1 but
  // no byte for it.
  bare[0] = 33;
  const std::string next = IsoBuilder::record("LAST.BIN;1", 10, 31, 10, false);
  std::memcpy(&image[root + at], bare.data(), 33);
  at += 33;
  std::memcpy(&image[root + at], next.data(), next.size());
  at += next.size();
  // The same record again as the very last bytes of the directory, reached
  // over records without an identifier.
  const size_t last = 2048 - 33;
  // Stopping below 64 leaves 32 to 63 bytes for one closing record. Here the filler starts at 273
  // and stops at 1969, 46 bytes before `last`, so 46 is written as that record's length and the
  // walk lands exactly on byte 2015.
  while (last - at >= 64) {
    image[root + at] = 32;
    at += 32;
  }
  image[root + at] = static_cast<char>(last - at);
  std::memcpy(&image[root + last], bare.data(), 33);
  ASSERT_TRUE(reader_.Open(write("bare.iso", image)));
  std::vector<std::string> names;
  for (const PS1::ISOFileEntry& e : reader_.ListFiles("")) names.push_back(e.entry_name);
  EXPECT_EQ(names, (std::vector<std::string>{"SYSTEM.CNF", "MAIN.EXE", "DATA", "LAST.BIN"}));

  // Decoded alone from a buffer of exactly its length.
  const std::vector<uint8_t> alone(bare.begin(), bare.begin() + 33);
  PS1::ISOFileEntry e;
  // Byte 33 would lie outside the vector, so the record must be refused from its lengths without
  // reading the identifier.
  EXPECT_FALSE(reader_.ParseDirectoryRecord(alone.data(), e));
}

TEST_F(IsoReaderTest, DirectoryRecordDecoding) {
  PS1::ISOFileEntry e;
  e.entry_name = "keep";
  std::string short_rec = IsoBuilder::record("A", 1, 5, 6, false);
  short_rec[0] = 32;
  EXPECT_FALSE(reader_.ParseDirectoryRecord(reinterpret_cast<const uint8_t*>(short_rec.data()), e));
  std::string no_id = IsoBuilder::record("A", 1, 5, 6, true);
  no_id[32] = 0;
  EXPECT_FALSE(reader_.ParseDirectoryRecord(reinterpret_cast<const uint8_t*>(no_id.data()), e));
  // A refused record leaves the name alone but may already have changed other fields, so callers
  // must go by the return value before using the entry.
  EXPECT_EQ(e.entry_name, "keep");
  EXPECT_EQ(e.extent_lba, 5u) << "the fixed fields are stored even then";
  EXPECT_TRUE(e.is_directory);
  struct Case {
    std::string id;
    const char* name;
  };
  // Bytes 0 and 1 are the directory itself and its parent. The cut is made at the semicolon only,
  // so README. keeps its dot.
  for (const Case& c : std::vector<Case>{{std::string(1, '\0'), "."},
                                         {std::string(1, '\1'), ".."},
                                         {"MAIN.EXE;1", "MAIN.EXE"},
                                         {"README.;1", "README."}}) {
    const std::string r = IsoBuilder::record(c.id.data(), c.id.size(), 7, 8, false);
    ASSERT_TRUE(reader_.ParseDirectoryRecord(reinterpret_cast<const uint8_t*>(r.data()), e)) << c.name;
    EXPECT_EQ(e.entry_name, c.name);
  }
}

TEST_F(IsoReaderTest, FlatInterface) {
  uint8_t buf[2352];
  EXPECT_EQ(iso_open((dir_.path() / "missing.bin").string().c_str()), nullptr);
  // A null handle reads nothing and has no sectors, yet it reports one data track at LBA 0, the
  // same answer as a plain image.
  EXPECT_EQ(iso_read_sector(nullptr, 0, buf), 0);
  EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, sizeof(buf)), 0);
  EXPECT_EQ(iso_sector_count(nullptr), 0);
  EXPECT_EQ(iso_track_count(nullptr), 1);
  EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0);
  EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
  iso_close(nullptr);

  const std::string raw = IsoBuilder::to_raw(sample_image());
  IsoHandle* h = iso_open(write("game.bin", raw).c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(iso_sector_count(h), static_cast<int>(raw.size() / 2352));
  EXPECT_EQ(iso_track_count(h), 1);
  // The caller's buffer size is checked: one byte short of a whole raw sector is refused.
  EXPECT_EQ(iso_read_raw_sector(h, 16, buf, 2351), 0);
  ASSERT_EQ(iso_read_raw_sector(h, 16, buf, 2352), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2352), sector_of(raw, 16, 2352));
  ASSERT_EQ(iso_read_sector(h, 16, buf), 1);
  EXPECT_EQ(std::memcmp(buf + 1, "CD001", 5), 0);
  iso_close(h);
}

}  // namespace
