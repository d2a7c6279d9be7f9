// Loading the translation tables from a folder of TOML files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace vtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test loads into the one global g_xlate, so it is reset before and after: rows left by
// another test would change the sizes and flags checked here.
class XlateTables : public ::testing::Test {
 protected:
  void SetUp() override { text_xlate_reset(); }
  void TearDown() override { text_xlate_reset(); }

  // Loads the folder with `lang` and returns what went to standard error.
  std::string load(const char* lang) {
    ::testing::internal::CaptureStderr();
    // The parent folder is passed, while write() puts files in translations/ below it. The
    // messages name that inner folder, which is why folder() adds the same part.
    text_xlate_init(dir_.path().c_str(), lang);
    return ::testing::internal::GetCapturedStderr();
  }
  void write(const std::string& name, const std::string& text) { dir_.write_file("translations/" + name, text); }
  std::string folder() const { return (dir_.path() / "translations").string(); }

  // Finds a row by the hash of its source bytes, the key the loader files it under. Null means no
  // such row. The pointer leads into the table, so read it before the next load.
  const TableEntry* entry(const Bytes& src) {
    const auto it = g_xlate.table.find(xlate_record_hash(src.data(), src.size()));
    return it == g_xlate.table.end() ? nullptr : &it->second;
  }

  TempDir dir_;
  // PSX_LANG beats the language passed in, so a value set outside the test run would upset the
  // tests that ask for a language.
  ScopedEnv no_lang_{"PSX_LANG", nullptr};
};

// Two rows are refused: the entry with hex "zz", and the label whose width 2 cannot hold its 4
// source bytes. The patch ends exactly at the right edge of VRAM, 1000 + 24 = 1024, and its 24
// pixels of 2 bytes take 96 hex digits.
constexpr const char* kMixed = R"(
[[entry]]
src_hex = "82a082a2"
en = "Hello"
fr = "Bonjour"
term = "FFFF"

[[entry]]
src_hex = "82a482a6"
en = "Only English"
term = "NONE"

[[entry]]
src_hex = "82a882aa"
en = "English"
fr = ""
term = "none"
ram_addr = 0x80012340

[[entry]]
src_hex = "zz"
en = "bad hex"

[[glyph_label]]
addr = 0x80020000
src_hex = "82a082a2"
en = "Hi"

[[glyph_label]]
addr = 0x80020100
src_hex = "82a082a2"
en = "Hi"
width = 2

[[vram_patch]]
x = 1000
y = 0
w = 24
h = 1
src_hex = "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
en_hex = "010001000100010001000100010001000100010001000100010001000100010001000100010001000100010001000100"

[[msg_sep]]
addr = 0x80030000
)";

TEST_F(XlateTables, EnglishLoadsEverythingAndArms) {
  write("a.toml", kMixed);
  const std::string err = load("en");
  EXPECT_EQ(g_xlate.table.size(), 3u);
  ASSERT_NE(entry({0x82, 0xA0, 0x82, 0xA2}), nullptr);
  EXPECT_EQ(entry({0x82, 0xA0, 0x82, 0xA2})->text, "Hello");
  EXPECT_EQ(entry({0x82, 0xA0, 0x82, 0xA2})->term, Term::ffff);
  EXPECT_EQ(entry({0x82, 0xA4, 0x82, 0xA6})->term, Term::nul);  // "NONE" is not "none"
  EXPECT_EQ(entry({0x82, 0xA8, 0x82, 0xAA})->term, Term::none);
  // The row with ram_addr is held both in the table and in this list, so the summary counts it
  // among the 3 entries and again as 1 msg-inplace.
  ASSERT_EQ(g_xlate.msg_inplace.size(), 1u);
  EXPECT_EQ(g_xlate.msg_inplace[0].addr, 0x80012340u);
  ASSERT_EQ(g_xlate.glyph_labels.size(), 1u);  // width 2 is shorter than its source
  // No width was given, so it comes from the source: 82a082a2 is 4 bytes.
  EXPECT_EQ(g_xlate.glyph_labels[0].width, 4u);
  ASSERT_EQ(g_xlate.vram_patches.size(), 1u);
  EXPECT_EQ(g_xlate.vram_patches[0].replacement[0], 1);
  EXPECT_EQ(g_xlate.msg_seps.size(), 1u);
  EXPECT_EQ(g_xlate.glyph_pending, 1);
  EXPECT_EQ(g_xlate.msg_inplace_pending, 1);
  EXPECT_EQ(g_xlate.msg_sep_pending, 1);
  EXPECT_EQ(g_xlate.vram_patch_n.load(), 1);
  EXPECT_EQ(g_xlate.apply_armed.load(), 1);
  // A file with refused rows still counts as loaded, and the message separator gets no figure in
  // the summary.
  EXPECT_EQ(err,
            "[xlate] skipped 2 bad row(s) in " + folder() + "/a.toml\n"
            "[xlate] loaded 3 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 file(s) in " +
                folder() + " (lang=en apply=on)\n");
}

TEST_F(XlateTables, LanguageChoiceAndDisarmingLanguages) {
  write("a.toml", kMixed);
  load("fr");
  EXPECT_EQ(entry({0x82, 0xA0, 0x82, 0xA2})->text, "Bonjour");
  EXPECT_EQ(entry({0x82, 0xA4, 0x82, 0xA6})->text, "Only English");
  EXPECT_EQ(entry({0x82, 0xA8, 0x82, 0xAA}), nullptr);  // empty fr value: not English instead
  EXPECT_EQ(g_xlate.vram_patches.size(), 1u);  // no fr_hex: en_hex

  // Going from fr to jp to off makes each step a change, which is what causes a reload. The row
  // dropped for its empty fr value is back, so the table has 3 rows where French had 2.
  for (const char* lang : {"jp", "off"}) {
    SCOPED_TRACE(lang);
    ::testing::internal::CaptureStderr();
    text_xlate_set_language(lang);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_xlate.table.size(), 3u);
    EXPECT_TRUE(g_xlate.glyph_labels.empty());
    EXPECT_TRUE(g_xlate.vram_patches.empty());
    EXPECT_TRUE(g_xlate.msg_seps.empty());
    EXPECT_EQ(g_xlate.apply_armed.load(), 0);
    EXPECT_NE(err.find("(lang=" + std::string(lang) + " apply=off)\n"), std::string::npos) << err;
  }
  // The same language again: nothing reloads, nothing printed.
  ::testing::internal::CaptureStderr();
  text_xlate_set_language("off");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(XlateTables, EnvironmentLanguageWins) {
  write("a.toml", kMixed);
  ScopedEnv lang("PSX_LANG", "fr");
  load("en");
  EXPECT_EQ(g_xlate.lang, "fr");
  ::testing::internal::CaptureStderr();
  // While the variable is set, a request for another language is dropped: no reload, so no summary
  // line.
  text_xlate_set_language("jp");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_xlate.lang, "fr");
}

TEST_F(XlateTables, BrokenFileReportedRestLoadedLaterNameWins) {
  // b is written before a, so "From B" wins by file name order and not by time of writing.
  write("b.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"From B\"\n");
  write("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"From A\"\n");
  write("c.toml", "[[entry]\nbroken");
  write("d.toml", "en = \"\xff\"\n");
  // This row is valid in itself; the table size of 1 and the count of 2 files show that the .txt
  // name keeps it out.
  write("notes.txt", "[[entry]]\nsrc_hex = \"8140\"\nen = \"x\"\n");
  const std::string err = load("en");
  EXPECT_EQ(entry({0x82, 0xA0, 0x82, 0xA2})->text, "From B");
  EXPECT_EQ(g_xlate.table.size(), 1u);
  EXPECT_NE(err.find("[xlate] skipped " + folder() + "/c.toml: "), std::string::npos) << err;
  EXPECT_NE(err.find("[xlate] skipped " + folder() + "/d.toml: "), std::string::npos) << err;
  EXPECT_NE(err.find("invalid UTF-8"), std::string::npos) << err;
  // Two entries against a table of one: the summary counts rows read, including the one the later
  // file replaced.
  EXPECT_NE(err.find("[xlate] loaded 2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s)"),
            std::string::npos)
      << err;
}

TEST_F(XlateTables, RangeRefusals) {
  const std::string pixels24(24 * 4, '0');
  const std::string pixels25(25 * 4, '0');
  // Ten bad rows, then a good one. Patches: 1000 + 25 = 1025 passes the right edge, 2147483647 + 1
  // would overflow an int, 511 + 2 = 513 passes the bottom, one source pixel is given for two, and
  // en_hex is absent. Labels: negative width, 0x801FFFFE + 3 beyond the RAM end at 0x80200000, an
  // address outside main RAM, and address 0. The separator has address 0 too. The last label has 2
  // bytes and ends at 0x80200000 exactly.
  write("a.toml",
        "[[vram_patch]]\nx = 1000\ny = 0\nw = 25\nh = 1\nsrc_hex = \"" + pixels25 + "\"\nen_hex = \"" + pixels25 +
            "\"\n"
            "[[vram_patch]]\nx = 2147483647\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"0000\"\n"
            "[[vram_patch]]\nx = 0\ny = 511\nw = 1\nh = 2\nsrc_hex = \"00000000\"\nen_hex = \"00000000\"\n"
            "[[vram_patch]]\nx = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"00000000\"\n"
            "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\n"
            "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"8140\"\nen = \"x\"\nwidth = -1\n"
            "[[glyph_label]]\naddr = 0x801FFFFE\nsrc_hex = \"8140\"\nen = \"x\"\nwidth = 3\n"
            "[[glyph_label]]\naddr = 0x1F800000\nsrc_hex = \"8140\"\nen = \"x\"\n"
            "[[glyph_label]]\naddr = 0\nsrc_hex = \"8140\"\nen = \"x\"\n"
            "[[msg_sep]]\naddr = 0\n"
            "[[glyph_label]]\naddr = 0x801FFFFE\nsrc_hex = \"8140\"\nen = \"x\"\n");
  const std::string err = load("en");
  EXPECT_TRUE(g_xlate.vram_patches.empty());
  ASSERT_EQ(g_xlate.glyph_labels.size(), 1u);  // only the one ending exactly at the end of RAM
  EXPECT_EQ(g_xlate.glyph_labels[0].addr, 0x801FFFFEu);
  EXPECT_NE(err.find("[xlate] skipped 10 bad row(s)"), std::string::npos) << err;
  // The one label that survives is enough to arm rewriting.
  EXPECT_EQ(g_xlate.apply_armed.load(), 1);
}

TEST_F(XlateTables, NoFolderDisarmsSilentlyAndCapturesKeepKnownFlags) {
  ::testing::internal::CaptureStderr();
  text_xlate_init(nullptr, "en");
  text_xlate_init((dir_.path() / "absent").c_str(), "en");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_xlate.apply_armed.load(), 0);

  const Bytes src{0x82, 0xA0, 0x82, 0xA2};
  {
    std::lock_guard<std::mutex> lock(g_xlate.mtx);
    g_xlate.captures[xlate_record_hash(src.data(), src.size())] = CaptureRecord{};
    g_xlate.captures[1] = CaptureRecord{};
  }
  write("a.toml", kMixed);
  load("en");
  // The captures were seeded before any table existed, so a true flag here means the load went
  // back over them. Key 1 matches no row and stays unknown.
  EXPECT_TRUE(g_xlate.captures[xlate_record_hash(src.data(), src.size())].known);
  EXPECT_FALSE(g_xlate.captures[1].known);
  // The table's other two rows must not create captures of their own.
  EXPECT_EQ(g_xlate.captures.size(), 2u);
}

TEST(XlateHash, EmptyIsTheBasisAndBytesMatter) {
  const uint8_t a[] = {1, 2};
  const uint8_t b[] = {2, 1};
  EXPECT_NE(xlate_record_hash(a, 2), xlate_record_hash(b, 2));
  EXPECT_NE(xlate_record_hash(a, 0), xlate_record_hash(a, 1));
}

}  // namespace
}  // namespace vtest
