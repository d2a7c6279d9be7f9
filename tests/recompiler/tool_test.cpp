// The recompiler as a tool: bad input is refused with a message naming the
// file and the problem, and a failed run never replaces earlier output.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/temp_dir.h"
#include "tools/recompiler/rc_recompiler.h"

namespace {

namespace fs = std::filesystem;

// Writes each word least significant byte first, the order in which the images hold them: kJrRa
// becomes the bytes 08 00 E0 03. Bytes are pushed one at a time, so the zero bytes of a nop stay
// in the string.
std::string words(std::initializer_list<uint32_t> ws) {
  std::string out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
  return out;
}

constexpr uint32_t kJrRa = 0x03E00008, kNop = 0;

// gtest builds a new fixture object for each test, so tests do not share a directory object.
// Within one test every raw() call rewrites the same prog.bin and prog.entries and aims at the
// same out directory and stem, so a later run meets the output of an earlier one.
class Tool : public ::testing::Test {
 protected:
  // Leaves strict at its default. The refusals below depend on that default being on; tests of the
  // lenient mode clear it on the returned options. With the load address fixed here, word n of an
  // image sits at 0x80010000 + 4 * n, which is how the addresses in the expected messages are
  // found.
  RcOptions raw(const std::string& image, const std::string& entries) {
    RcOptions o;
    o.raw = dir.write_file("prog.bin", image).string();
    o.load_address = 0x80010000;
    o.load_address_set = true;
    o.entries = dir.write_file("prog.entries", entries).string();
    o.out_dir = (dir.path() / "out").string();
    o.stem = "Prog";
    return o;
  }
  vtest::TempDir dir;
};

TEST_F(Tool, RefusesBadInputNamingFileAndProblem) {
  struct Case {
    const char* what;
    // expect is a substring of the message, so the wording around it may change. In the last case
    // the JR is the second and final word, at 0x80010004, so its delay slot would be at
    // 0x80010008, just past the eight-byte image.
    std::string image, entries, expect;
  } cases[] = {
      {"entry outside", words({kJrRa, kNop}), "80020000 f\n", "prog.entries:1: entry point 80020000 lies outside"},
      {"not hex", words({kJrRa, kNop}), "zzz\n", "prog.entries:1: not a hex address"},
      {"unaligned entry", words({kJrRa, kNop}), "80010002\n", "is not word-aligned"},
      {"no entries", words({kJrRa, kNop}), "# nothing\n", "names no function"},
      {"untranslatable", words({0x46000000, kJrRa, kNop}), "80010000\n",
       "prog.bin: 0x80010000: cannot translate the instruction word 0x46000000"},
      {"branch in delay slot", words({kJrRa, 0x10000001, kNop, kNop}), "80010000\n", "in a delay slot"},
      {"delay slot past the end", words({kNop, kJrRa}), "80010000\n", "lies outside its function"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(rc_run(raw(c.image, c.entries), error)) << c.what;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
  }
}

TEST_F(Tool, NotStrictWarnsAndLeavesBadCodeToTheRuntime) {
  // Each program runs fine up to a bad spot; the path stops there and leaves
  // with that address in pc (no goto to a label that was never made).
  struct Case {
    // The first program branches from 0x80010000 to 0x80010004 + 3 * 4 = 0x80010010, the word that
    // does not translate, so pc gets the branch target. In the other two the JR at 0x80010004 has
    // an unusable delay slot, so the path leaves at the JR itself and pc gets its address, not the
    // slot's.
    const char* what;
    std::string image, warning, leave;
  } cases[] = {
      {"branch to an untranslatable word", words({0x10000003, kNop, kJrRa, kNop, 0x46000000}),
       "0x80010010: cannot translate", "ctx->pc = 0x80010010u;"},
      {"branch in a delay slot", words({0x24420001, kJrRa, 0x10000001, kNop}), "in a delay slot",
       "ctx->pc = 0x80010004u;"},
      {"delay slot past the end", words({kNop, kJrRa}), "lies outside its function", "ctx->pc = 0x80010004u;"},
  };
  for (const Case& c : cases) {
    RcOptions o = raw(c.image, "80010000\n");
    o.strict = false;
    std::string error;
    testing::internal::CaptureStderr();
    const bool ok = rc_run(o, error);
    // gtest allows one stderr capture at a time. Ending it before the ASSERT means that an early
    // return cannot leave it open for the next test.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << c.what << ": " << error;
    EXPECT_NE(err.find("vantrel_recompiler: warning: "), std::string::npos) << c.what;
    EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
    const std::string full = vtest::read_file(dir.path() / "out" / "Prog_full.cpp");
    EXPECT_NE(full.find(c.leave), std::string::npos) << c.what << ": " << full;
    // A goto to this label would keep the generated file from compiling, because no label is made
    // for a word without code.
    EXPECT_EQ(full.find("goto L_80010010"), std::string::npos) << c.what;
  }
  // Nothing translatable at all is still refused.
  RcOptions o = raw(words({0x46000000}), "80010000\n");
  // Leniency needs at least one translatable word to start from; here the entry itself is the bad
  // word, so the run fails.
  o.strict = false;
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rc_run(o, error));
  testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("no function has translatable code"), std::string::npos) << error;
}

// The loop starts at 0x80010008 and the JR is at 0x80010078, so the search for the base has to go
// back over the filler, the call and the loop edge. s0 is a register that callees preserve by
// convention, which is why its value still counts after the jal. The sltiu bounds a0 to 0 and 1,
// matching the two table words.
TEST_F(Tool, FollowsATableBaseKeptAcrossALoopWithACall) {
  // The base is built once, far before the JR, and kept in s0 across a call.
  std::string image = words({0x3C108001, 0x26100098,   // s0 = 0x80010098 (the table)
                             0x0C004000, kNop});       // loop: jal 0x80010000
  for (int i = 0; i < 20; ++i) image += words({0x24420001});  // addiu v0, v0, 1
  image += words({0x2C880002, 0x1100000A,   // sltiu t0, a0, 2; beq t0, zero, done
                  0x00044880, 0x02094821,   // sll t1, a0, 2; addu t1, s0, t1
                  0x8D290000, kNop,         // lw t1, 0(t1)
                  0x01200008, kNop,         // jr t1
                  0x1000FFE1, kNop,         // 0x80010080: b loop
                  kJrRa, kNop,              // 0x80010088
                  kJrRa, kNop,              // 0x80010090: done
                  0x80010080, 0x80010088}); // 0x80010098: the table
  std::string error;
  ASSERT_TRUE(rc_run(raw(image, "80010000\n"), error)) << error;
  const std::string full = vtest::read_file(dir.path() / "out" / "Prog_full.cpp");
  // Each table word must turn up as a compared jump target inside the function: 0x80010080 goes
  // round the loop again and 0x80010088 returns.
  EXPECT_NE(full.find("if (bv_ == 0x80010080u)"), std::string::npos) << full;
  EXPECT_NE(full.find("if (bv_ == 0x80010088u)"), std::string::npos) << full;
}

// Draws the line between a jump that looks like a switch whose table or targets cannot be settled,
// which strict mode refuses, and a jump that plainly hands control to other code, which it
// accepts.
TEST_F(Tool, StrictRefusesAJumpWhoseTargetsCannotBeFound) {
  struct Case {
    const char* what;
    // In the first image the BEQ goes to the JR at 0x8001000C with t0 = 0x80010000 set in its
    // delay slot, while the fall-through path loads t0 from a1. The second indexes from a1, so the
    // table address is unknown. The third finds its table at 0x80010000 + 0x20, but neither word
    // there is an address in the program.
    std::string image, problem;
  } refused[] = {
      {"a constant on one path, a pointer on the other",
       words({0x10800002, 0x3C088001, 0x8CA80000, 0x01000008, kNop}),
       "prog.bin: 0x8001000C: cannot find where this JR $8 goes (in the function at 0x80010000)"},
      {"a table entry through a base the function was given",
       words({0x00044880, 0x01254821, 0x8D290000, kNop, 0x01200008, kNop}),
       "prog.bin: 0x80010010: cannot find where this JR $9 goes"},
      {"a table of words that are no code",
       words({0x3C088001, 0x00044880, 0x01094021, 0x8D080020, kNop, 0x01000008, kNop, kNop,  // t0 = table[a0]
              0x12345678, 0x9ABCDEF0}),
       "prog.bin: 0x80010014: cannot find where this JR $8 goes (in the function at 0x80010000): the table at "
       "0x80010020 names neither code in the function nor other functions"},
  };
  for (const Case& c : refused) {
    std::string error;
    EXPECT_FALSE(rc_run(raw(c.image, "80010000\n"), error)) << c.what;
    EXPECT_NE(error.find(c.problem), std::string::npos) << c.what << ": " << error;

    // The same image must pass once strict is off, with the same problem text now as a warning and
    // the jump left to the runtime.
    RcOptions o = raw(c.image, "80010000\n");
    o.strict = false;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(rc_run(o, error)) << c.what << ": " << error;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.problem), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find("it leaves through pc to the runtime"), std::string::npos) << c.what;
  }
  // Jumps whose targets are other code: through a pointer given or read, to
  // the return address kept in another register, or to a constant.
  const std::pair<const char*, std::string> accepted[] = {
      {"pointer argument", words({0x00800008, kNop})},
      {"pointer read through a pointer", words({0x8C880008, kNop, 0x01000008, kNop})},
      {"return address moved", words({0x03E04025, 0x01000008, kNop})},
      {"constant", words({0x3C088002, 0x01000008, kNop})},
  };
  // These run in strict mode too. The constant case jumps to 0x80020000, beyond its three-word
  // image, and is still accepted because the target is known.
  for (const auto& [what, image] : accepted) {
    std::string error;
    EXPECT_TRUE(rc_run(raw(image, "80010000\n"), error)) << what << ": " << error;
  }
  // A table of other functions (an empty slot first).
  const std::string calls = words({0x3C088001, 0x00044880, 0x01094021, 0x8D080020, kNop, 0x01000008, kNop, kNop,
                                   0, 0x80010028, kJrRa, kNop});
  std::string error;
  // The table at 0x80010020 holds 0 and 0x80010028. The second entry line makes 0x80010028 a
  // function of its own, so the table names other functions, and the zero slot does not spoil it.
  EXPECT_TRUE(rc_run(raw(calls, "80010000\n80010028\n"), error)) << error;
}

// One options object serves all the cases, so each image path is cleared or overwritten before the
// next kind is tried.
TEST_F(Tool, RefusesBadImages) {
  RcOptions o = raw(words({kJrRa, kNop}), "80010000\n");
  o.raw.clear();
  o.bios = dir.write_file("short.rom", std::string(1000, '\0')).string();
  std::string error;
  EXPECT_FALSE(rc_run(o, error));
  EXPECT_NE(error.find("short.rom: a BIOS image must be exactly 524288 bytes"), std::string::npos) << error;

  o.bios.clear();
  // A 2048-byte header followed by room for two instructions. The magic differs from the right one
  // in its last letter.
  std::string exe(2048 + 8, '\0');
  std::memcpy(exe.data(), "PS-X EXF", 8);
  o.exe = dir.write_file("bad.exe", exe).string();
  EXPECT_FALSE(rc_run(o, error));
  EXPECT_NE(error.find("bad.exe: not a usable PS-X EXE: Invalid magic"), std::string::npos) << error;

  // A load address two bytes off a word: the entry list below would index the
  // analysis past its last instruction.
  std::memcpy(exe.data(), "PS-X EXE", 8);
  // Stores a header field least significant byte first, whatever the byte order of the host.
  const auto put = [&exe](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) exe[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0x10, 0x80010002);  // entry
  put(0x18, 0x80010002);  // load address
  put(0x1C, 8);           // text size
  exe.replace(2048, 8, words({kJrRa, kNop}));
  o.exe = dir.write_file("odd.exe", exe).string();
  // This entry is word-aligned and lies inside the text, so checks on the entry alone would let it
  // through; the load address has to be refused first.
  o.entries = dir.write_file("odd.entries", "80010004\n").string();
  EXPECT_FALSE(rc_run(o, error));
  EXPECT_NE(error.find("odd.exe: not a usable PS-X EXE: Invalid load address 0x80010002. Must be a multiple of 4"),
            std::string::npos)
      << error;

  o.exe = (dir.path() / "missing.exe").string();
  EXPECT_FALSE(rc_run(o, error));
  EXPECT_NE(error.find("missing.exe"), std::string::npos) << error;
}

// Both runs share the output directory and stem, so the second would overwrite the first if it
// wrote before it had succeeded.
TEST_F(Tool, FailedRunKeepsEarlierOutput) {
  std::string error;
  ASSERT_TRUE(rc_run(raw(words({kJrRa, kNop}), "80010000\n"), error)) << error;
  const fs::path full = dir.path() / "out" / "Prog_full.cpp";
  const std::string good = vtest::read_file(full);
  // Makes sure the saved text is real output; otherwise two empty reads would compare equal below.
  ASSERT_NE(good.find("int func_80010000(CPUState* ctx)"), std::string::npos);
  EXPECT_FALSE(rc_run(raw(words({0x46000000}), "80010000\n"), error));
  EXPECT_EQ(vtest::read_file(full), good);
  // A failed run must not leave partial or temporary files with another extension beside the good
  // ones.
  for (const auto& e : fs::directory_iterator(dir.path() / "out"))
    EXPECT_EQ(e.path().extension(), ".cpp") << e.path();
}

TEST_F(Tool, CommandLine) {
  RcOptions o;
  std::string error;
  EXPECT_FALSE(rc_parse_args({"--raw", "x.bin", "--entries", "e", "--out-dir", "d", "--stem", "S"}, o, error));
  EXPECT_NE(error.find("--load-address"), std::string::npos);
  // Start from fresh options, since a refused parse may already have filled some fields.
  o = {};
  EXPECT_FALSE(rc_parse_args({"--bios", "b", "--exe", "e", "--entries", "e", "--out-dir", "d", "--stem", "S"}, o, error));
  EXPECT_NE(error.find("exactly one image"), std::string::npos);
  o = {};
  ASSERT_TRUE(rc_parse_args({"--bios", "b", "--entries", "e", "--out-dir", "d", "--stem", "S", "--probe", "BFC00010",
                             "--probe", "0x500", "--patch-slot", "none", "--no-placeholders"},
                            o, error))
      << error;
  // Probe addresses are read as hex with or without the 0x prefix, and repeated options add up in
  // order.
  EXPECT_EQ(o.probes, (std::vector<uint32_t>{0xBFC00010, 0x500}));
  EXPECT_TRUE(o.patch_slots.empty());
  EXPECT_TRUE(o.placeholders.empty());
  EXPECT_EQ(o.restore_escapes.size(), 2u);  // defaults kept
}

TEST_F(Tool, TranslatesALargeProgram) {
  // 256 functions of 1,000 straight-line words each: ~1 MiB of code. How long
  // it takes is measured by bench_recompiler_translate.
  std::string image;
  std::string entries;
  for (uint32_t f = 0; f < 256; ++f) {
    char line[32];
    // The image size before the body is added is this function's offset. Each body is 1,000 words
    // or 4,000 bytes, so the second entry is 80010FA0.
    std::snprintf(line, sizeof line, "%08X\n", 0x80010000 + static_cast<uint32_t>(image.size()));
    entries += line;
    for (int i = 0; i < 998; ++i) image += words({0x24420001});  // addiu v0, v0, 1
    image += words({kJrRa, kNop});
  }
  std::string error;
  ASSERT_TRUE(rc_run(raw(image, entries), error)) << error;
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "Prog_full.cpp"));
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "Prog_dispatch.cpp"));
}

}  // namespace
