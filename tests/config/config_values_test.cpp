// Value parsers shared by the configuration readers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/config_loader.h"

using VantrelV4::parse_aspect_ratio;
using VantrelV4::parse_hex;

// Checks the small text parsers directly, without a file: hex numbers, pad-mode names and aspect
// ratios. They report bad input in different ways: parse_hex throws a runtime_error naming the
// key, pad_mode_from_string returns the caller's fallback, and parse_aspect_ratio returns false.
// The helper here turns the hex exception into text, and an exception of another type would escape
// it and fail the test.
static std::string hex_error(const std::string& text, const std::string& label) {
  try {
    parse_hex(text, label);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ParseHex, AcceptedForms) {
  // A minus sign wraps modulo 2^32, so "-0x10" becomes 0x100000000 - 0x10 = 0xFFFFFFF0. Text after
  // the digits is accepted only when a blank separates it.
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0x80010000", 0x80010000},   {"80010000", 0x80010000},   {"0X80010000", 0x80010000},
      {"  \t0x80010000", 0x80010000}, {"+1f", 0x1F},            {"-1", 0xFFFFFFFF},
      {"-0x10", 0xFFFFFFF0},         {"FFFFFFFF", 0xFFFFFFFF},  {"0", 0},
      {"80010000 # main text", 0x80010000},  // a blank then a comment
      {"0x0000000080010000", 0x80010000},    // leading zeros do not overflow
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text, "k"), c.value) << c.text;
}

TEST(ParseHex, RejectsWithMessageNamingTheKey) {
  EXPECT_EQ(hex_error("", "game.disc_crc"),
            "config field 'game.disc_crc': expected hex string, got '' (stoul)");
  EXPECT_EQ(hex_error("zz", "k"), "config field 'k': expected hex string, got 'zz' (stoul)");
  // 2^32 and above do not fit, on every host (a 64-bit long must not let them through).
  EXPECT_EQ(hex_error("100000000", "k"), "config field 'k': expected hex string, got '100000000' (stoul)");
  // The low 32 bits of this value are 0, so plain truncation would accept it as 0.
  EXPECT_EQ(hex_error("-100000000", "k"), "config field 'k': expected hex string, got '-100000000' (stoul)");
  // A typo glued to the digits would otherwise silently read as 0x8001.
  EXPECT_EQ(hex_error("0x8001O000", "game.load_address"),
            "config field 'game.load_address': expected hex string, got '0x8001O000' (trailing characters)");
  // Only the failure is checked, not which ending the message has.
  EXPECT_NE(hex_error("0x", "k"), "(no error)");
  EXPECT_NE(hex_error("0x10h", "k"), "(no error)");
}

// The second argument comes back unchanged for text that is not a mode word. Case is ignored, but
// blanks are not trimmed, so " analog" yields the fallback.
TEST(PadMode, FromAndToString) {
  EXPECT_EQ(VantrelV4::pad_mode_from_string("Analog", 7), kPadModeAnalog);
  EXPECT_EQ(VantrelV4::pad_mode_from_string("DIGITAL", 7), kPadModeDigital);
  EXPECT_EQ(VantrelV4::pad_mode_from_string("hybrid", 7), kPadModeHybrid);
  EXPECT_EQ(VantrelV4::pad_mode_from_string(" analog", 7), 7);
  EXPECT_EQ(VantrelV4::pad_mode_from_string("", 5), 5);
  EXPECT_STREQ(VantrelV4::pad_mode_to_string(1), "analog");
  EXPECT_STREQ(VantrelV4::pad_mode_to_string(2), "digital");
  EXPECT_STREQ(VantrelV4::pad_mode_to_string(7), "hybrid");
}

TEST(AspectRatio, Table) {
  // The ratio must lie from 4:3 to 32:9, both included. 96:72 equals 4:3 and passes without being
  // reduced; 96:73 is about 1.315, below 1.333, and fails. Numbers are decimal even with leading
  // zeros, so "016" is 16.
  const struct {
    const char* text;
    bool ok;
    int w, h;
  } cases[] = {
      {"4:3", true, 4, 3},   {"16:9", true, 16, 9},  {"16:10", true, 16, 10}, {"21:9", true, 21, 9},
      {"32:9", true, 32, 9}, {" 16:9", true, 16, 9}, {"+16:9", true, 16, 9},  {"016:009", true, 16, 9},
      {"96:72", true, 96, 72},
      {"33:9", false, 0, 0}, {"96:73", false, 0, 0}, {"5:4", false, 0, 0},    {"1:1", false, 0, 0},
      {"100:9", false, 0, 0}, {"16:9:1", false, 0, 0}, {"16 :9", false, 0, 0}, {":9", false, 0, 0},
      {"16:", false, 0, 0},  {"169", false, 0, 0},    {"99999999999:9", false, 0, 0},
  };
  for (const auto& c : cases) {
    // No accepted row gives -1, so it reveals any write to the outputs on failure.
    int w = -1, h = -1;
    EXPECT_EQ(parse_aspect_ratio(c.text, w, h), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.text;
      EXPECT_EQ(h, c.h) << c.text;
    } else {
      EXPECT_EQ(w, -1) << "outputs untouched: " << c.text;
      EXPECT_EQ(h, -1) << c.text;
    }
  }
}
