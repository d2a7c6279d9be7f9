// Game options: "game_options.toml", the ".options" file and the store.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <toml.hpp>

#include "config/game_options.h"
#include "config_test_util.h"
#include "core/memory.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using VantrelV4::GameOption;
using VantrelV4::load_game_options;

namespace {

// Covers two layers: load_game_options turns game_options.toml into a list of options, and the
// game_options_* functions keep their values between runs. Configuring the store names the guest
// addresses and reads the ".options" file; psx_game_option_store then answers with the loaded
// value or the one passed in, and saving writes values back to the file. The store and guest RAM
// are shared by the whole process, so the fixture resets them around its tests. An options file
// must be written before arm(), which is what reads it.
constexpr uint32_t kDifficulty = 0x800F0000;
constexpr uint32_t kVolume = 0x800F0010;

class GameOptionsTest : public ::testing::Test {
 protected:
  GameOptionsTest() {
    game_options_reset();
    // Zeroed RAM matters to the save tests, which expect no file while the options are all zero
    // and nothing was loaded.
    std::memset(memory_get_ram_ptr(), 0, kRamSize);
  }
  ~GameOptionsTest() override { game_options_reset(); }

  std::string options_path() const { return (dir.path() / "SLUS-00001.options").string(); }
  void write_options(const std::string& text) const { dir.write_file("SLUS-00001.options", text); }
  std::string read_options() const { return vtest::read_file(options_path()); }
  // difficulty: 1 byte, 0..5; volume: 2 bytes, no range.
  void arm() const {
    // Parallel arrays: index i describes one option across all five. INT32_MIN with INT32_MAX
    // stands for no range. The arrays are gone when arm() returns, though the store is used
    // afterwards.
    const uint32_t addrs[] = {kDifficulty, kVolume};
    const uint8_t sizes[] = {1, 2};
    const char* names[] = {"difficulty", "volume"};
    const int32_t mins[] = {0, INT32_MIN};
    const int32_t maxs[] = {5, INT32_MAX};
    game_options_configure(options_path().c_str(), addrs, sizes, names, mins, maxs, 2);
  }
  // The mask drops the segment bits of a guest address, leaving an offset into the RAM buffer.
  static void poke(uint32_t addr, uint8_t v) { memory_get_ram_ptr()[addr & kRamMask] = v; }
  static std::string json() {
    char buf[4096];
    game_options_debug_json(buf, sizeof buf);
    return buf;
  }

  vtest::TempDir dir;
};

TEST(GameOptionsToml, ReadsOptionsAndRanges) {
  vtest::TempDir dir;
  // A missing file, an empty path and a file without any [[option]] give an empty list, not an
  // error.
  EXPECT_TRUE(load_game_options(dir.path() / "game_options.toml").empty());
  EXPECT_TRUE(load_game_options("").empty());
  EXPECT_TRUE(load_game_options(dir.write_file("a.toml", "title = 'x'\n")).empty());
  const auto opts = load_game_options(dir.write_file("game_options.toml", R"(
[[option]]
name = "difficulty"
addr = "0x800F0000"
size = 1
init_store_pc = "0x80012340"
max = 5
[[option]]
name = "volume"
addr = "800F0010"
size = 2
min = 10
[[option]]
name = "signed"
addr = "0x800F0020"
size = 1
min = -3
max = -1
)"));
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].addr, 0x800F0000u);
  EXPECT_EQ(opts[0].init_store_pc, 0x80012340u);
  EXPECT_TRUE(opts[0].has_range);
  EXPECT_EQ(opts[0].min, 0);  // "max" alone: from 0
  EXPECT_EQ(opts[0].max, 5);
  EXPECT_FALSE(opts[1].has_range);  // "min" alone is ignored
  EXPECT_EQ(opts[1].size, 2);
  EXPECT_EQ(opts[2].min, -3);
}

TEST(GameOptionsToml, Errors) {
  vtest::TempDir dir;
  const auto error = [&](const std::string& body) {
    return cfgtest::error_of([&] { load_game_options(dir.write_file("g.toml", "[[option]]\n" + body)); });
  };
  EXPECT_EQ(error("name='d'\naddr='0x800F0000'\nsize=3\n"), "game_options [[option]] 'd' size must be 1 or 2: 3");
  // Sizes that are 1 or 2 only in their low 32 bits.
  EXPECT_EQ(error("name='d'\naddr='0x800F0000'\nsize=4294967297\n"),
            "game_options [[option]] 'd' size must be 1 or 2: 4294967297");
  // This is -2^32 + 2, so its low 32 bits are 2. The size has to be checked before it is narrowed.
  EXPECT_EQ(error("name='d'\naddr='0x800F0000'\nsize=-4294967294\n"),
            "game_options [[option]] 'd' size must be 1 or 2: -4294967294");
  EXPECT_EQ(error("name='d'\naddr='0x800F0000'\nsize=1\nmin=6\nmax=5\n"), "game_options 'd' max (5) < min (6)");
  EXPECT_EQ(error("name='d'\naddr='q'\nsize=1\n"),
            "config field 'game_options [[option]] 'd' addr': expected hex string, got 'q' (stoul)");
  EXPECT_EQ(error("name='d'\naddr='0'\nsize=1\ninit_store_pc='-'\n"),
            "config field 'game_options 'd' init_store_pc': expected hex string, got '-' (stoul)");
  EXPECT_EQ(error("name='\xC0'\n"),
            (dir.path() / "g.toml").string() + ":2: invalid UTF-8 (byte 0xC0 at column 7); a TOML file must be UTF-8 text");
  // A missing name surfaces as the TOML library's own exception, so only its type is checked.
  EXPECT_THROW(load_game_options(dir.write_file("g.toml", "[[option]]\naddr='0'\nsize=1\n")), std::out_of_range);
  EXPECT_THROW(load_game_options(dir.write_file("g.toml", "option = 1\n")), toml::type_error);
}

TEST_F(GameOptionsTest, OptionsFileLines) {
  const struct {
    const char* text;
    bool loaded;
    int32_t value;
  } cases[] = {
      {"difficulty=0x2\n", true, 2},  {"difficulty=02\n", true, 2},  {"difficulty= 2\n", true, 2},
      {"difficulty =2\n", false, 0},  // the key is taken as written
      {"difficulty=abc\n", true, 0},  // no digits read as 0, which is in range
      {"difficulty=6\n", false, 0},   // out of range: rejected
      {"# difficulty=3\n", false, 0}, {"difficulty\n", false, 0},
      {"difficulty=1\ndifficulty=4\n", true, 4},  // a later line wins
      {"format_version=0\ndifficulty=3\n", true, 3},
  };
  for (const auto& c : cases) {
    write_options(c.text);
    arm();
    // The 77 plays the value the game is about to store, and it comes back when nothing was
    // loaded. It lies outside 0..5, so no accepted value can be mistaken for it. Arming again also
    // drops the previous row's value: "difficulty =2" must give 77 although the row before it
    // loaded 2.
    EXPECT_EQ(psx_game_option_store(kDifficulty, 77), c.loaded ? static_cast<uint32_t>(c.value) : 77u) << c.text;
  }
  write_options("difficulty=9\n");
  arm();
  // have_file stays 0 although the file opened, because its only line was rejected.
  EXPECT_NE(json().find("\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":1"), std::string::npos) << json();
}

TEST_F(GameOptionsTest, NewerFormatVersionStopsReading) {
  write_options("difficulty=3\nformat_version=2\nvolume=9\n");
  arm();
  // The difficulty line comes before the version line and was already read, yet it is withheld
  // once the newer version is seen.
  EXPECT_EQ(psx_game_option_store(kDifficulty, 1), 1u);  // not used
  EXPECT_NE(json().find("\"version_rejected\":1"), std::string::npos);
  EXPECT_NE(json().find("\"loaded\":3,\"valid\":1"), std::string::npos);  // visible in diagnostics
  // A file that was not understood is not replaced at exit.
  poke(kDifficulty, 4);
  // RAM now differs from the file, so an ordinary save would rewrite it; the text must stay
  // exactly the same.
  game_options_save_now();
  EXPECT_EQ(read_options(), "difficulty=3\nformat_version=2\nvolume=9\n");
}

// The top address bits only select a segment, so 0x800F0010, 0xA00F0010 and 0x000F0010 reach the
// same option.
TEST_F(GameOptionsTest, QueryMatchesEverySegmentForm) {
  write_options("volume=300\n");
  arm();
  EXPECT_EQ(psx_game_option_store(0xA00F0010, 5), 300u);
  EXPECT_EQ(psx_game_option_store(0x000F0010, 5), 300u);
  EXPECT_EQ(psx_game_option_store(kDifficulty, 5), 5u);  // armed but not loaded
  EXPECT_EQ(psx_game_option_store(0x80000000, 5), 5u);   // not armed
}

TEST_F(GameOptionsTest, SaveWritesGuestMemory) {
  arm();  // no file yet
  game_options_save_now();
  EXPECT_FALSE(fs::exists(options_path()));  // all zero, nothing loaded: no file

  poke(kVolume, 0x02);
  poke(kVolume + 1, 0x01);
  game_options_save_now();
  // The two volume bytes are little-endian: 0x02 then 0x01 is 0x0102 = 258. Once a file is
  // written, an option that is still zero gets its line too.
  EXPECT_EQ(read_options(),
            "# Persistent game options (issue #5). Written by the runtime on exit.\n"
            "format_version=1\ndifficulty=0\nvolume=258\n");
  // Through a temporary file: nothing else is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

// Saving takes an option from RAM only if psx_game_option_store has handed its loaded value to the
// game. Otherwise the loaded value is written back, so a setting survives a run that never asked
// for it.
TEST_F(GameOptionsTest, StoredValuesNeverHandedToTheGameAreKept) {
  write_options("difficulty=3\nvolume=1000\n");
  arm();
  // The game was never given the stored difficulty; RAM holds its own default.
  poke(kDifficulty, 1);
  // The stored volume was handed over, and the player then changed it.
  EXPECT_EQ(psx_game_option_store(kVolume, 0), 1000u);
  poke(kVolume, 0x34);
  poke(kVolume + 1, 0x12);
  // Difficulty was never asked for, so 3 is kept over the 1 in RAM. Volume was, so RAM wins: bytes
  // 0x34, 0x12 are 0x1234 = 4660.
  game_options_save_now();
  EXPECT_EQ(read_options(),
            "# Persistent game options (issue #5). Written by the runtime on exit.\n"
            "format_version=1\ndifficulty=3\nvolume=4660\n");
}

TEST_F(GameOptionsTest, SlotLimitsAndNames) {
  std::vector<uint32_t> addrs(40);
  std::vector<uint8_t> sizes(40, 1);
  std::vector<std::string> names(40);
  std::vector<const char*> name_ptrs(40);
  for (int i = 0; i < 40; i++) {
    addrs[i] = 0x800F0000 + i;
    names[i] = "opt" + std::to_string(i);
    name_ptrs[i] = names[i].c_str();
  }
  names[0] = std::string(40, 'n');
  // Assigning a new string to names[0] can move its text, so the pointer taken in the loop must be
  // fetched again.
  name_ptrs[0] = names[0].c_str();
  name_ptrs[1] = nullptr;  // an absent name becomes "f"
  // Names are cut to 31 characters, and the key in the file must match the cut name, not the
  // 40-character one.
  write_options(std::string(31, 'n') + "=7\n");
  // Null range arrays are allowed and mean that no option has limits.
  game_options_configure(options_path().c_str(), addrs.data(), sizes.data(), name_ptrs.data(), nullptr, nullptr, 40);
  const std::string j = json();
  EXPECT_NE(j.find("{\"count\":32,"), std::string::npos);
  EXPECT_NE(j.find("\"name\":\"" + std::string(31, 'n') + "\",\"addr\":\"0x800F0000\""), std::string::npos);
  EXPECT_NE(j.find("\"name\":\"f\""), std::string::npos);
  EXPECT_EQ(psx_game_option_store(0x800F0000, 0), 7u);
  // Only 32 of the 40 options fit; opt32 is the first one dropped.
  EXPECT_EQ(j.find("opt32"), std::string::npos);
}

TEST_F(GameOptionsTest, DebugJson) {
  char small[1] = {'x'};
  // A buffer of one byte has room only for the terminator, yet the returned length is that of the
  // full text, as with snprintf.
  EXPECT_EQ(game_options_debug_json(small, sizeof small), static_cast<int>(std::strlen("{\"count\":0,\"have_file\":0,\"fopen\":0,"
                                                                           "\"matched\":0,\"rejected\":0,\"version_rejected\":0,"
                                                                           "\"format_version\":1,\"path\":\"\",\"fields\":[]}")));
  EXPECT_EQ(small[0], '\0');

  write_options("difficulty=2\n");
  arm();
  poke(kDifficulty, 4);
  // "loaded" is the value from the file and "cur" the one in RAM now, so they may differ, here 2
  // and 4. Volume has no line in the file, so its "valid" is 0.
  const std::string expect = "{\"count\":2,\"have_file\":1,\"fopen\":1,\"matched\":1,\"rejected\":0,"
                             "\"version_rejected\":0,\"format_version\":1,\"path\":\"" + options_path() +
                             "\",\"fields\":[{\"name\":\"difficulty\",\"addr\":\"0x800F0000\",\"size\":1,\"min\":0,"
                             "\"max\":5,\"loaded\":2,\"valid\":1,\"cur\":4},{\"name\":\"volume\",\"addr\":"
                             "\"0x800F0010\",\"size\":2,\"min\":-2147483648,\"max\":2147483647,\"loaded\":0,"
                             "\"valid\":0,\"cur\":0}]}";
  EXPECT_EQ(json(), expect);
  // Cut after the header: no fields, the closing brackets where room is left, full length returned.
  std::vector<char> buf(expect.find("[{") + 1);
  const int len = game_options_debug_json(buf.data(), buf.size());
  // The length counts the header up to and including "[", plus 2 for "]}". Fields that were left
  // out are not counted.
  EXPECT_EQ(len, static_cast<int>(expect.find("[{") + 1 + 2));
}

TEST(GameOptionsPath, StaysInsideTheCardFolder) {
  const fs::path cards = "/cards";
  // Slashes, backslashes and newlines become underscores while dots stay, so "../../etc/x" turns
  // into a single file name. An empty id, "." and ".." name no file of their own and fall back to
  // "game".
  const struct {
    const char* id;
    const char* file;
  } cases[] = {
      {"SLUS-01234", "SLUS-01234.options"}, {"", "game.options"},          {"SLUS_012.34", "SLUS_012.34.options"},
      {"../../etc/x", ".._.._etc_x.options"}, {"..", "game.options"},      {".", "game.options"},
      {"/abs/id", "_abs_id.options"},       {"a\\b", "a_b.options"},       {"a\nb", "a_b.options"},
  };
  for (const auto& c : cases) {
    const fs::path p = game_options_file_path(cards, c.id);
    EXPECT_EQ(p, cards / c.file) << c.id;
    EXPECT_EQ(p.parent_path(), cards) << c.id;
  }
}

}  // namespace
