// "game.toml": identity, load layout with the EXE-header fallback,
// recompiler settings and patches, project root and output stem.
#include <gtest/gtest.h>

#include <stdexcept>
#include <toml.hpp>

#include "config/config_loader.h"
#include "config_test_util.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using cfgtest::error_of;
using VantrelV4::GameConfig;
using VantrelV4::load_game_config;

namespace {

// Checks load_game_config from file text to finished GameConfig, along with the project root
// search and the output stem rule it relies on. The fixture writes each text to game.toml in a
// temporary folder, and the tests compare either the loaded fields or the exact error. Several
// tests also place an executable, or a folder of that name, beside the file to show when the EXE
// header is consulted. Where one text breaks two rules, the expected error also pins the order of
// the checks.
constexpr const char* kMinimal = R"(
[game]
name = "Morlit"
exe = "bin/GAME.EXE"
load_address = "0x80010000"
text_size = "0x2000"

[recompiler]
seeds = "seeds.txt"
)";

class GameConfigTest : public ::testing::Test {
 protected:
  // The empty .gitignore marks this folder as the project root. Without it the search would go on
  // into the parents of the temporary folder and could stop at a marker there, which would change
  // every resolved path.
  GameConfigTest() { dir.write_file(".gitignore", ""); }
  fs::path write(const std::string& text) { return dir.write_file("game.toml", text); }
  std::string path_text() const { return (dir.path() / "game.toml").string(); }
  vtest::TempDir dir;
};

TEST_F(GameConfigTest, MinimalFileGetsDefaults) {
  const GameConfig c = load_game_config(write(kMinimal));
  const fs::path root = dir.path();
  EXPECT_EQ(c.config_path, root / "game.toml");
  EXPECT_EQ(c.project_root, root);
  EXPECT_EQ(c.name, "Morlit");
  EXPECT_EQ(c.id, "");
  // bin/GAME.EXE is never created, so the values below come from the file or from defaults, not
  // from a header.
  EXPECT_EQ(c.exe, root / "bin/GAME.EXE");
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010000u);  // the load address when neither key nor header says
  EXPECT_EQ(c.text_size, 0x2000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
  EXPECT_TRUE(c.discs.empty());
  EXPECT_FALSE(c.disc_crc_set);
  EXPECT_EQ(c.seeds, root / "seeds.txt");
  EXPECT_TRUE(c.bios_thunks.empty());
  EXPECT_EQ(c.out_dir, root / "generated");
  EXPECT_TRUE(c.strict);
  EXPECT_EQ(c.discovery, "whole-image");
  // The stem comes from the file name alone: the bin/ folder and the .EXE suffix are dropped.
  EXPECT_EQ(c.out_stem, "GAME");
  EXPECT_TRUE(c.patches.empty());
  // Widescreen and runtime defaults hold without their tables.
  EXPECT_TRUE(c.native_wide);
  EXPECT_TRUE(c.offer);
  EXPECT_FALSE(c.offer_ultrawide);
  // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(c.screen_w_imms, (std::vector<uint32_t>{320, 321}));
  EXPECT_EQ(c.screen_h_imms, (std::vector<uint32_t>{224, 241}));
  EXPECT_EQ(c.layer_base, 0x800971F8u);
  EXPECT_EQ(c.ring_cols, 64u);
  EXPECT_EQ(c.packet_cap, 1000u);
  EXPECT_EQ(c.runtime.language, "en");
  EXPECT_TRUE(c.runtime.bios_hle);
}

TEST_F(GameConfigTest, FullIdentityAndRecompilerKeys) {
  // load_address has no 0x prefix here and must still load. exe is set beside rom, and discs
  // beside disc, so the losing keys carry "ignored" names.
  const GameConfig c = load_game_config(write(R"(
[game]
name = "Morlit"
id = "SLUS-01234"
exe = "/abs/GAME.EXE"
rom = "ignored.bin"
load_address = "80010000"
entry_pc = "0x80012345"
text_size = "0x1F801"
stack_base = "0x801FFF00"
discs = ["a.cue", "/discs/b.cue"]
disc = "ignored.cue"
disc_crc = "0xDEADBEEF"
disc_sha1 = "ABCdef01"

[recompiler]
seeds = "s"
bios_thunks = "thunks.toml"
out_dir = "/out"
strict = false
discovery = "reachable"
out_stem = "custom"
)"));
  EXPECT_EQ(c.id, "SLUS-01234");
  EXPECT_EQ(c.exe, fs::path("/abs/GAME.EXE"));  // an absolute text replaces the root
  EXPECT_EQ(c.entry_pc, 0x80012345u);
  EXPECT_EQ(c.text_size, 0x1F801u);  // as written, not rounded
  EXPECT_EQ(c.stack_base, 0x801FFF00u);
  // Entries are resolved one by one: a.cue is joined to the root, while the absolute path stays as
  // it is.
  EXPECT_EQ(c.discs, (std::vector<fs::path>{dir.path() / "a.cue", "/discs/b.cue"}));
  // Presence is held apart from the value, so a checksum of 0 can still be told from an absent
  // key.
  EXPECT_TRUE(c.disc_crc_set);
  EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
  // The digest is lowercased on load, from ABCdef01.
  EXPECT_EQ(c.disc_sha1, "abcdef01");
  EXPECT_EQ(c.bios_thunks, dir.path() / "thunks.toml");
  EXPECT_EQ(c.out_dir, fs::path("/out"));
  EXPECT_FALSE(c.strict);
  EXPECT_EQ(c.discovery, "reachable");
  EXPECT_EQ(c.out_stem, "custom");
}

TEST_F(GameConfigTest, IdentityTableAndKeyPrecedence) {
  // [game] wins over [program]; [program] alone works; "disc" only without "discs".
  GameConfig c = load_game_config(write(R"(
[program]
name = "P"
exe = "p.exe"
[game]
name = "G"
rom = "main.bin"
load_address = "0x80010000"
text_size = "0x1000"
disc = "one.cue"
[recompiler]
seeds = "s"
)"));
  EXPECT_EQ(c.name, "G");
  // The tables are not merged. [game] has no exe key, yet p.exe from [program] is not borrowed;
  // rom in [game] is used instead.
  EXPECT_EQ(c.exe, dir.path() / "main.bin");
  EXPECT_EQ(c.out_stem, "main");
  EXPECT_EQ(c.discs, std::vector<fs::path>{dir.path() / "one.cue"});

  c = load_game_config(write(R"(
[program]
name = "P"
exe = "bin/"
load_address = "0x80010000"
text_size = "0x1000"
discs = []
disc = "one.cue"
[recompiler]
seeds = "s"
)"));
  EXPECT_EQ(c.name, "P");
  // An empty discs list still counts as present, so it suppresses disc.
  EXPECT_TRUE(c.discs.empty());
  EXPECT_EQ(c.out_stem, "");  // an exe text ending in a separator
}

// Each case rewrites part of the minimal file; the expected text has "{}"
// for the file's path, or names the library error type.
TEST_F(GameConfigTest, FailuresInOrder) {
  // Hex values must be quoted: the row with a bare 0x80010000 is a TOML integer and gives a type
  // error. The two layout rows name an executable that does not exist, so the header fallback has
  // nothing to offer.
  const struct {
    const char* doc;
    const char* error;  // exact text, or "out_of_range"/"type_error"
  } cases[] = {
      {"[recompiler]\nseeds='s'\n", "{}: missing [game] (or [program]) block"},
      {"[game]\nexe='x'\n[recompiler]\nseeds='s'\n", "out_of_range"},  // no name
      {"[program]\nname='n'\n[recompiler]\nseeds='s'\n", "{}: [game] missing 'exe' or 'rom' field"},
      {"[game]\nname='n'\nexe='missing.exe'\ntext_size='0x10'\n[recompiler]\nseeds='s'\n",
       "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
      {"[game]\nname='n'\nexe='missing.exe'\nload_address='0x80010000'\n[recompiler]\nseeds='s'\n",
       "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
      {"[game]\nname='n'\nexe='x'\nload_address=0x80010000\ntext_size='0x10'\n[recompiler]\nseeds='s'\n",
       "type_error"},
      {"[game]\nname='n'\nexe='x'\nload_address='0x80010000'\ntext_size='0x10'\ndisc_crc=''\n"
       "[recompiler]\nseeds='s'\n",
       "config field 'game.disc_crc': expected hex string, got '' (stoul)"},
      {"[game]\nname='n'\nexe='x'\nload_address='0x80010000'\ntext_size='0x10'\n",
       "{}: missing [recompiler] block"},
      {"[game]\nname='n'\nexe='x'\nload_address='0x80010000'\ntext_size='0x10'\n[recompiler]\n",
       "{}: [recompiler] missing 'seeds' field"},
      {"[game]\nname='n'\nexe='x'\nload_address='0x80010000'\ntext_size='0x10'\n[recompiler]\n"
       "seeds='s'\ndiscovery='Reachable'\n",
       "{}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
      {"[game]\nname='n'\nexe='x'\nload_address='0x80010000'\ntext_size='0x10'\n[recompiler]\n"
       "seeds='s'\nstrict='yes'\n",
       "type_error"},
      {"[game\nname='n'\n", "TOML syntax error in {}: "},  // prefix
  };
  for (const auto& c : cases) {
    const fs::path p = write(c.doc);
    const std::string want = cfgtest::with_path(c.error, path_text());
    // The handlers are separate because std::out_of_range is a logic_error, which the
    // runtime_error handler would not take. A wrong kind of error still fails the row, since each
    // handler compares what it caught with the expected text.
    try {
      load_game_config(p);
      // This records a failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "no error for:\n" << c.doc;
    } catch (const toml::type_error&) {
      EXPECT_EQ(want, "type_error") << c.doc;
    } catch (const std::out_of_range&) {
      EXPECT_EQ(want, "out_of_range") << c.doc;
    } catch (const std::runtime_error& e) {
      const std::string got = e.what();
      // Only the start is compared for syntax errors, because the parser's own description follows
      // the path.
      if (want.rfind("TOML syntax error", 0) == 0) {
        EXPECT_EQ(got.rfind(want, 0), 0u) << got;
      } else {
        EXPECT_EQ(got, want) << c.doc;
      }
    }
  }
}

TEST_F(GameConfigTest, InvalidUtf8IsRefusedWithItsLineBeforeParsing) {
  // Columns count bytes from 1 and point at the first byte of the bad sequence, not at the byte
  // that breaks it. In the third row a = 'x fills six columns, so 0xE0 is reported at 7.
  const struct {
    std::string line;  // the second line of the file
    const char* where;  // ":<line>: invalid UTF-8 (byte ..."
  } cases[] = {
      {"a = '\xC0'", ":2: invalid UTF-8 (byte 0xC0 at column 6)"},               // never a lead byte
      {"a = \"\xC1\x81\"", ":2: invalid UTF-8 (byte 0xC1 at column 6)"},         // overlong 'A'
      {"a = 'x\xE0\x80\x80'", ":2: invalid UTF-8 (byte 0xE0 at column 7)"},     // overlong three bytes
      {"# \xED\xA0\x80", ":2: invalid UTF-8 (byte 0xED at column 3)"},          // a surrogate, in a comment
      {"a = '\xF4\x90\x80\x80'", ":2: invalid UTF-8 (byte 0xF4 at column 6)"},  // above U+10FFFF
      {"a = '\xF5\x80\x80\x80'", ":2: invalid UTF-8 (byte 0xF5 at column 6)"},
      {"a = '\x80'", ":2: invalid UTF-8 (byte 0x80 at column 6)"},  // a stray continuation
      {"a = '\xE2\x82'", ":2: invalid UTF-8 (byte 0xE2 at column 6)"},  // cut short by the quote
      {"a = 1 # \xE2\x82", ":2: invalid UTF-8 (byte 0xE2 at column 9)"},  // cut short by the file's end
  };
  for (const auto& c : cases) {
    const fs::path p = write("[game]\n" + c.line);
    EXPECT_EQ(error_of([&] { load_game_config(p); }),
              path_text() + c.where + "; a TOML file must be UTF-8 text")
        << c.line;
  }
  // Every length of a valid sequence is taken as it is.
  std::string doc = kMinimal;
  // The new name mixes sequences of two, three and four bytes with plain ASCII.
  doc.replace(doc.find("Morlit"), 6, "M\xC3\xB6rlit \xE2\x9C\x93 \xF0\x9D\x84\x9E");
  EXPECT_EQ(load_game_config(write(doc)).name, "M\xC3\xB6rlit \xE2\x9C\x93 \xF0\x9D\x84\x9E");
}

TEST_F(GameConfigTest, MissingFileNamesAbsolutePath) {
  // The relative path is resolved against the working directory, so that is pinned to the
  // temporary folder to make the absolute path in the message predictable.
  vtest::ScopedCwd cwd(dir.path());
  EXPECT_EQ(error_of([] { load_game_config("nope/game.toml"); }),
            "game config not found: " + (dir.path() / "nope/game.toml").string());
}

TEST_F(GameConfigTest, LayoutFromExeHeader) {
  cfgtest::ExeSpec spec;
  spec.initial_pc = 0x00010100;  // KUSEG form: read as KSEG0
  spec.text_addr = 0x80010000;
  spec.text_size = 0x1F800;
  spec.saved_sp = 0x801FFF00;
  dir.write_file("GAME.EXE", cfgtest::bytes_text(cfgtest::make_exe(spec)));
  // Here the {} slot takes extra [game] keys instead of a path. Inserted text must end in a
  // newline, or [recompiler] would not start its own line.
  const char* base = "[game]\nname='n'\nexe='GAME.EXE'\n{}[recompiler]\nseeds='s'\n";

  GameConfig c = load_game_config(write(cfgtest::with_path(base, "")));
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010100u);
  // 0x1F800 is not a multiple of 0x1000, so it goes up to the next one, 0x20000.
  EXPECT_EQ(c.text_size, 0x20000u);  // rounded up to 4 KiB
  EXPECT_EQ(c.stack_base, 0x801FFF00u);

  // Keys override the header one at a time: these two win, while the load address still has to
  // come from the header. A size given in the file is not rounded.
  c = load_game_config(write(cfgtest::with_path(base, "text_size='0x1F801'\nentry_pc='0x80010004'\n")));
  EXPECT_EQ(c.text_size, 0x1F801u);
  EXPECT_EQ(c.entry_pc, 0x80010004u);

  // A saved stack pointer of 0 counts as not given, so the default applies. The executable has to
  // be written again because spec exists only in memory.
  spec.saved_sp = 0;
  dir.write_file("GAME.EXE", cfgtest::bytes_text(cfgtest::make_exe(spec)));
  c = load_game_config(write(cfgtest::with_path(base, "")));
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);

  // A header that fails its checks counts as not read.
  spec.magic = "PS-X EXF";
  // Only the magic is wrong and the other header fields are still good, but none of them may be
  // used, so the first missing key is reported.
  dir.write_file("GAME.EXE", cfgtest::bytes_text(cfgtest::make_exe(spec)));
  EXPECT_EQ(error_of([&] { load_game_config(write(cfgtest::with_path(base, ""))); }),
            "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
}

TEST_F(GameConfigTest, AllLayoutKeysNeverOpenTheExe) {
  // A folder where the executable should be would fail any read.
  fs::create_directories(dir.path() / "GAME.EXE");
  // All four values the header could supply are given, stack_base included; leaving one out would
  // bring the header back into play.
  const GameConfig c = load_game_config(write(R"(
[game]
name = "n"
exe = "GAME.EXE"
load_address = "0x80010000"
entry_pc = "0x80010000"
text_size = "0x1000"
stack_base = "0x801FFF00"
[recompiler]
seeds = "s"
)"));
  EXPECT_EQ(c.stack_base, 0x801FFF00u);
}

TEST_F(GameConfigTest, Patches) {
  // The text ends inside a complete [recompiler] table, so patch entries can be appended directly.
  const std::string head =
      "[game]\nname='n'\nexe='x'\nload_address='0x80010000'\ntext_size='0x10'\n[recompiler]\nseeds='s'\n";
  // Each entry ends in a newline with its table still open, so a key appended after the call, such
  // as note, belongs to that patch.
  const auto patch = [](const char* id, const char* addr) {
    return std::string("[[recompiler.patch]]\nid='") + id + "'\naddress='" + addr +
           "'\nexpected='0x00000000'\nreplacement='0x24020001'\n";
  };
  // The two addresses use different segments but differ physically, 0x00010000 and 0x00010004, so
  // they do not clash.
  const GameConfig ok = load_game_config(write(head + patch("a", "0x80010000") + "note='first'\n" +
                                               patch("b", "0x00010004")));
  ASSERT_EQ(ok.patches.size(), 2u);
  EXPECT_EQ(ok.patches[0].id, "a");
  EXPECT_EQ(ok.patches[0].note, "first");
  EXPECT_EQ(ok.patches[1].address, 0x00010004u);  // kept as written
  EXPECT_EQ(ok.patches[1].replacement, 0x24020001u);

  // Some rows break two rules to fix the order of checks. An empty id is reported before the odd
  // address, and a misaligned address or bad hex text before the repeated id. In the first row
  // 0x80010000 and 0xA0010000 both reduce to 0x00010000 once the segment bits are masked off, so
  // they are one site. 0x80010002 is even but not a multiple of 4.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {patch("a", "0x80010000") + patch("b", "0xA0010000"),
       "{}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
      {patch("", "0x80010001"), "recompiler.patch.id must not be empty"},
      {patch("a", "0x80010000") + patch("a", "0x80010002"),
       "{}: recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
      {patch("a", "0x80010000") + patch("a", "0x80010004"), "{}: duplicate [[recompiler.patch]] id 'a'"},
      {patch("a", "0x8001G000"), "config field 'recompiler.patch.address': expected hex string, got "
                                 "'0x8001G000' (trailing characters)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { load_game_config(write(head + c.body)); }),
              cfgtest::with_path(c.error, path_text()))
        << c.body;
  }
  // Single brackets make one table instead of an array of tables, which is refused even for a
  // single patch.
  EXPECT_THROW(load_game_config(write(head + "[recompiler.patch]\nid='x'\n")), toml::type_error);
}

TEST(ProjectRoot, NearestMarkerWithinEightFolders) {
  vtest::TempDir dir;
  dir.write_file("top/.git/HEAD", "");
  // The file sits two folders below the marker, so the relative paths must resolve against top and
  // not against a/b. The unknown [game.unused] table is there to be ignored.
  const fs::path cfg = dir.write_file("top/a/b/game.toml",
                                      "[game]\nname='n'\nexe='x.exe'\nload_address='0'\ntext_size='1'\n"
                                      "[recompiler]\nseeds='s'\nbios_thunks='t'\nout_dir='o'\n"
                                      "[game.unused]\n");
  const fs::path top = dir.path() / "top";
  EXPECT_EQ(VantrelV4::find_project_root(cfg), top);
  const GameConfig c = load_game_config(cfg);
  EXPECT_EQ(c.exe, top / "x.exe");
  EXPECT_EQ(c.seeds, top / "s");
  EXPECT_EQ(c.bios_thunks, top / "t");
  EXPECT_EQ(c.out_dir, top / "o");

  // Eight levels from the file's folder are searched, not nine.
  dir.write_file("deep/.gitignore", "");
  // The file's own folder counts as the first level: 7 down to 1 are seven folders, and deep is
  // the eighth. One folder further down, deep would be the ninth and out of reach.
  const fs::path eight = dir.path() / "deep/1/2/3/4/5/6/7";
  const fs::path nine = dir.path() / "deep/1/2/3/4/5/6/7/8";
  fs::create_directories(nine);
  EXPECT_EQ(VantrelV4::find_project_root(eight / "g.toml"), dir.path() / "deep");
  // With no marker in reach, the result is the file's own folder.
  EXPECT_EQ(VantrelV4::find_project_root(nine / "g.toml"), nine);
}

TEST(OutStem, Derive) {
  // The suffix is matched without regard to case, and an unlisted one such as .elf stays. This
  // differs from std::filesystem's stem(), which would turn x.elf into x and leave .exe whole.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"GAME.EXE", "GAME"}, {"main.bin", "main"}, {"x.elf", "x.elf"}, {".exe", ""},
               {"a.Bin", "a"},       {"exe", "exe"},       {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(VantrelV4::derive_out_stem(c.in), c.out) << c.in;
}

}  // namespace
