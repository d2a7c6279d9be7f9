// Disc identification on images the tests build: the descriptor probes, the
// serial scan of boot paths, the expected-serial match, the region table, cue
// sheets and the whole-image CRC-32.
#include "devices/disc_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/crc32.h"
#include "tests/devices/iso_image.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::IsoBuilder;
using vtest::iso_file;
using VantrelV4::DiscIdentity;
using VantrelV4::identify_disc;

constexpr const char* kNoHeader = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";

// With a `cnf` of at most one sector the image is 22 sectors, 45056 bytes: descriptor at 32768,
// root directory in sector 18, SYSTEM.CNF in 19, MAIN.EXE in 20 and 21. The offsets and cut
// lengths further down rely on this.
std::string disc_with(const std::string& cnf, const std::string& volume = "GAME DISC") {
  return IsoBuilder::build(volume, {iso_file("SYSTEM.CNF", cnf), iso_file("MAIN.EXE", std::string(4096, 'x'))});
}

class DiscIdentityTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& data) { return dir_.write_file(name, data).string(); }
  // The last three arguments are the reference CRC-32, whether to compare with it and whether to
  // compute the image's own; 0, false, false leaves hashing out.
  DiscIdentity probe(const std::string& path, const std::string& expected = "") {
    return identify_disc(path, expected, 0, false, false);
  }
  vtest::TempDir dir_;
};

TEST_F(DiscIdentityTest, CookedAndRawImagesGiveSerialRegionAndVolume) {
  const std::string cooked = disc_with("BOOT = cdrom:\\SLUS_012.34;1\r\nTCB = 4\r\n");
  // The same descriptor sits at 16 * 2048 = 32768 in the cooked image and at 16 * 2352 + 24 =
  // 37656 in the raw one, so the two rounds cover both probe positions.
  for (const std::string& path : {write("game.iso", cooked), write("game.bin", IsoBuilder::to_raw(cooked))}) {
    const DiscIdentity id = probe(path);
    EXPECT_TRUE(id.opened) << path;
    EXPECT_TRUE(id.has_iso_header) << path;
    EXPECT_EQ(id.volume_id, "GAME DISC") << "inner blanks stay, trailing ones go";
    // The boot file SLUS_012.34 becomes SLUS-01234: the underscore turns into a dash, the dot goes
    // and the ";1" version is left off.
    EXPECT_EQ(id.serial, "SLUS-01234") << path;
    EXPECT_EQ(id.region, "NTSC-U") << path;
    EXPECT_EQ(id.message, "") << path;
    EXPECT_FALSE(id.expected_serial_set);
    EXPECT_FALSE(id.serial_matches);
    EXPECT_FALSE(id.hash_computed);
    EXPECT_EQ(id.image_crc32, 0u);
  }
}

TEST_F(DiscIdentityTest, SerialScanSkipsBootPathsThatAreNotSerials) {
  struct Case {
    const char* cnf;
    const char* serial;
    const char* region;
  };
  // In order: no separator and an unknown prefix, so a serial but no region; a doubled backslash
  // and a folder before the name; a path that is no serial, then a lower-case one behind CDROM:/;
  // a digit among the four letters, which sends the scan on to the next path; no serial at all,
  // which leaves both fields empty.
  const std::vector<Case> cases = {
      {"BOOT = cdrom:ABCD012.34", "ABCD-01234", ""},
      {"BOOT=cdrom:\\\\DIR\\SCES_000.01;1", "SCES-00001", "PAL"},
      {"BOOT = cdrom:\\MAIN.EXE;1\nX = CDROM:/slps_123.45;1", "SLPS-12345", "NTSC-J"},
      {"BOOT = cdrom:\\AB1D_012.34;1\nBOOT = cdrom:\\SLED_999.99", "SLED-99999", "PAL"},
      {"BOOT = cdrom:\\SHORT.EXE;1", "", ""},
  };
  for (const Case& c : cases) {
    const DiscIdentity id = probe(write("scan.iso", disc_with(c.cnf)));
    EXPECT_EQ(id.serial, c.serial) << c.cnf;
    EXPECT_EQ(id.region, c.region) << c.cnf;
  }
}

TEST_F(DiscIdentityTest, ExpectedSerialIsFoundInAnyOfItsForms) {
  struct Case {
    const char* cnf;
    const char* expected;
    bool matches;
    const char* region;
  };
  const std::vector<Case> cases = {
      {"BOOT = cdrom:\\SLUS_012.34;1", "SLUS-01234", true, "NTSC-U"},
      // Only the boot-file form is on the disc; the expected one is upper-cased.
      {"BOOT = cdrom:\\ABCD_012.34;1", "abcd-01234", true, ""},
      // Neither byte search finds a lower-case boot path; the scanned serial does.
      {"BOOT = cdrom:\\abcd_012.34;1", "ABCD-01234", true, ""},
      {"BOOT = cdrom:\\SLUS_012.34;1", "SLUS-99999", false, "NTSC-U"},
      // No serial on the disc: the region comes from the expected one.
      {"BOOT = cdrom:\\MAIN.EXE;1", "SCES-00001", false, "PAL"},
  };
  for (const Case& c : cases) {
    const DiscIdentity id = probe(write("m.iso", disc_with(c.cnf)), c.expected);
    EXPECT_TRUE(id.expected_serial_set);
    EXPECT_EQ(id.serial_matches, c.matches) << c.cnf << " / " << c.expected;
    EXPECT_EQ(id.region, c.region) << c.cnf << " / " << c.expected;
  }
}

TEST_F(DiscIdentityTest, DescriptorProbesAtTheTwoSectorSixteenPositions) {
  // Each probe needs a whole 2048-byte sector. The raw position ends at 37656 + 2048 = 39704 and
  // the cooked one at 32768 + 2048 = 34816, so the two cuts below are each one byte short of a
  // limit.
  const std::string cooked = disc_with("BOOT = cdrom:\\SLUS_012.34;1");
  // 39703 bytes: probed only at 32768, where a cooked descriptor sits.
  EXPECT_TRUE(probe(write("a.iso", cooked.substr(0, 39703))).has_iso_header);
  // 34815 bytes: too short for either probe.
  const DiscIdentity short_id = probe(write("b.iso", cooked.substr(0, 34815)), "slps-00001");
  EXPECT_TRUE(short_id.opened);
  EXPECT_FALSE(short_id.has_iso_header);
  EXPECT_EQ(short_id.message, kNoHeader);
  // The image opened but has no descriptor, so the region falls back to the expected serial, with
  // slps read as SLPS.
  EXPECT_EQ(short_id.region, "NTSC-J");
  EXPECT_EQ(short_id.serial, "");

  // Version byte 2 is not a descriptor.
  std::string v2 = cooked;
  v2[16 * 2048 + 6] = 2;
  EXPECT_EQ(probe(write("v2.iso", v2)).message, kNoHeader);

  // A raw image is found by the first probe even when its bytes at 32768
  // look like a descriptor too.
  std::string raw = IsoBuilder::to_raw(cooked);
  const std::string decoy = IsoBuilder::to_raw(disc_with("x", "DECOY"));
  // Bytes 32768 to 34815 lie in raw sectors 13 and 14, so the real descriptor at 37656 stays whole
  // and the volume name tells which of the two was read.
  raw.replace(32768, 2048, decoy.substr(37656, 2048));
  EXPECT_EQ(probe(write("raw.bin", raw)).volume_id, "GAME DISC");
}

TEST_F(DiscIdentityTest, VolumeIdentifierKeepsNulsAndDropsTrailingBlanks) {
  struct Case {
    // std::string instead of const char*, since the last case holds NULs that would end a C string
    // early.
    std::string bytes;
    std::string volume;
  };
  const std::vector<Case> cases = {{"ABC" + std::string(29, ' '), "ABC"},
                                   {std::string(32, ' '), ""},
                                   {"AB\t" + std::string(29, ' '), "AB"},
                                   {"AB" + std::string(30, '\0'), "AB" + std::string(30, '\0')}};
  for (const Case& c : cases) {
    std::string image = disc_with("");
    // The identifier field is 32 bytes at offset 40 of the descriptor. Each case supplies exactly
    // 32 bytes; a shorter one would shift the rest of the image.
    image.replace(16 * 2048 + 40, 32, c.bytes);
    EXPECT_EQ(probe(write("v.iso", image)).volume_id, c.volume);
  }
}

TEST_F(DiscIdentityTest, RegionFollowsTheSerialPrefix) {
  // Without a descriptor the region comes straight from the expected serial.
  const std::string path = write("blank.bin", std::string(100, '\0'));
  struct Case {
    const char* serial;
    const char* region;
  };
  // The prefix alone decides: a dash, an underscore or no separator may follow it, lower case
  // counts as upper, and LSP9 shows that a digit can belong to it. Two characters are too few and
  // give no region.
  for (const Case& c : std::vector<Case>{{"ab", ""},
                                          {"slps-00001", "NTSC-J"},
                                          {"LSP9-12345", "NTSC-U"},
                                          {"SCED_123.45", "PAL"},
                                          {"ESPM00001", "NTSC-J"},
                                          {"XXXX-00001", ""}}) {
    EXPECT_EQ(probe(path, c.serial).region, c.region) << c.serial;
  }
}

TEST_F(DiscIdentityTest, CueSheetsProbeTheirFirstBinaryFile) {
  const std::string cooked = disc_with("BOOT = cdrom:\\SLUS_012.34;1");
  // The sheets name the file without a folder, so this works only if names are resolved against
  // the cue sheet's own folder.
  write("disc/first.bin", cooked);
  // Has no descriptor, so has_iso_header tells which of the two files was probed.
  write("disc/second.bin", std::string(100, '\0'));
  struct Case {
    const char* name;
    const char* cue;
    bool header;
  };
  const std::vector<Case> cases = {
      {"quoted", "FILE \"first.bin\" BINARY\nFILE \"second.bin\" BINARY\n", true},
      {"lower case", "file \"first.bin\" binary\n", true},
      {"unquoted", "FILE first.bin BINARY\n", true},
      {"first BINARY line wins", "FILE \"second.bin\" BINARY\nFILE \"first.bin\" BINARY\n", false},
  };
  for (const Case& c : cases) {
    const DiscIdentity id = probe(write("disc/game.cue", c.cue));
    EXPECT_TRUE(id.opened) << c.name;
    EXPECT_EQ(id.has_iso_header, c.header) << c.name;
  }
  EXPECT_EQ(probe(write("disc/upper.CUE", "FILE \"first.bin\" BINARY\n")).serial, "SLUS-01234");

  // No usable FILE line: the cue sheet itself is probed.
  const DiscIdentity self = probe(write("disc/none.cue", "REM nothing\n"));
  EXPECT_TRUE(self.opened);
  EXPECT_EQ(self.message, kNoHeader);

  // A named file that does not exist, and an image that does not exist.
  for (const std::string& path : {write("disc/gone.cue", "FILE \"gone.bin\" BINARY\n"),
                                  (dir_.path() / "missing.iso").string(), (dir_.path() / "disc").string()}) {
    // A failed open still records which comparisons were requested, but computes nothing and,
    // unlike an image without a descriptor, does not take a region from the expected serial. The
    // third path is a folder.
    const DiscIdentity id = identify_disc(path, "SLUS-01234", 0, true, true);
    EXPECT_FALSE(id.opened);
    EXPECT_EQ(id.message, "Could not open the disc image or its CUE-referenced BIN file.");
    EXPECT_EQ(id.region, "");
    EXPECT_TRUE(id.expected_serial_set);
    EXPECT_TRUE(id.reference_hash_set);
    EXPECT_FALSE(id.hash_computed);
  }
}

TEST_F(DiscIdentityTest, WholeImageCrcOverSeveralBlocks) {
  // 2.5 MiB: two whole 1 MiB blocks and a partial one.
  std::string image = disc_with("BOOT = cdrom:\\SLUS_012.34;1");
  image.resize((5u << 20) / 2);
  // Filling starts at byte 81920, past the 45056 bytes of the disc, so the descriptor survives. i
  // * 31 alone repeats every 256 bytes; adding i >> 20 gives each 1 MiB block different contents,
  // so a block read twice or out of order changes the CRC.
  for (size_t i = 40 * 2048; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 20));
  const std::string path = write("big.iso", image);
  const uint32_t crc = crc32_compute(image.data(), image.size());

  const DiscIdentity computed = identify_disc(path, "", 0, false, true);
  EXPECT_TRUE(computed.hash_computed);
  EXPECT_EQ(computed.image_crc32, crc);
  EXPECT_FALSE(computed.hash_matches) << "no comparison was asked for";
  EXPECT_FALSE(computed.reference_hash_set);

  EXPECT_TRUE(identify_disc(path, "", crc, true, true).hash_matches);
  const DiscIdentity wrong = identify_disc(path, "", crc ^ 1, true, true);
  EXPECT_TRUE(wrong.hash_computed);
  EXPECT_FALSE(wrong.hash_matches);
  // A reference value does not start the computation by itself; the last argument does.
  EXPECT_FALSE(identify_disc(path, "", crc, true, false).hash_computed);

  // Without a descriptor the computation flag has no effect.
  const DiscIdentity none = identify_disc(write("plain.bin", std::string(5000, 'a')), "", 0, true, true);
  EXPECT_FALSE(none.hash_computed);
  EXPECT_EQ(none.image_crc32, 0u);
}

}  // namespace
