// Shift-JIS record reading, capture worthiness, transcoding and hex decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "xlate/text_xlate_internal.h"

namespace vtest {
namespace {

constexpr uint32_t kRamSize = 2 * 1024 * 1024;
constexpr uint32_t kBase = 0x8001'0000;

using Bytes = std::vector<uint8_t>;

struct ReadResult {
  bool ok = false;
  Bytes data;
  Term term = Term::none;
};

ReadResult read_at(const std::vector<uint8_t>& ram, uint32_t addr) {
  uint8_t buf[kSjRecordMax];
  uint32_t len = 0xDEAD;
  ReadResult r;
  r.ok = sj_read_record(ram.data(), addr, buf, &len, &r.term);
  if (r.ok) r.data.assign(buf, buf + len);
  return r;
}

TEST(SjReadRecord, AcceptanceEndsAndBounds) {
  struct Case {
    const char* name;
    Bytes bytes;         // placed at kBase; the rest of RAM is zero
    bool ok;
    size_t len;
    Term term;
  };
  Bytes long511(511, 'a');
  Bytes long512(512, 'a');
  const Case cases[] = {
      {"two letters", {'A', 'B', 0}, false, 0, Term::none},
      {"three letters", {'A', 'B', 'C', 0}, true, 3, Term::nul},
      {"two pairs", {0x82, 0xA0, 0x82, 0xA2, 0}, true, 4, Term::nul},
      {"one pair one letter", {0x82, 0xA0, 'A', 0}, false, 0, Term::none},
      {"ffff ends", {'A', 'B', 'C', 0xFF, 0xFF, 'D'}, true, 3, Term::ffff},
      {"lone ff is data", {'A', 0xFF, 'B', 'C', 0}, true, 4, Term::nul},
      {"line feed uncounted", {'A', 0x0A, 'B', 0}, false, 0, Term::none},
      {"lead without trail copied", {'A', 0x82, 0x20, 'B', 0}, true, 4, Term::nul},
      {"half-width kana count", {0xB1, 0xB2, 0xB3, 0}, true, 3, Term::nul},
      {"control first byte", {0x0A, 'A', 'B', 'C', 0}, false, 0, Term::none},
      {"ff first byte", {0xFF, 0xFF}, false, 0, Term::none},
      {"zero at 511", long511, true, 511, Term::nul},
      {"zero at 512", long512, false, 0, Term::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ram(kRamSize, 0);
    std::memcpy(&ram[kBase & 0x1F'FFFF], c.bytes.data(), c.bytes.size());
    const ReadResult r = read_at(ram, kBase);
    ASSERT_EQ(r.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.data.size(), c.len);
    EXPECT_EQ(r.term, c.term);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), c.bytes.begin()));
  }
}

TEST(SjReadRecord, AddressesOutsideRamAndTheWindowEnd) {
  std::vector<uint8_t> ram(kRamSize, 'A');
  // Not RAM at all: the scratchpad and the BIOS.
  EXPECT_FALSE(read_at(ram, 0x1F80'0000).ok);
  EXPECT_FALSE(read_at(ram, 0xBFC0'0000).ok);
  // A record running into the end of the 8 MiB window ends with nul.
  const uint32_t near_end = 0x807F'FFFC;
  const ReadResult r = read_at(ram, near_end);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.term, Term::nul);
  // Mirrors read the same bytes.
  ram[0x100] = 'x';
  ram[0x101] = 'y';
  ram[0x102] = 'z';
  ram[0x103] = 0;
  EXPECT_EQ(read_at(ram, 0x0000'0100).data, (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(read_at(ram, 0xA020'0100).data, (Bytes{'x', 'y', 'z'}));
}

// The examined span the hook's memo compares: bytes past it never change the
// answer, and it covers what decided it (the terminator, a failed walk's last
// look, or the whole window).
TEST(SjReadRecord, AnswerDependsOnlyOnTheExaminedBytes) {
  struct Case {
    const char* name;
    Bytes bytes;  // at kBase; the rest of the window is 'A'
    uint32_t examined;
  };
  const Case cases[] = {
      {"not text", {0x0A}, 1},
      {"short, 00 end", {'A', 'B', 0}, 3},
      {"short, ffff end", {0x82, 0xA0, 0xFF, 0xFF}, 4},
      {"record, 00 end", {'A', 'B', 'C', 0}, 4},
      {"record, ffff end", {'A', 'B', 'C', 0xFF, 0xFF}, 5},
      {"no end in the window", {}, kSjRecordMax + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ram(kRamSize, 'A');
    std::memcpy(&ram[kBase & 0x1F'FFFF], c.bytes.data(), c.bytes.size());
    uint8_t buf[kSjRecordMax];
    uint32_t len = 0, examined = 0;
    Term term = Term::none;
    sj_read_record(ram.data(), kBase, buf, &len, &term, &examined);
    EXPECT_EQ(examined, c.examined);
  }

  // Random windows over the bytes that steer the walk; every byte after the
  // span is then changed and the answer must stay, while the last byte of
  // the span, changed, must be able to move it for some window.
  const uint8_t alphabet[] = {0x00, 0xFF, 0xFF, 'A', 0x82, 0xA0, 0x0A, 0xB1, 0x40};
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  std::vector<uint8_t> ram(kRamSize, 0);
  uint8_t* w = &ram[kBase & 0x1F'FFFF];
  int moved_by_last = 0;
  for (int round = 0; round < 4000; ++round) {
    // Mostly text with rare ends, so records, short reads and endless
    // windows all come up.
    const int rare = 1 + static_cast<int>(next() % 200);
    for (uint32_t i = 0; i <= kSjRecordMax + 4; ++i) {
      const uint32_t r = next() % 1000;
      w[i] = r < static_cast<uint32_t>(rare) ? alphabet[next() % 3] : alphabet[3 + next() % 6];
    }
    if (round % 2 == 0) w[0] = 'A';
    uint8_t buf[kSjRecordMax];
    uint32_t len = 0, examined = 0;
    Term term = Term::none;
    const bool ok = sj_read_record(ram.data(), kBase, buf, &len, &term, &examined);
    const Bytes rec = ok ? Bytes(buf, buf + len) : Bytes{};
    ASSERT_GE(examined, 1u);
    ASSERT_LE(examined, kSjRecordMax + 1);
    const Bytes before(w, w + kSjRecordMax + 5);
    for (uint32_t i = examined; i <= kSjRecordMax + 4; ++i) w[i] = alphabet[next() % 9];
    uint8_t buf2[kSjRecordMax];
    uint32_t len2 = 0;
    Term term2 = Term::none;
    const bool ok2 = sj_read_record(ram.data(), kBase, buf2, &len2, &term2);
    ASSERT_EQ(ok2, ok) << "round " << round;
    if (ok) {
      ASSERT_EQ(Bytes(buf2, buf2 + len2), rec) << "round " << round;
      ASSERT_EQ(term2, term) << "round " << round;
    }
    std::memcpy(w, before.data(), before.size());
    for (const uint8_t b : alphabet) {
      w[examined - 1] = b;
      uint32_t len3 = 0;
      Term term3 = Term::none;
      const bool ok3 = sj_read_record(ram.data(), kBase, buf2, &len3, &term3);
      if (ok3 != ok || (ok && (len3 != len || term3 != term))) {
        ++moved_by_last;
        break;
      }
    }
  }
  EXPECT_GT(moved_by_last, 1000) << "the span is not wider than it must be";
}

TEST(SjCaptureWorthy, Table) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool worthy;
  };
  const Case cases[] = {
      {"too short", {0x82, 0xA0, 0x82}, false},
      {"one kana pair and ascii", {0x82, 0xA0, 'A', 'B'}, false},
      {"two hiragana", {0x82, 0xA0, 0x82, 0xA2}, true},
      {"two katakana", {0x83, 0x41, 0x83, 0x43}, true},
      {"kanji only", {0x88, 0x9F, 0x88, 0xA0, 0x89, 0x40}, false},
      {"kana drowned in ascii", {0x82, 0xA0, 0x82, 0xA2, 'a', 'b', 'c', 'd', 'e'}, false},
      {"kana with kanji", {0x82, 0xA0, 0x82, 0xA2, 0x88, 0x9F}, true},
      {"too few common pairs", {0x82, 0xA0, 0x82, 0xA2, 0x84, 0x40, 0x84, 0x41, 0x84, 0x42}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sj_capture_worthy(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.worthy);
  }
}

Bytes transcode(const std::string& s) {
  Bytes out;
  sj_transcode(s, out);
  return out;
}

TEST(SjTranscode, Table) {
  struct Case {
    std::string text;
    Bytes expect;
  };
  const Case cases[] = {
      {"A1!", {0x82, 0x60, 0x82, 0x50, 0x81, 0x49}},
      {"z9", {0x82, 0x9A, 0x82, 0x58}},
      {"{", {0x81, 0x40}},
      {" ", {0x81, 0x40}},
      {"\xEF\xBC\xA1", {0x82, 0x60}},          // U+FF21 full-width A
      {"\n\r\x0C", {0x0A, 0x0D, 0x0C}},
      {"\t", {0x81, 0x40}},
      {"\xC3\xA9", {0x81, 0x40}},              // two-byte sequence, unmapped
      {"\x80", {0x81, 0x40}},                  // stray continuation
      {"\xF0\x9F\x98\x80", {0x81, 0x40, 0x81, 0x40, 0x81, 0x40, 0x81, 0x40}},  // four-byte lead: each byte one space
      {"\xE3\x81", {0x81, 0x40, 0x81, 0x40}},  // cut three-byte sequence
      {"_@[]/", {0x81, 0x51, 0x81, 0x97, 0x81, 0x6D, 0x81, 0x6E, 0x81, 0x5E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(transcode(c.text), c.expect);
  }
}

// The switch is read once per process, so it gets a fresh one.
TEST(SjTranscode, LowByteFirstSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedEnv env("PSX_XLATE_LE", "1");
        const Bytes out = transcode("A1!\n");
        std::_Exit(out == Bytes{0x60, 0x82, 0x50, 0x82, 0x49, 0x81, 0x0A} ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HexDecoders, Table) {
  EXPECT_EQ(hex_to_bytes("0aF"), (Bytes{0x0A}));
  EXPECT_EQ(hex_to_bytes("0g"), Bytes{});
  EXPECT_EQ(hex_to_bytes("DEadbe"), (Bytes{0xDE, 0xAD, 0xBE}));
  EXPECT_EQ(hex_to_bytes("00zz"), Bytes{});
  EXPECT_EQ(hex_to_bytes(""), Bytes{});
  EXPECT_EQ(hex_to_halfwords("3412"), (std::vector<uint16_t>{0x1234}));
  EXPECT_EQ(hex_to_halfwords("123456"), std::vector<uint16_t>{});
  EXPECT_EQ(hex_to_halfwords("3412cdab"), (std::vector<uint16_t>{0x1234, 0xABCD}));
  EXPECT_EQ(hex_to_halfwords("x1"), std::vector<uint16_t>{});
}

}  // namespace
}  // namespace vtest
