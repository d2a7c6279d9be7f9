// The recompiler's BIOS configuration file.
#include <gtest/gtest.h>

#include <stdexcept>
#include <toml.hpp>

#include "config/config_loader_bios.h"
#include "config_test_util.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using VantrelV4::BiosConfig;
using VantrelV4::load_bios_config;

namespace {

// Checks how load_bios_config turns BIOS TOML text into a BiosConfig and which error a bad file
// raises. The helpers write the text to bios.toml in a temporary folder and load it from there, so
// a later load in the same test replaces the earlier file. That folder is also the expected
// project root, which is why the relative paths are compared with it.
class BiosConfigTest : public ::testing::Test {
 protected:
  BiosConfigTest() { dir.write_file("CMakeLists.txt", ""); }
  BiosConfig load(const std::string& text) { return load_bios_config(dir.write_file("bios.toml", text)); }
  std::string error(const std::string& text) {
    return cfgtest::error_of([&] { load(text); });
  }
  std::string path() const { return (dir.path() / "bios.toml").string(); }
  vtest::TempDir dir;
};

TEST_F(BiosConfigTest, FullFile) {
  const BiosConfig c = load(R"(
[game]
name = "ignored"
rom = "ignored.bin"
[program]
name = "SCPH1001"
id = "bios"
rom = "bios/SCPH1001.BIN"
exe = "ignored.exe"
load_address = "0xBFC00000"
text_size = "0x80000"
[recompiler]
seeds = "bios_seeds.txt"
strict = false
[[recompiler.bios_vectors]]
ram_addr = "0xA0"
index_reg = 9
table_rom_addr = "0xBFC10000"
table_count = 192
table_ram_addr = "0x200"
[[recompiler.bios_vectors]]
ram_addr = "0xB0"
index_reg = 9
table_rom_addr = "0xBFC10300"
table_count = 94
[[recompiler.bios_aliases]]
ram_addr = "0x500"
target_key = "0x1FC10000"
[runtime]
bios_hle = false
)");
  EXPECT_EQ(c.config_path, dir.path() / "bios.toml");
  EXPECT_EQ(c.project_root, dir.path());
  // [program] wins when both tables are present, the reverse of the game loader, so nothing from
  // [game] may show up here.
  EXPECT_EQ(c.name, "SCPH1001");
  EXPECT_EQ(c.id, "bios");
  EXPECT_EQ(c.rom, dir.path() / "bios/SCPH1001.BIN");  // "rom" first
  EXPECT_EQ(c.load_address, 0xBFC00000u);
  // The file has no entry_pc key, so the entry point falls back to the load address.
  EXPECT_EQ(c.entry_pc, 0xBFC00000u);
  EXPECT_EQ(c.text_size, 0x80000u);
  EXPECT_EQ(c.seeds, dir.path() / "bios_seeds.txt");
  EXPECT_EQ(c.out_dir, dir.path() / "generated");
  EXPECT_FALSE(c.strict);
  EXPECT_EQ(c.out_stem, "SCPH1001");
  ASSERT_EQ(c.vectors.size(), 2u);
  EXPECT_EQ(c.vectors[0].ram_addr, 0xA0u);
  EXPECT_EQ(c.vectors[0].index_reg, 9u);
  EXPECT_EQ(c.vectors[0].table_rom_addr, 0xBFC10000u);
  EXPECT_EQ(c.vectors[0].table_count, 192u);
  EXPECT_EQ(c.vectors[0].table_ram_addr, 0x200u);
  EXPECT_EQ(c.vectors[1].table_ram_addr, 0u);  // absent
  ASSERT_EQ(c.aliases.size(), 1u);
  // The physical form is kept as written, not turned into 0xBFC10000.
  EXPECT_EQ(c.aliases[0].target_key, 0x1FC10000u);
  EXPECT_FALSE(c.runtime.bios_hle);
}

TEST_F(BiosConfigTest, Failures) {
  const char* rec = "[recompiler]\nseeds='s'\n";
  const std::string game_only = "[game]\nname='b'\nload_address='0'\ntext_size='1'\n";
  // Only the image key is absent. The message says [program] even though the values came from
  // [game].
  EXPECT_EQ(error(game_only + rec), path() + ": [program] missing 'rom' or 'exe' field");
  EXPECT_EQ(error(rec), path() + ": missing [program] (or [game]) block");
  EXPECT_EQ(error("[program]\nname='b'\nrom='r'\nload_address='0'\ntext_size='1'\n"), path() + ": missing [recompiler] block");
  EXPECT_EQ(error("[program]\nname='b'\nrom='r'\nload_address='0'\ntext_size='1'\n[recompiler]\n"),
            path() + ": [recompiler] missing 'seeds' field");
  // 'q' has no leading hex digit, so the conversion itself fails, and the message names the key
  // instead of the file.
  EXPECT_EQ(error("[program]\nname='b'\nrom='r'\nload_address='q'\ntext_size='1'\n" + std::string(rec)),
            "config field 'program.load_address': expected hex string, got 'q' (stoul)");
  // No "text_size": the library's key error, and no image is opened to fill it in.
  EXPECT_THROW(load("[program]\nname='b'\nrom='r'\nload_address='0'\n" + std::string(rec)), std::out_of_range);
  // This vector lacks index_reg, which is required, unlike table_ram_addr, which reads as 0 when
  // absent.
  EXPECT_THROW(load("[program]\nname='b'\nrom='r'\nload_address='0'\ntext_size='1'\n" + std::string(rec) +
                    "[[recompiler.bios_vectors]]\nram_addr='0xA0'\ntable_rom_addr='0'\ntable_count=1\n"),
               std::out_of_range);
  // The text so far ends inside [recompiler], so the appended key lands in that table, with an
  // integer where an array is needed.
  EXPECT_THROW(load("[program]\nname='b'\nrom='r'\nload_address='0'\ntext_size='1'\n" + std::string(rec) +
                    "bios_aliases = 5\n"),
               toml::type_error);
  // Columns count bytes from 1: name=' takes six, so the bad byte is the seventh.
  EXPECT_EQ(error("[program]\nname='\xC0'\n"),
            path() + ":2: invalid UTF-8 (byte 0xC0 at column 7); a TOML file must be UTF-8 text");
  EXPECT_EQ(cfgtest::error_of([&] { load_bios_config(dir.path() / "none.toml"); }),
            "config file not found: " + (dir.path() / "none.toml").string());
}

}  // namespace
