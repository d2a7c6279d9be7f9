// PS-X EXE header parser: each check and its message, on headers made here.
#include <gtest/gtest.h>

#include "config/ps1_exe_parser.h"
#include "config_test_util.h"
#include "tests/support/temp_dir.h"

using cfgtest::ExeSpec;
using cfgtest::make_exe;
using Vantrel::PS1ExeParser;

namespace {

// Builds PS-X EXE images in memory from an ExeSpec, feeds them to the parser and compares the
// whole message text, so rewording a message breaks a test. A parse result is an optional plus a
// message: an empty optional goes with an error, while a filled one may still carry a warning. The
// later tests take a parsed exe further, through validate and apply_static_analysis_bound, which
// rely on header.text_size and data.size() agreeing. Most cases start from a default spec, whose
// code covers 0x80010000 up to but not including 0x80010800.
std::string parse_message(const ExeSpec& spec, bool expect_ok) {
  std::string msg;
  const auto exe = PS1ExeParser::parse_buffer(make_exe(spec), msg);
  EXPECT_EQ(exe.has_value(), expect_ok) << msg;
  return msg;
}

TEST(PS1ExeParser, ValidExeIsNormalised) {
  ExeSpec s;
  // Low addresses are moved to KSEG0 by setting the top bit, so 0x00010000 becomes 0x80010000. The
  // entry point and the stack pointer get the same treatment, and the parsed header holds only the
  // converted values.
  s.text_addr = 0x00010000;   // KUSEG form
  s.initial_pc = 0x00010010;  // likewise
  s.saved_sp = 0x001FFF00;
  s.text_size = 0x1000;
  std::string msg;
  const auto exe = PS1ExeParser::parse_buffer(make_exe(s), msg);
  // The lines below dereference the optional, so the test has to stop here if parsing failed.
  ASSERT_TRUE(exe) << msg;
  EXPECT_EQ(msg, "");
  EXPECT_EQ(exe->header.text_addr, 0x80010000u);
  EXPECT_EQ(exe->header.initial_pc, 0x80010010u);
  EXPECT_EQ(exe->header.saved_sp, 0x801FFF00u);
  ASSERT_EQ(exe->data.size(), 0x1000u);
  EXPECT_EQ(exe->data[3], 21);  // payload copied after the header
}

TEST(PS1ExeParser, HeaderChecksInOrder) {
  // Each row edits its own default spec, so a row differs from a valid header only in the fields
  // it names.
  const auto spec = [](auto&& edit) {
    ExeSpec s;
    edit(s);
    return s;
  };
  // Some rows break more than one rule, and the expected text shows which check speaks first. A
  // text_size of 0x200004 with a 4-byte payload also has the wrong file length, yet the 2 MB limit
  // is reported. A zero load address is refused as it stands instead of being turned into
  // 0x80000000. The BSS row overlaps by one word: it starts at 0x800107FC and the code ends at
  // 0x80010800.
  const struct {
    ExeSpec spec;
    const char* message;
  } cases[] = {
      {spec([](ExeSpec& s) { s.magic = "PS-X EXF"; }), "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
      {spec([](ExeSpec& s) { s.magic = "PS"; }), "Invalid magic identifier. Expected 'PS-X EXE', got 'PS'"},
      {spec([](ExeSpec& s) { s.text_addr = 0; }),
       "Invalid load address 0x00000000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {spec([](ExeSpec& s) { s.text_addr = 0xA0010000; }),
       "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
      {spec([](ExeSpec& s) { s.text_addr = 0x80010002, s.initial_pc = 0x80010004; }),
       "Invalid load address 0x80010002. Must be a multiple of 4 (word-aligned)"},
      {spec([](ExeSpec& s) { s.text_size = 0, s.payload = 4; }), "Invalid file size: 0 bytes"},
      {spec([](ExeSpec& s) { s.text_size = 0x200004, s.payload = 4; }),
       "Suspicious file size: 2097156 bytes (> 2MB). PS1 only has 2MB RAM"},
      {spec([](ExeSpec& s) { s.text_addr = 0x80000004, s.text_size = 0x200000, s.payload = 4; }),
       "Load region overflows RAM: 0x80000004-0x80200004 (beyond 0x80200000)"},
      {spec([](ExeSpec& s) { s.initial_pc = 0xBFC00000; }), "Invalid entry point 0xBFC00000. Must be in KSEG0"},
      {spec([](ExeSpec& s) { s.initial_pc = 0x80010001; }),
       "Invalid entry point 0x80010001. Must be a multiple of 4 (word-aligned)"},
      {spec([](ExeSpec& s) { s.initial_pc = 0x80100006; }),  // outside the text too: refused, not a warning
       "Invalid entry point 0x80100006. Must be a multiple of 4 (word-aligned)"},
      {spec([](ExeSpec& s) { s.payload = 0x801; }),
       "File size mismatch: header specifies 4096 bytes total (2048 + 2048), got 4097"},
      {spec([](ExeSpec& s) { s.bss_addr = 0x800107FC, s.bss_size = 0x100; }),
       "BSS section [0x800107FC, 0x800108FC) overlaps code [0x80010000, 0x80010800)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.spec, false), c.message);
}

TEST(PS1ExeParser, AcceptedEdges) {
  ExeSpec s;
  // 0x80000000 + 0x200000 is 0x80200000, the first address past RAM. The end is exclusive, so this
  // passes, while the same size loaded 4 bytes higher is refused above.
  s.text_addr = 0x80000000, s.initial_pc = 0x80000000, s.text_size = 0x200000;  // ends exactly at RAM's end
  EXPECT_EQ(parse_message(s, true), "");
  s = ExeSpec{};
  // Both ranges exclude their end, so code ending at 0x80010800 and BSS starting there share no
  // byte.
  s.bss_addr = 0x80010800, s.bss_size = 0x1000;  // starts at the code's end
  EXPECT_EQ(parse_message(s, true), "");
  s.bss_addr = 0x80000000, s.bss_size = 0x100;  // wholly below the code
  EXPECT_EQ(parse_message(s, true), "");
  // The address lies inside the code, but a size of 0 covers no byte, so there is nothing to
  // overlap.
  s.bss_addr = 0x80010400, s.bss_size = 0;  // empty BSS anywhere
  EXPECT_EQ(parse_message(s, true), "");
  s = ExeSpec{};
  // The message is filled although the parse succeeds. Callers must judge success by the optional,
  // not by an empty message.
  s.initial_pc = 0x80100000;  // outside the text, inside KSEG0: a warning only
  EXPECT_EQ(parse_message(s, true),
            "Warning: Entry point 0x80100000 is outside loaded range [0x80010000, 0x80010800). This may "
            "indicate overlay-based loading.");
}

TEST(PS1ExeParser, ShortInputsAndFiles) {
  std::string msg;
  // The minimum is the 2048-byte header plus one 4-byte instruction, 2052 in all. The length is
  // tested before the magic, which this zero-filled buffer lacks too.
  EXPECT_FALSE(PS1ExeParser::parse_buffer(std::vector<uint8_t>(2051), msg));
  EXPECT_EQ(msg, "Buffer too small: 2051 bytes (minimum 2052 bytes)");

  vtest::TempDir dir;
  // The same length read from disk is reported as "File" instead of "Buffer", so the file path has
  // its own size check.
  EXPECT_FALSE(PS1ExeParser::parse_file(dir.write_file("short.exe", std::string(2051, '\0')), msg));
  EXPECT_EQ(msg, "File too small: 2051 bytes (minimum 2052 bytes)");
  EXPECT_FALSE(PS1ExeParser::parse_file(dir.path() / "none.exe", msg));
  EXPECT_EQ(msg, "Failed to open file: " + (dir.path() / "none.exe").string());

  ExeSpec s;
  const auto path = dir.write_file("ok.exe", cfgtest::bytes_text(make_exe(s)));
  // The text of the failed open is still in msg, so it is emptied before a parse that is expected
  // to leave no message.
  msg.clear();
  EXPECT_TRUE(PS1ExeParser::parse_file(path, msg));
  EXPECT_EQ(msg, "");
  // A huge file is refused by its size without being read whole.
  auto big = make_exe(s);
  // The header still describes 2048 + 2048 bytes, so the added zeros make the length wrong:
  // trailing data is refused, not ignored.
  big.resize(4u << 20);
  EXPECT_FALSE(PS1ExeParser::parse_file(dir.write_file("big.exe", cfgtest::bytes_text(big)), msg));
  EXPECT_EQ(msg, "File size mismatch: header specifies 4096 bytes total (2048 + 2048), got 4194304");
}

TEST(PS1ExeParser, ValidateChecksPayload) {
  std::string msg;
  auto exe = PS1ExeParser::parse_buffer(make_exe(ExeSpec{}), msg);
  ASSERT_TRUE(exe);
  // The header keeps text_size 2048 while the data drops to 2047 bytes. validate has to compare
  // the two again, because an exe can be changed after parsing.
  exe->data.pop_back();
  EXPECT_FALSE(exe->validate(msg));
  EXPECT_EQ(msg, "Code data size mismatch: header specifies 2048 bytes, got 2047");
}

TEST(PS1ExeParser, StaticAnalysisBound) {
  ExeSpec s;
  // 0x1234 is not a whole number of 4 KiB pages. Rounded up it gives 0x2000, the one larger bound
  // that is accepted below.
  s.text_size = 0x1234;
  std::string msg;
  const auto base = PS1ExeParser::parse_buffer(make_exe(s), msg);
  ASSERT_TRUE(base) << msg;
  // A bound of 0x2000 is accepted but nothing is padded, so the size stays 0x1234. A bound of
  // 0x1000 really cuts the code. 0x1002 breaks both alignment rules and is reported for the
  // instruction one. 0x1FF000 is page-aligned, but from 0x80010000 it would end at 0x8020F000,
  // past RAM's end at 0x80200000.
  const struct {
    uint32_t t;
    bool ok;
    uint32_t size_after;
    const char* message;
  } cases[] = {
      {0x2000, true, 0x1234, ""},  // the canonical page-rounded reservation
      {0x1234, true, 0x1234, ""},
      {0x1000, true, 0x1000, ""},
      {0x1200, false, 0x1234, "truncated game.text_size 0x1200 must be 4 KiB page-aligned"},
      {0x1800, false, 0x1234,
       "game.text_size 0x1800 exceeds PS-X EXE size 0x1234 and is not its canonical page-rounded reservation"},
      {0x3000, false, 0x1234,
       "game.text_size 0x3000 exceeds PS-X EXE size 0x1234 and is not its canonical page-rounded reservation"},
      {0, false, 0x1234, "game.text_size must be nonzero"},
      {0x1002, false, 0x1234, "game.text_size 0x1002 is not instruction-aligned"},
      {0x1FF000, false, 0x1234, "game.text_size 0x1FF000 extends past PS1 RAM"},
  };
  for (const auto& c : cases) {
    // The call edits the exe in place, so each row needs its own copy or an earlier cut would
    // carry over.
    auto exe = *base;
    msg.clear();
    EXPECT_EQ(Vantrel::apply_static_analysis_bound(exe, c.t, msg), c.ok) << std::hex << c.t;
    EXPECT_EQ(msg, c.message);
    // Header and data must change together, and a refused bound must leave both as they were.
    EXPECT_EQ(exe.header.text_size, c.size_after);
    EXPECT_EQ(exe.data.size(), c.size_after);
  }
  auto exe = *base;
  // This entry lies inside the full 0x1234 bytes, but a cut to 0x1000 ends the code at exactly
  // 0x80011000, which is the first address lost.
  exe.header.initial_pc = 0x80011000;
  EXPECT_FALSE(Vantrel::apply_static_analysis_bound(exe, 0x1000, msg));
  EXPECT_EQ(msg, "game.text_size 0x1000 excludes entry_pc 0x80011000");
}

}  // namespace
