// The game-text image guard: which executable becomes the code guard's
// reference text (local file, disc file of the configured name, SYSTEM.CNF's
// boot file), what it registers, and the console line of each outcome.
#include "app/text_image_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "core/memory.h"
#include "tests/devices/iso_image.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::IsoBuilder;
using vtest::iso_file;
using vtest::iso_folder;

constexpr const char* kWarning =
    "vantrel: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch will be "
    "conservative\n";

// A PS-X EXE: a 2048-byte header (not read by the guard) and its payload.
std::string exe(const std::string& payload) { return std::string("PS-X EXE") + std::string(2040, '\0') + payload; }

std::string payload(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
  return s;
}

class TextImageGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { code_guard_reset(); }
  void TearDown() override { code_guard_reset(); }

  std::string arm(const std::string& exe_path, uint32_t load, const std::string& disc) {
    testing::internal::CaptureStdout();
    arm_text_image_guard(exe_path.c_str(), load, disc.c_str());
    return testing::internal::GetCapturedStdout();
  }

  // The guard holds `text` at RAM offset `at`: each word of RAM loaded with it
  // compares clean, the word after it is outside the reference, and a changed
  // word is caught.
  void expect_registered(uint32_t at, const std::string& text) {
    ASSERT_EQ(dirty_ram_text_image_registered(), 1);
    ASSERT_EQ(text.size() % 4, 0u);
    std::memcpy(memory_get_ram_ptr() + at, text.data(), text.size());
    EXPECT_EQ(dirty_ram_text_dispatch_classify(at), 1);
    EXPECT_EQ(dirty_ram_text_dispatch_classify(at + static_cast<uint32_t>(text.size()) - 4), 1);
    EXPECT_EQ(dirty_ram_text_dispatch_classify(at + static_cast<uint32_t>(text.size())), 0);
    memory_get_ram_ptr()[at + 4] ^= 0xFF;
    EXPECT_EQ(dirty_ram_text_dispatch_classify(at + 4), 3);
    std::memset(memory_get_ram_ptr() + at, 0, text.size());
  }

  std::string disc(const std::vector<vtest::IsoNode>& files) {
    return dir_.write_file("disc.iso", IsoBuilder::build("GUARD", files)).string();
  }

  vtest::TempDir dir_;
};

TEST_F(TextImageGuardTest, LocalExecutableWinsOverTheDisc) {
  const std::string text = payload(0x1000, 'L');
  const std::string local = dir_.write_file("GAME.EXE", exe(text)).string();
  const std::string image = disc({iso_file("GAME.EXE", exe(payload(0x800, 'D')))});
  EXPECT_EQ(arm(local, 0x80010000, image), "vantrel: text image guard armed (0x80010000..0x80011000, local EXE)\n");
  expect_registered(0x10000, text);
}

TEST_F(TextImageGuardTest, HeaderOnlyLocalFileFallsThroughToTheDiscFileOfTheSameName) {
  const std::string local = dir_.write_file("bin/GAME.EXE", exe("")).string();
  ASSERT_EQ(std::filesystem::file_size(local), 2048u);
  const std::string text = payload(0x1800, 'D');
  // The configured name is taken before SYSTEM.CNF's boot file.
  const std::string image = disc({iso_file("SYSTEM.CNF", "BOOT = cdrom:\\OTHER.EXE;1\n"),
                                  iso_file("OTHER.EXE", exe(payload(0x800, 'O'))), iso_file("GAME.EXE", exe(text))});
  EXPECT_EQ(arm(local, 0x80101000, image),
            "vantrel: text image guard armed (0x80101000..0x80102800, disc GAME.EXE)\n");
  expect_registered(0x101000, text);
}

TEST_F(TextImageGuardTest, SystemCnfBootLineNamesTheDiscFile) {
  const std::string text = payload(0x2000, 'B');
  struct Case {
    const char* cnf;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"BOOT = cdrom:\\NAME_123.45;1\r\nTCB = 4\r\n", "disc NAME_123.45"},
      {"boot=CDROM:/\\DATA\\NAME_123.45;1", "disc NAME_123.45"},
      {"BOOT = cdrom:name_123.45", "disc name_123.45"},
  };
  for (const Case& c : cases) {
    code_guard_reset();
    const std::string image = disc({iso_file("SYSTEM.CNF", c.cnf), iso_file("NAME_123.45", exe(text))});
    // The configured executable is neither local nor on the disc.
    EXPECT_EQ(arm((dir_.path() / "MISSING.EXE").string(), 0x80010000, image),
              std::string("vantrel: text image guard armed (0x80010000..0x80012000, ") + c.line + ")\n")
        << c.cnf;
    expect_registered(0x10000, text);
  }
}

TEST_F(TextImageGuardTest, WarningWhenNoSourceHoldsAnExecutable) {
  struct Case {
    const char* name;
    std::vector<vtest::IsoNode> files;  // empty: no disc path at all
  };
  const std::vector<Case> cases = {
      {"no disc", {}},
      {"boot file of header size only",
       {iso_file("SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1"), iso_file("MAIN.EXE", exe(""))}},
      {"boot file missing", {iso_file("SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1")}},
      {"no boot line", {iso_file("SYSTEM.CNF", "TCB = 4"), iso_file("MAIN.EXE", exe(payload(0x800, 'M')))}},
      {"folder boot path", {iso_file("SYSTEM.CNF", "BOOT = cdrom:\\BIN\\MAIN.EXE;1"),
                            iso_folder("BIN", {iso_file("MAIN.EXE", exe(payload(0x800, 'M')))})}},
  };
  for (const Case& c : cases) {
    code_guard_reset();
    const std::string image = c.files.empty() ? std::string() : disc(c.files);
    EXPECT_EQ(arm("", 0x80010000, image), kWarning) << c.name;
    EXPECT_EQ(dirty_ram_text_image_registered(), 0) << c.name;
  }
  // A disc image that cannot be opened, with a missing local executable.
  EXPECT_EQ(arm((dir_.path() / "GAME.EXE").string(), 0x80010000, (dir_.path() / "nowhere.iso").string()), kWarning);
}

TEST_F(TextImageGuardTest, DirectoryEntryLargerThanTheImageIsNotTrusted) {
  // The boot file's directory entry claims more than the image holds (a few
  // sectors); beyond what any executable can hold, the refusal says so.
  struct Case {
    uint32_t claimed;
    std::string output;
  };
  const std::vector<Case> cases = {
      {1u << 20, kWarning},
      {1u << 30,
       std::string("vantrel: text image guard: disc MAIN.EXE is 1073741824 bytes, more than a PS-X EXE can hold "
                   "(2099200); not used\n") +
           kWarning},
  };
  for (const Case& c : cases) {
    std::string image = IsoBuilder::build("GUARD", {iso_file("SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1"),
                                                    iso_file("MAIN.EXE", exe(payload(0x800, 'M')))});
    const size_t root = IsoBuilder::kRootLba * 2048;
    size_t at = 0;
    while (image[root + at] != 0) {
      if (std::memcmp(&image[root + at + 33], "MAIN.EXE", 8) == 0) IsoBuilder::put_both(image, root + at + 10, c.claimed);
      at += static_cast<uint8_t>(image[root + at]);
    }
    const std::string path = dir_.write_file("huge.iso", image).string();
    EXPECT_EQ(arm("", 0x80010000, path), c.output) << c.claimed;
  }
}

TEST_F(TextImageGuardTest, LocalExecutableIsReadUpToTheSizeOfRam) {
  // Header plus 2 MiB is the largest executable; one byte more is refused
  // before it is read, and the disc is asked instead.
  const std::string local = dir_.write_file("GAME.EXE", exe(payload(0x800, 'L'))).string();
  std::filesystem::resize_file(local, 2048 + (2u << 20));
  EXPECT_EQ(arm(local, 0x80000000, ""), "vantrel: text image guard armed (0x80000000..0x80200000, local EXE)\n");

  code_guard_reset();
  std::filesystem::resize_file(local, 2048 + (2u << 20) + 1);
  const std::string text = payload(0x800, 'D');
  const std::string image = disc({iso_file("GAME.EXE", exe(text))});
  EXPECT_EQ(arm(local, 0x80010000, image),
            "vantrel: text image guard: local EXE " + local +
                " is 2099201 bytes, more than a PS-X EXE can hold (2099200); not used\n"
                "vantrel: text image guard armed (0x80010000..0x80010800, disc GAME.EXE)\n");
  expect_registered(0x10000, text);

  // A folder in the executable's place is passed over quietly.
  code_guard_reset();
  std::filesystem::create_directories(dir_.path() / "FOLDER.EXE");
  EXPECT_EQ(arm((dir_.path() / "FOLDER.EXE").string(), 0x80010000, ""), kWarning);
}

TEST_F(TextImageGuardTest, ImageTheGuardRefusesLeavesTheEarlierOneInPlace) {
  const std::string text = payload(0x1000, 'A');
  const std::string first = dir_.write_file("FIRST.EXE", exe(text)).string();
  ASSERT_EQ(arm(first, 0x80010000, ""), "vantrel: text image guard armed (0x80010000..0x80011000, local EXE)\n");
  // Loaded past the end of RAM: the guard takes nothing, and keeps comparing
  // against the first image.
  const std::string second = dir_.write_file("SECOND.EXE", exe(payload(0x1000, 'B'))).string();
  EXPECT_EQ(arm(second, 0x80300000, ""), kWarning);
  expect_registered(0x10000, text);
}

}  // namespace
