// A PS-X EXE made by the guest tool chain from tiny_exe.S.
#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "config/ps1_exe_parser.h"
#include "tests/support/temp_dir.h"

namespace {

// Parses a really built executable, then names it in a minimal game.toml and checks that the load
// address, entry point, text size and stack come from its header.
TEST(RealExe, ParsesAndFillsTheGameLayout) {
  std::string msg;
  const auto exe = Vantrel::PS1ExeParser::parse_file(VANTREL_TINY_EXE, msg);
  ASSERT_TRUE(exe) << msg;
  EXPECT_EQ(msg, "");
  EXPECT_EQ(exe->header.text_addr, 0x80010000u);
  EXPECT_EQ(exe->header.initial_pc, 0x80010000u);  // _start leads the text
  EXPECT_EQ(exe->header.text_size % 2048, 0u);
  ASSERT_GE(exe->data.size(), 4u);
  // li $v0, 1 is addiu $v0, $zero, 1.
  const uint32_t first = exe->data[0] | exe->data[1] << 8 | exe->data[2] << 16 | exe->data[3] << 24;
  EXPECT_EQ(first, 0x24020001u);

  vtest::TempDir dir;
  dir.write_file(".gitignore", "");
  const auto cfg = VantrelV4::load_game_config(dir.write_file(
      "game.toml", std::string("[game]\nname='tiny'\nexe='") + VANTREL_TINY_EXE + "'\n[recompiler]\nseeds='s'\n"));
  EXPECT_EQ(cfg.load_address, 0x80010000u);
  EXPECT_EQ(cfg.entry_pc, 0x80010000u);
  // The config holds the page-rounded size, not the header's: 0x800 would become 0x1000.
  EXPECT_EQ(cfg.text_size, (exe->header.text_size + 0xFFFu) & ~0xFFFu);
  // A zero saved_sp means the header gives no stack, so the loader falls back to 0x801FFFF0.
  EXPECT_EQ(cfg.stack_base, exe->header.saved_sp ? exe->header.saved_sp : 0x801FFFF0u);
}

}  // namespace
