// The per-call hook on the machine's RAM: argument redirection, capture and
// the fixed-address passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "tests/support/temp_dir.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace vtest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSp = 0x801F'F000;
constexpr uint32_t kCopy = (kSp - 0x900) & ~7u;  // the first argument's copy
constexpr uint32_t kTarget = 0x8010'2000;

// Hiragana a i u e: four kana pairs, worth capturing.
const Bytes kAiue = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6};
const Bytes kKaki = {0x82, 0xA9, 0x82, 0xAB, 0x82, 0xAD};

class XlateHook : public ::testing::Test {
 protected:
  void SetUp() override {
    text_xlate_reset();
    std::memset(memory_get_ram_ptr(), 0, 0x20'0000);
    cpu_ = CPUState{};
    cpu_.gpr[29] = kSp;
    cpu_.gpr[31] = 0x8010'1234;
  }
  void TearDown() override { text_xlate_reset(); }

  static uint8_t* ram() { return memory_get_ram_ptr(); }
  static void put(uint32_t addr, const Bytes& b) { std::memcpy(ram() + (addr & 0x1FFFFF), b.data(), b.size()); }
  static Bytes get(uint32_t addr, size_t n) {
    const uint8_t* p = ram() + (addr & 0x1FFFFF);
    return Bytes(p, p + n);
  }
  static Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
    return s;
  }

  // Loads `toml` as the only table, with language en.
  void load(const std::string& toml, const char* lang = "en") {
    dir_.write_file("translations/t.toml", toml);
    ::testing::internal::CaptureStderr();
    text_xlate_init(dir_.path().c_str(), lang);
    ::testing::internal::GetCapturedStderr();
  }
  // The hook with a0..a3; returns what a0..a3 became.
  std::vector<uint32_t> call(uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    cpu_.gpr[4] = a0, cpu_.gpr[5] = a1, cpu_.gpr[6] = a2, cpu_.gpr[7] = a3;
    text_xlate_on_dispatch(&cpu_, kTarget);
    return {cpu_.gpr[4], cpu_.gpr[5], cpu_.gpr[6], cpu_.gpr[7]};
  }
  static uint64_t hits() { return g_xlate.hits.load(); }
  static const CaptureRecord* captured(const Bytes& rec) {
    const auto it = g_xlate.captures.find(xlate_record_hash(rec.data(), rec.size()));
    return it == g_xlate.captures.end() ? nullptr : &it->second;
  }

  CPUState cpu_{};
  TempDir dir_;
  ScopedEnv no_lang_{"PSX_LANG", nullptr};
};

TEST_F(XlateHook, OffCostsNothingAndCountsNothing) {
  g_xlate.capture_on.store(0);
  put(0x80010001, cat(kAiue, {0}));
  call(0x80010001);
  EXPECT_EQ(g_xlate.calls.load(), 0u);
  EXPECT_TRUE(g_xlate.captures.empty());
}

// Each entry terminator against each record terminator: line feeds become
// FE FF only where the copy ends in FF FF, form feed and carriage return
// always become control codes.
TEST_F(XlateHook, CopyBytesPerTerminator) {
  const Bytes nul_entry = {0x82, 0xA0, 0x82, 0xA2};
  const Bytes ffff_entry = {0x82, 0xA4, 0x82, 0xA6};
  const Bytes none_entry = {0x82, 0xA8, 0x82, 0xAA};
  load(R"(
[[entry]]
src_hex = "82a082a2"
en = "A\nB"
[[entry]]
src_hex = "82a482a6"
en = "A\nB\f\r"
term = "ffff"
[[entry]]
src_hex = "82a882aa"
en = "A\nB"
term = "none"
)");
  const Bytes a = {0x82, 0x60}, b = {0x82, 0x61}, lf = {0xFE, 0xFF}, ff = {0xFF, 0xFF};
  struct Case {
    const char* name;
    Bytes record_end;
    Bytes expect;
    const Bytes* src;
  } cases[] = {
      {"nul entry, FF FF record", ff, cat(cat(cat(a, lf), b), ff), &nul_entry},
      {"nul entry, 00 record", {0}, cat(cat(a, b), {0}), &nul_entry},
      {"ffff entry, 00 record", {0}, cat(cat(cat(cat(a, lf), b), {0x30, 0xFC, 0x10, 0xFC}), ff), &ffff_entry},
      {"none entry, FF FF record", ff, cat(cat(a, b), {0}), &none_entry},
  };
  uint32_t sp = kSp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sp -= 0x10000;  // each call's copy apart from the ring of the last
    cpu_.gpr[29] = sp;
    const uint32_t x = (sp - 0x900) & ~7u;
    put(0x80010001, cat(*c.src, c.record_end));
    const uint64_t before = hits();
    const auto regs = call(0x80010001);
    EXPECT_EQ(regs[0], x);
    EXPECT_EQ(hex(get(x, c.expect.size())), hex(c.expect));
    EXPECT_EQ(hits(), before + 1);
    EXPECT_EQ(hex(get(0x80010001, 4)), hex(*c.src)) << "the source stays";
  }
}

TEST_F(XlateHook, ControlBytesRefuseTheRewriteUnlessFfffEnded) {
  load(R"(
[[entry]]
src_hex = "82a00582a2"
en = "X"
[[entry]]
src_hex = "82a00a82a2"
en = "Y"
[[entry]]
src_hex = "82a01082a2"
en = "Z"
)");
  struct Case {
    Bytes bytes;
    bool rewritten;
  } cases[] = {
      {{0x82, 0xA0, 0x05, 0x82, 0xA2, 0x00}, false},
      {{0x82, 0xA0, 0x05, 0x82, 0xA2, 0xFF, 0xFF}, true},
      {{0x82, 0xA0, 0x0A, 0x82, 0xA2, 0x00}, true},
      {{0x82, 0xA0, 0x10, 0x82, 0xA2, 0x00}, true},
  };
  uint32_t sp = kSp;
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    sp -= 0x10000;
    cpu_.gpr[29] = sp;
    put(0x80010001, c.bytes);
    EXPECT_EQ(call(0x80010001)[0] != 0x80010001, c.rewritten);
  }
}

// The switch is read once per process, so it gets a fresh one.
TEST_F(XlateHook, AllowNulSwitchLetsControlBytesThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedEnv env("PSX_XLATE_ALLOW_NUL", "1");
        load("[[entry]]\nsrc_hex = \"82a00582a2\"\nen = \"X\"\n");
        put(0x80010001, {0x82, 0xA0, 0x05, 0x82, 0xA2, 0x00});
        std::_Exit(call(0x80010001)[0] == kCopy ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(XlateHook, PointerIntoARecentCopyIsLeftAlone) {
  load("[[entry]]\nsrc_hex = \"82a082a282a482a6\"\nen = \"Hi\"\n");
  put(0x80010001, cat(kAiue, {0}));
  ASSERT_EQ(call(0x80010001)[0], kCopy);
  // The same text again, right behind the copy: 515 bytes on is still inside it.
  cpu_.gpr[29] = kSp - 0x10000;
  put(kCopy + 515, cat(kAiue, {0}));
  EXPECT_EQ(call(kCopy + 515)[0], kCopy + 515);
  put(kCopy + 516, cat(kAiue, {0}));
  EXPECT_NE(call(kCopy + 516)[0], kCopy + 516);
  EXPECT_EQ(hits(), 2u);
}

TEST_F(XlateHook, StackAndSizeLimitsLeaveArgumentAndHitsAlone) {
  load("[[entry]]\nsrc_hex = \"82a082a282a482a6\"\nen = \"" + std::string(257, 'A') +
       "\"\n[[entry]]\nsrc_hex = \"82a982ab82ad\"\nen = \"" + std::string(256, 'A') + "\"\n");
  put(0x80010001, cat(kAiue, {0}));
  put(0x80010101, cat(kKaki, {0}));
  EXPECT_EQ(call(0x80010001)[0], 0x80010001u) << "514 bytes";
  const uint32_t stacks[] = {0x8000'0FFF, 0x80A0'0000, 0x0000'0100};
  for (uint32_t sp : stacks) {
    cpu_.gpr[29] = sp;
    EXPECT_EQ(call(0x80010101)[0], 0x80010101u) << std::hex << sp;
  }
  EXPECT_EQ(hits(), 0u);
  cpu_.gpr[29] = 0x8000'1000;
  EXPECT_EQ(call(0x80010101)[0], 0x8000'0700u) << "512 bytes at the lowest stack";
  EXPECT_EQ(get(0x8000'0700 + 512, 1), Bytes{0});
  EXPECT_EQ(hits(), 1u);
}

TEST_F(XlateHook, CaptureNeedsABoundaryAndKeepsCounting) {
  load("[[entry]]\nsrc_hex = \"82a982ab82ad\"\nen = \"Known\"\n");
  put(0x80010000, cat({0x41}, cat(kKaki, {0})));  // known, after a letter
  put(0x80010100, cat({0xFF, 0xFF}, cat(kAiue, {0})));
  call(0x80010001);
  EXPECT_EQ(captured(kKaki), nullptr) << "not at a string start";
  EXPECT_EQ(hits(), 1u) << "but still rewritten";

  call(0x80010102);
  cpu_.gpr[31] = 0x8010'5678;
  put(0x80010201, cat(kAiue, {0xFF, 0xFF}));  // the same record elsewhere, after a 00
  call(0, 0, 0x80010201);
  const CaptureRecord* r = captured(kAiue);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->addr, 0x80010201u);
  EXPECT_EQ(r->pc, kTarget);
  EXPECT_EQ(r->ra, 0x8010'5678u);
  EXPECT_EQ(r->len, 8u);
  EXPECT_EQ(r->stored_len, 8u);
  EXPECT_EQ(r->term, 1u) << "the first sighting's terminator";
  EXPECT_FALSE(r->known);

  put(0x80010301, {0x41, 0x42, 0x43, 0x44, 0x00});  // text, but not Japanese
  call(0x80010301);
  EXPECT_EQ(g_xlate.captures.size(), 1u);
}

TEST_F(XlateHook, CaptureStopsAtItsCapButUpdatesKnownStrings) {
  put(0x80010001, cat(kAiue, {0}));
  call(0x80010001);
  for (uint64_t k = 0; g_xlate.captures.size() < kCaptureMax; ++k) g_xlate.captures[k * 7919 + 1];
  put(0x80010101, cat(kKaki, {0}));
  call(0x80010101, 0x80010001);
  EXPECT_EQ(captured(kKaki), nullptr);
  EXPECT_EQ(g_xlate.captures.size(), kCaptureMax);
  EXPECT_EQ(captured(kAiue)->count, 2u);
}

// Two texts in one call each get their own copy: the first at the usual
// place, the next 520 bytes lower; both are skipped as recent copies later.
TEST_F(XlateHook, TwoArgumentsGetTwoAreas) {
  load(R"(
[[entry]]
src_hex = "82a082a282a482a6"
en = "One"
[[entry]]
src_hex = "82a982ab82ad"
en = "Two"
)");
  put(0x80010001, cat(kAiue, {0}));
  put(0x80010101, cat(kKaki, {0}));
  const auto regs = call(0x80010001, 0, 0x80010101);
  EXPECT_EQ(regs[0], kCopy);
  EXPECT_EQ(regs[2], kCopy - 520);
  EXPECT_EQ(hex(get(kCopy, 7)), "826e828e828500");
  EXPECT_EQ(hex(get(kCopy - 520, 7)), "82738297828f00");
  EXPECT_EQ(hits(), 2u);
  EXPECT_EQ(g_xlate.scratch_ring[0], kCopy);
  EXPECT_EQ(g_xlate.scratch_ring[1], kCopy - 520);
  // The callee passing the second copy on: left alone.
  put(kCopy - 520, cat(kAiue, {0}));
  EXPECT_EQ(call(kCopy - 520)[0], kCopy - 520);
  EXPECT_EQ(hits(), 2u);
}

// ---- Fixed-address passes

constexpr uint32_t kMsg = 0x80030000;

TEST_F(XlateHook, InPlaceMessagesCutPadAndKeepTheirTerminatorInside) {
  load(R"(
[[entry]]
src_hex = "82a082a2"
en = "ABC"
ram_addr = 0x80030000
[[entry]]
src_hex = "82a482a682a882aa"
en = "A"
ram_addr = 0x80030100
[[entry]]
src_hex = "82ab82ad82af82b1"
en = "A"
term = "none"
ram_addr = 0x80030200
[[entry]]
src_hex = "82b382b5"
en = "AB"
term = "ffff"
ram_addr = 0x80030300
[[entry]]
src_hex = "82b782b982bb"
en = "A\nB"
term = "ffff"
ram_addr = 0x80030400
)");
  put(kMsg + 0x000, {0x82, 0xA0, 0x82, 0xA2, 0x00, 0x77});
  put(kMsg + 0x100, {0x82, 0xA4, 0x82, 0xA6, 0x82, 0xA8, 0x82, 0xAA, 0x00, 0x77});
  put(kMsg + 0x200, {0x82, 0xAB, 0x82, 0xAD, 0x82, 0xAF, 0x82, 0xB1, 0x00, 0x77});
  put(kMsg + 0x300, {0x82, 0xB3, 0x82, 0xB5, 0x00, 0x77});
  put(kMsg + 0x400, {0x82, 0xB7, 0x82, 0xB9, 0x82, 0xBB, 0xFF, 0xFF, 0x77});
  call(0);
  EXPECT_EQ(hex(get(kMsg + 0x000, 6)), "608261820077") << "cut by whole characters";
  EXPECT_EQ(hex(get(kMsg + 0x100, 10)), "60824081408140810077") << "padded";
  EXPECT_EQ(hex(get(kMsg + 0x200, 10)), "608282ad82af82b10077") << "no terminator: no padding";
  EXPECT_EQ(hex(get(kMsg + 0x300, 6)), "6082ffff0077") << "FF FF within record and its 00";
  EXPECT_EQ(hex(get(kMsg + 0x400, 9)), "6082feff6182ffff77") << "line feed as FE FF";
  EXPECT_EQ(g_xlate.msg_inplace_pending, 0);
}

TEST_F(XlateHook, GlyphLabelsAndSeparators) {
  load(R"(
[[glyph_label]]
addr = 0x80040000
src_hex = "82a082a282a4"
en = "Ab"
width = 7
[[glyph_label]]
addr = 0x80040100
src_hex = "82a082a2"
en = "A\tBCD"
[[glyph_label]]
addr = 0x80040200
src_hex = "82a082a2"
en = "Z"
[[msg_sep]]
addr = 0x80040300
[[msg_sep]]
addr = 0x80040310
)");
  put(0x80040000, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x55, 0x66});
  put(0x80040100, {0x82, 0xA0, 0x82, 0xA2, 0x55});
  put(0x80040200, {0x82, 0xA0, 0x99, 0x99});  // not its source yet
  put(0x80040300, {0x40, 0x81});
  put(0x80040310, {0x81, 0x40});
  call(0);
  EXPECT_EQ(hex(get(0x80040000, 8)), "6082828240815566") << "width 7: 6 bytes";
  EXPECT_EQ(hex(get(0x80040100, 5)), "6082408155") << "control character as a space";
  EXPECT_EQ(hex(get(0x80040200, 4)), "82a09999");
  EXPECT_EQ(hex(get(0x80040300, 2)), "ffff");
  EXPECT_EQ(hex(get(0x80040310, 2)), "8140");
  EXPECT_EQ(g_xlate.glyph_pending, 1);
  EXPECT_EQ(g_xlate.msg_sep_pending, 1);
}

// The passes run on the first call and then every 512th, while something
// is pending.
TEST_F(XlateHook, PassesRunEvery512thCall) {
  load("[[msg_sep]]\naddr = 0x80040300\n");
  call(0);
  EXPECT_EQ(g_xlate.msg_sep_pending, 1);
  put(0x80040300, {0x40, 0x81});
  for (int i = 1; i < 512; ++i) call(0);
  EXPECT_EQ(hex(get(0x80040300, 2)), "4081");
  call(0);
  EXPECT_EQ(hex(get(0x80040300, 2)), "ffff");
  EXPECT_EQ(g_xlate.msg_sep_pending, 0);
}

// The hook keeps each register's last record with the bytes it was read
// from; a pointer passed again must still get the answer a fresh read gives
// when bytes change inside what the read looked at, and keep it when only
// bytes past it change.
TEST_F(XlateHook, RepeatedPointerFollowsTheBytesItsRecordWasReadFrom) {
  load("[[entry]]\nsrc_hex = \"82a082a282a482a6\"\nen = \"Hi\"\n");
  const uint32_t p = 0x80010001;
  struct Step {
    const char* name;
    uint32_t offset;  // where the bytes go, from p
    Bytes bytes;
    bool hit;
  } steps[] = {
      {"one pair: too short", 0, {0x82, 0xA0, 0x00, 0x82}, false},
      {"past its end", 3, {0xA2, 0x82, 0xA4, 0x82, 0xA6, 0x00}, false},
      {"its end becomes text", 2, {0x82}, true},  // the bytes after it complete the entry's record
      {"the end again", 2, {0x00}, false},
      {"the known record", 0, cat(kAiue, {0x00}), true},
      {"past the known record", 9, {0x82, 0xA9, 0x00}, true},
      {"its end moves on", 8, {0x82}, false},
      {"back", 8, {0x00}, true},
      {"a byte inside", 3, {0xA3}, false},
      {"and back", 3, {0xA2}, true},
      {"no end in the window", 0, Bytes(kSjRecordMax + 1, 'A'), false},
      {"past the window", kSjRecordMax + 1, {0x00}, false},
      {"an end inside it", 0, cat(kAiue, {0xFF, 0xFF}), true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    put(p + st.offset, st.bytes);
    for (int again = 0; again < 2; ++again) {
      cpu_.gpr[29] = kSp - 0x10000 * static_cast<uint32_t>(hits() + 1);  // each copy apart from the last
      const uint64_t before = hits();
      const uint32_t a1 = call(0, p)[1];
      EXPECT_EQ(hits(), before + (st.hit ? 1 : 0));
      EXPECT_EQ(a1 != p, st.hit);
    }
  }
}

// The table's answer for a record is kept between calls: a reload that adds
// or drops the record's entry must show at the next call.
TEST_F(XlateHook, KeptTableAnswerFollowsAReload) {
  put(0x80010001, cat(kAiue, {0}));
  load("[[entry]]\nsrc_hex = \"82a982ab82ad\"\nen = \"Other\"\n");
  EXPECT_EQ(call(0x80010001)[0], 0x80010001u);
  EXPECT_EQ(call(0x80010001)[0], 0x80010001u);
  load("[[entry]]\nsrc_hex = \"82a082a282a482a6\"\nen = \"Hi\"\n");
  EXPECT_EQ(call(0x80010001)[0], kCopy);
  cpu_.gpr[29] = kSp - 0x10000;
  EXPECT_EQ(call(0x80010001)[0], (kSp - 0x10000 - 0x900) & ~7u);
  load("[[entry]]\nsrc_hex = \"82a982ab82ad\"\nen = \"Other\"\n");
  cpu_.gpr[29] = kSp - 0x20000;
  EXPECT_EQ(call(0x80010001)[0], 0x80010001u);
  text_xlate_reset();
  load("[[entry]]\nsrc_hex = \"82a082a282a482a6\"\nen = \"Hi\"\n");
  cpu_.gpr[29] = kSp - 0x30000;
  EXPECT_EQ(call(0x80010001)[0], (kSp - 0x30000 - 0x900) & ~7u) << "after a reset as well";
}

// A fixed-address rewrite inside the game's code image is blessed: the code
// guard still lets the generated code there run.
TEST_F(XlateHook, BlessedGameTextStillRunsAsGeneratedCode) {
  code_guard_reset();
  Bytes image(0x1000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  const Bytes label = {0x82, 0xA0, 0x82, 0xA2};
  std::copy(label.begin(), label.end(), image.begin() + 0x100);
  put(0x80010000, image);
  ASSERT_TRUE(dirty_ram_register_text_image(0x10000, image.data(), static_cast<uint32_t>(image.size())));
  load("[[glyph_label]]\naddr = 0x80010100\nsrc_hex = \"82a082a2\"\nen = \"OK\"\n");
  call(0);
  EXPECT_EQ(hex(get(0x80010100, 4)), "6e826a82");
  EXPECT_EQ(dirty_ram_text_native_ok(0x100F0), 1);
  EXPECT_EQ(dirty_ram_text_page_diverged(0x10000), 0);
  code_guard_reset();
}

}  // namespace
}  // namespace vtest
