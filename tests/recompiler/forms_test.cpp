// Game-convention forms: the call sequences generated code makes, checked on
// small hand-written functions (guest/tests/rc_forms.S), and the invariants
// of the game tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/recompiler/rc_test_util.h"

namespace {

constexpr uint32_t kRa = 0x80077000;  // a return address no row holds

// Tests enter a generated function through its dispatch row and compare the runtime calls it made,
// recorded as text, with an expected list. Recording is switched on last in SetUp, so the list
// begins with the function under test. A test with several cases calls SetUp again before each one
// to start from fresh registers and an empty list.
class Forms : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_reset();
    rec_init_cpu(&cpu);
    rc_load_exe_image(RC_IMAGE);
    cpu.gpr[31] = kRa;
    rec_set_recording(true);
  }
  uint32_t sym(const char* name) {
    // The symbol file is read once and shared by all tests. An unknown name fails the test and
    // gives 0 instead of dereferencing end().
    static const auto symbols = vtest::read_symbols(RC_ENTRIES);
    auto it = symbols.find(name);
    EXPECT_NE(it, symbols.end()) << name;
    return it == symbols.end() ? 0 : it->second;
  }
  const GameDispatchEntry* row(uint32_t key) {
    const GameDispatchEntry* end = k_psx_game_dispatch + k_psx_game_dispatch_count;
    auto* r = std::find_if(k_psx_game_dispatch, end, [&](const GameDispatchEntry& e) { return e.key == key; });
    return r == end ? nullptr : r;
  }
  // Enters the row of `key` as the dispatcher does: its token into pc.
  std::vector<std::string> enter(uint32_t key) {
    const GameDispatchEntry* r = row(key);
    EXPECT_NE(r, nullptr) << rc_hex(key);
    if (!r) return {};
    // A function's own row holds token 0 and a resume row holds its own address, so one C++
    // function serves both and picks its starting block from pc.
    cpu.pc = r->resume_token;
    r->function(&cpu);
    return rec_calls();
  }
  std::vector<std::string> call(const char* name) { return enter(sym(name)); }

  CPUState cpu;
};

using Calls = std::vector<std::string>;

TEST_F(Forms, DelaySlotOnLineStartGetsItsOwnCacheCallAfterTheBranchStep) {
  const uint32_t f = sym("f_delay_line");
  // The alignment is part of the test: four instructions fill the 16-byte line at f and the delay
  // slot, the fifth, begins the next line at f + 16. The 5 in the slice call is the block's
  // instruction count, delay slot included.
  ASSERT_EQ(f & 15, 0u);
  EXPECT_EQ(call("f_delay_line"),
            (Calls{"entry " + rc_hex(f), "slice " + rc_hex(f) + " 5 0", "icache " + rc_hex(f), "step 1", "step 1",
                   "step 1", "step 80000001", "icache " + rc_hex(f + 16), "step 5", "check " + rc_hex(kRa)}));
  EXPECT_EQ(cpu.pc, kRa);
  EXPECT_EQ(cpu.gpr[2], 7u);
}

TEST_F(Forms, LeaderOnLineStartMakesOneCacheCallAndFallsThroughWithoutCheck) {
  const uint32_t f = sym("f_leader_line"), head = f + 16;
  const Calls calls = call("f_leader_line");
  const Calls head_start{"slice " + rc_hex(head) + " 4 0", "icache " + rc_hex(head), "step 4"};
  // First pass: the entry block falls into the loop head with no check.
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 10),
            (Calls{"entry " + rc_hex(f), "slice " + rc_hex(f) + " 4 0", "icache " + rc_hex(f), "step 5", "step 101",
                   "step 1", "step 1", head_start[0], head_start[1], head_start[2]}));
  // Three passes: one by falling in from the entry block and two by the taken branch. Only leaving
  // through the branch makes a check, hence two checks of the head against three cache calls.
  EXPECT_EQ(rc_count(calls, "icache " + rc_hex(head)), 3u);
  EXPECT_EQ(rc_count(calls, "check " + rc_hex(head)), 2u);  // taken twice
  EXPECT_EQ(rc_count(calls, "check " + rc_hex(head + 16)), 1u);  // not taken once
  EXPECT_EQ(cpu.gpr[2], 6u);
}

TEST_F(Forms, BranchDecidesOnOperandsReadBeforeTheDelaySlotOnBothPaths) {
  const uint32_t f = sym("f_ds_overwrite");
  struct Case {
    uint32_t a0, a1, v0, check;
  } cases[] = {{5, 5, 1, f + 20}, {5, 6, 0, f + 8}};
  // The delay slot adds 1 to a0, so a late comparison would turn both cases round. With 5 and 5
  // the branch is taken to f + 20, though 6 and 5 would differ by then; with 5 and 6 it falls
  // through to f + 8, though 6 and 6 would be equal.
  for (const Case& c : cases) {
    SetUp();
    cpu.gpr[4] = c.a0;
    cpu.gpr[5] = c.a1;
    const Calls calls = call("f_ds_overwrite");
    EXPECT_EQ(cpu.gpr[2], c.v0) << c.a1;
    EXPECT_EQ(cpu.gpr[4], c.a0 + 1);
    EXPECT_EQ(rc_only(calls, {"check"}).front(), "check " + rc_hex(c.check));
  }
}

TEST_F(Forms, JrThroughZeroLeavesWithPcZero) {
  // Zero gets no special treatment as a target: it goes to the check and into pc like another
  // address.
  cpu.gpr[4] = 0;
  EXPECT_EQ(rc_only(call("f_jr_reg"), {"check"}), Calls{"check 00000000"});
  EXPECT_EQ(cpu.pc, 0u);
}

TEST_F(Forms, ResumeEntryAndStaleToken) {
  const uint32_t f = sym("f_leader_line"), head = f + 16;
  // A resume at a leader: no probe, its block's slice call first.
  cpu.gpr[8] = 1;  // the loop's last pass
  cpu.pc = head;
  row(head)->function(&cpu);
  EXPECT_EQ(rec_calls().front(), "slice " + rc_hex(head) + " 4 0");
  EXPECT_EQ(rc_count(rec_calls(), "entry " + rc_hex(f)), 0u);
  // A token that names no leader: a fresh entry, pc cleared.
  SetUp();
  // A pc that matches no block must not pick one by accident. The function starts from its top,
  // probe included, and runs on to its return, which is why pc ends as kRa.
  cpu.pc = 0x12345678;
  row(f)->function(&cpu);
  EXPECT_EQ(rec_calls().front(), "entry " + rc_hex(f));
  EXPECT_EQ(cpu.pc, kRa);
}

TEST_F(Forms, NonzeroSliceResultReturnsAtOnceWithoutTouchingPc) {
  const uint32_t f = sym("f_leader_line");
  rec_set_slice_result(1);
  // The list stops at the slice call. No cache, step or check call follows, so no instruction of
  // the block has run when the caller gets control back.
  EXPECT_EQ(call("f_leader_line"), (Calls{"entry " + rc_hex(f), "slice " + rc_hex(f) + " 4 0"}));
  EXPECT_EQ(cpu.pc, 0xDEAD0000u);  // what the slice left
}

TEST_F(Forms, LoopOnTheEntryRepeatsSliceButProbesOnce) {
  const uint32_t f = sym("f_entry_loop");
  // A count of 3 gives three passes. The branch back lands on the block's slice call, below the
  // entry probe, so there are three slices but one entry.
  cpu.gpr[4] = 3;
  const Calls calls = call("f_entry_loop");
  EXPECT_EQ(rc_count(calls, "entry " + rc_hex(f)), 1u);
  EXPECT_EQ(rc_only(calls, {"slice " + rc_hex(f)}).size(), 3u);
}

TEST_F(Forms, JalToOwnEntryLeavesAndReturnsToAResumePoint) {
  const uint32_t f = sym("f_self");
  // The call is not turned into a jump inside the function. It leaves with pc at f and ra at f +
  // 8, past the JAL and its delay slot, so the return can only come back in through a resume row
  // for f + 8.
  EXPECT_EQ(call("f_self"), (Calls{"entry " + rc_hex(f), "slice " + rc_hex(f) + " 2 0", "icache " + rc_hex(f),
                                   "step 80000000", "step 1", "check " + rc_hex(f)}));
  EXPECT_EQ(cpu.pc, f);
  EXPECT_EQ(cpu.gpr[31], f + 8);
  ASSERT_NE(row(f + 8), nullptr);
  EXPECT_EQ(row(f + 8)->resume_token, f + 8);
}

TEST_F(Forms, JumpTableTargetsStayInsideOthersLeave) {
  const uint32_t f = sym("f_jtab");
  for (uint32_t i = 0; i < 3; ++i) {
    SetUp();
    cpu.gpr[4] = i;
    call("f_jtab");
    EXPECT_EQ(cpu.gpr[2], 10 + i);
    EXPECT_EQ(rc_only(rec_calls(), {"check"}).back(), "check " + rc_hex(kRa));  // only the return leaves
  }
  SetUp();
  cpu.gpr[4] = 7;  // the guard's default path
  call("f_jtab");
  EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu);
  EXPECT_NE(row(f + 0x3C), nullptr);  // each target is a resume row

  // Unbounded table: index 2 reads the zero word after it and leaves.
  SetUp();
  // Index 1 still selects a table entry and gives 21. The zero word at index 2 matches no target
  // inside the function, so it is handed on as the new pc.
  cpu.gpr[4] = 1;
  call("f_jtab_open");
  EXPECT_EQ(cpu.gpr[2], 21u);
  SetUp();
  cpu.gpr[4] = 2;
  call("f_jtab_open");
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(rc_only(rec_calls(), {"check"}), Calls{"check 00000000"});
}

TEST_F(Forms, ResumingAtABreakBlockStopsWithItsCodeAndAddress) {
  const uint32_t f = sym("f_break");
  // `break 1` puts 1 in the upper ten bits of the 20-bit code field.
  EXPECT_EQ(enter(f + 8), (Calls{"slice " + rc_hex(f + 8) + " 1 0", "icache " + rc_hex(f + 8), "step 0",
                                 "break 400 " + rc_hex(f + 8)}));
}

TEST_F(Forms, DivideResultsAndTheCompiledChecks) {
  const uint32_t f = sym("f_div_checked");
  // DIV never traps on the MIPS. Dividing by zero leaves the dividend in hi and -1 in lo, or 1 for
  // a negative dividend such as 0xFFFFFFFB (-5). 0x80000000 / -1 gives 0x80000000 with remainder
  // 0, a division C++ leaves undefined. The last row is -7 / 2 = -3, remainder -1. The stops come
  // from checks compiled in after the divide: BREAK 7 for a zero divisor (7 << 10 = 0x1C00) and
  // BREAK 6 for the overflow (0x1800).
  struct Case {
    uint32_t n, d, lo, hi;
    const char* stop;  // the BREAK reached, if any
  } cases[] = {
      {5, 0, 0xFFFFFFFF, 5, "break 1C00"},
      {0xFFFFFFFB, 0, 1, 0xFFFFFFFB, "break 1C00"},
      {0, 0, 0xFFFFFFFF, 0, "break 1C00"},
      {0x80000000, 0xFFFFFFFF, 0x80000000, 0, "break 1800"},
      {0xFFFFFFF9, 2, 0xFFFFFFFD, 0xFFFFFFFF, nullptr},
  };
  for (const Case& c : cases) {
    SetUp();
    cpu.gpr[4] = c.n;
    cpu.gpr[5] = c.d;
    const Calls calls = call("f_div_checked");
    EXPECT_EQ(cpu.lo, c.lo) << c.n << "/" << c.d;
    EXPECT_EQ(cpu.hi, c.hi) << c.n << "/" << c.d;
    const Calls breaks = rc_only(calls, {"break"});
    if (c.stop) {
      ASSERT_EQ(breaks.size(), 1u);
      EXPECT_EQ(breaks[0].substr(0, strlen(c.stop)), c.stop);
      // Both addresses are eight hex digits, so comparing them as text orders them as numbers.
      EXPECT_GT(breaks[0].substr(strlen(c.stop) + 1), rc_hex(f));
    } else {
      EXPECT_TRUE(breaks.empty());
      // Only the path past both checks copies the quotient to v0.
      EXPECT_EQ(cpu.gpr[2], c.lo);
    }
    EXPECT_EQ(rc_only(calls, {"muldiv_set"}).front(), "muldiv_set 37");
  }
}

TEST_F(Forms, MultiplyAndDivideCallOrder) {
  struct Case {
    uint32_t a, b, v0, v1;
  } cases[] = {{0xFFFFFFFF, 0xFFFFFFFF, 1, 0}, {0x80000000, 0xFFFFFFFF, 0x80000000, 0x80000000}, {7, 0, 0, 7}};
  // v0 is the low word of the signed product and v1 the remainder of the unsigned division. For
  // 0x80000000 and 0xFFFFFFFF the product is -2^31 * -1, low word 0x80000000, while DIVU sees a
  // dividend smaller than the divisor and leaves it whole as the remainder.
  for (const Case& c : cases) {
    SetUp();
    cpu.gpr[4] = c.a;
    cpu.gpr[5] = c.b;
    const Calls calls = call("f_muldiv");
    EXPECT_EQ(cpu.gpr[2], c.v0);
    EXPECT_EQ(cpu.gpr[3], c.v1);
    // Each result is read behind a muldiv_stall, so the stall must come after the matching
    // muldiv_set. The operand is formatted without leading zeros, as the recorder writes it: 7,
    // not 00000007.
    EXPECT_EQ(rc_only(calls, {"step", "mult", "muldiv"}),
              (Calls{"step 30", "mult_lat_s " + [&] { char b[16]; snprintf(b, 16, "%X", c.a); return std::string(b); }(),
                     "muldiv_set 7", "step 4", "muldiv_stall", "step 30", "muldiv_set 37", "step 8", "muldiv_stall",
                     "step 80000001", "step 1"}));
  }
  // DIVU of the same pair as the signed corner case, and 7 / 0.
  EXPECT_EQ(cpu.lo, 0xFFFFFFFFu);
}

TEST_F(Forms, SystemCallStub) {
  const uint32_t f = sym("f_syscall_stub");
  Calls expect{"entry " + rc_hex(f), "slice " + rc_hex(f) + " 4 0", "icache " + rc_hex(f), "step 11", "step 0",
               "syscall 1", "step 80000001", "step 1", "check " + rc_hex(kRa)};
  // The stub may lie anywhere within a cache line. If the instruction after the SYSCALL starts a
  // new line, its cache call comes seventh, right after the six calls up to "syscall 1".
  if (((f + 8) & 15) == 0) expect.insert(expect.begin() + 6, "icache " + rc_hex(f + 8));
  EXPECT_EQ(call("f_syscall_stub"), expect);
  EXPECT_EQ(cpu.pc, kRa);
}

TEST_F(Forms, BiosCallStubArrivesWithVectorAndFunctionNumber) {
  const uint32_t f = sym("f_bios_stub");
  const Calls calls = call("f_bios_stub");
  EXPECT_EQ(calls.front(), "entry " + rc_hex(f));
  EXPECT_EQ(calls[1], "slice " + rc_hex(f) + " 3 0");
  EXPECT_EQ(calls.back(), "check 000000A0");
  EXPECT_EQ(cpu.pc, 0xA0u);
  EXPECT_EQ(cpu.gpr[9], 0x39u);
  EXPECT_EQ(cpu.gpr[10], 0xA0u);
  // The stub jumps without linking, so ra still names the stub's caller and the BIOS function
  // returns straight there.
  EXPECT_EQ(cpu.gpr[31], kRa);
}

TEST_F(Forms, DelaySlotThatIsALeaderRunsInsideTheBranchBlock) {
  const uint32_t f = sym("f_ds_leader");
  cpu.gpr[4] = 1;  // BEQ not taken
  cpu.gpr[5] = 1;  // BNE taken, over its delay slot's own block
  Calls calls = call("f_ds_leader");
  EXPECT_EQ(cpu.gpr[2], 1u);
  // The instruction at f + 12 is both the BNE's delay slot and a block of its own. Reached through
  // the BNE it is counted in the block at f + 8 and makes no slice call; reached by the BEQ below
  // it has its own one-instruction slice. In both cases v0 shows that it ran once.
  EXPECT_EQ(rc_only(calls, {"slice"}), (Calls{"slice " + rc_hex(f) + " 2 0", "slice " + rc_hex(f + 8) + " 2 0",
                                             "slice " + rc_hex(f + 16) + " 2 0"}));
  SetUp();
  cpu.gpr[4] = 0;  // BEQ taken into the delay slot's block
  calls = call("f_ds_leader");
  EXPECT_EQ(rc_only(calls, {"slice"})[1], "slice " + rc_hex(f + 12) + " 1 0");
  EXPECT_EQ(cpu.gpr[2], 1u);
}

TEST_F(Forms, UndocumentedBranchEncodingsRunAsTheConsoleDecodesThem) {
  // v0 has the bit of each branch not taken: BLEZ, BGTZ, BLTZ, BGEZ and BLTZ
  // again (REGIMM rt 0x12, which does not link: ra stays 0).
  struct Case {
    // For 5, BLEZ and both BLTZ forms are not taken, giving 1 + 4 + 16; for -5 (0xFFFFFFFB) it is
    // BGTZ and BGEZ, giving 2 + 8.
    uint32_t a0, v0;
  } cases[] = {{5, 1 | 4 | 16}, {0, 2 | 4 | 16}, {0xFFFFFFFB, 2 | 8}};
  for (const Case& c : cases) {
    SetUp();
    cpu.gpr[4] = c.a0;
    call("f_odd_branches");
    EXPECT_EQ(cpu.gpr[2], c.v0) << c.a0;
    EXPECT_EQ(cpu.gpr[3], 0u) << c.a0;
    EXPECT_EQ(cpu.pc, kRa) << c.a0;
  }
}

TEST_F(Forms, CoprocessorForms) {
  const uint32_t f = sym("f_cop");
  cpu.cop0[12] = 0x401;
  cpu.gpr[4] = 0x00018000;
  cpu.gpr[5] = 0x2000;
  rec_write32(0x2000, 0xABCD1234);
  const Calls calls = call("f_cop");
  EXPECT_EQ(rc_only(calls, {"slice"}), Calls{"slice " + rc_hex(f) + " 13 1"});  // forced: it writes SR
  // Order matters here: the word stored at 0x2004 is the 0x18000 that was moved into GTE register
  // 9 from a0 and is read back just before the store.
  EXPECT_EQ(rc_only(calls, {"gte", "lwc2", "write"}),
            (Calls{"gte_stall", "gte_wd 9 18000", "gte_read 2", "gte_rd 9", "gte_stall", "gte_read 3", "gte_stall",
                   "gte_wc 26 18000", "gte_read 3", "gte_exec 180001", "gte_stall", "lwc2 00002000", "gte_stall",
                   "gte_rd 9", "write_word 00002004 18000 @" + rc_hex(f + 0x28)}));
  EXPECT_EQ(cpu.gte_data[0], 0x00018000u);  // plain word
  EXPECT_EQ(cpu.gte_data[1], 0xABCD1234u);
  EXPECT_EQ(cpu.gpr[8], 0x401u);
  EXPECT_EQ(cpu.pending_load_reg, 8u);  // set by the MFC0
  EXPECT_EQ(rc_count(calls, "step 0"), 11u);
}

TEST_F(Forms, LoadsAndNarrowStores) {
  const uint32_t f = sym("f_mem");
  cpu.gpr[4] = 0x3000;
  cpu.gpr[5] = 0x12345678;
  rec_write32(0x3004, 0xBEEF0080);
  const Calls calls = call("f_mem");
  // The first load targets register 0: memory is still read, but the register stays 0. The word at
  // 0x3004 is little-endian, so its first byte is 0x80 and the halfword at 0x3006 is 0xBEEF, which
  // is zero-extended. The stores pass on only the low 16 and 8 bits of a1.
  EXPECT_EQ(rc_only(calls, {"load", "write"}),
            (Calls{"load_word 00003000 0 10", "load_byte 00003004 2 10", "load_half 00003006 3 10",
                   "write_half 00003008 5678 @" + rc_hex(f + 12), "write_byte 0000300A 78 @" + rc_hex(f + 16)}));
  EXPECT_EQ(cpu.gpr[0], 0u);
  EXPECT_EQ(cpu.gpr[2], 0xFFFFFF80u);  // LB sign-extends from bit 7
  EXPECT_EQ(cpu.gpr[3], 0xBEEFu);
}

TEST_F(Forms, PartialWordPairs) {
  const uint8_t bytes[] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
  std::memcpy(rec_ram() + 0x1000, bytes, sizeof bytes);
  cpu.gpr[4] = 0x1001;
  cpu.gpr[2] = 0xCAFEBABE;
  Calls calls = call("f_lwlr");
  // The word at the odd address 0x1001 is the bytes 33 22 11 88, so 0x88112233. The first load,
  // from 0x1004, supplies the top byte 88, and the second, from 0x1000, the lower three; nothing
  // of 0xCAFEBABE may survive the pair.
  EXPECT_EQ(cpu.gpr[2], 0x88112233u);
  EXPECT_EQ(rc_only(calls, {"load"}), (Calls{"load_word 00001004 2 10", "load_word 00001000 2 10"}));

  SetUp();
  const uint32_t f = sym("f_swlr");
  rec_write32(0x1000, 0x11223344);
  rec_write32(0x1004, 0x55667788);
  cpu.gpr[4] = 0x1001;
  cpu.gpr[5] = 0xAABBCCDD;
  calls = call("f_swlr");
  // Each half reads the aligned word, merges its bytes and writes the word back. At 0x1004 only
  // the lowest byte becomes AA, the top byte of a1; at 0x1000 the lowest byte 44 is kept below
  // BBCCDD.
  EXPECT_EQ(rc_only(calls, {"read", "write"}),
            (Calls{"read_word 00001004", "write_word 00001004 556677AA @" + rc_hex(f),
                   "read_word 00001000", "write_word 00001000 BBCCDD44 @" + rc_hex(f + 4)}));
}

TEST(GameTables, RowsRangesAndResumePointsAgree) {
  ASSERT_GT(k_psx_game_dispatch_count, 0u);
  for (uint32_t i = 0; i < k_psx_game_code_range_count; ++i) {
    const GameCodeRange& r = k_psx_game_code_ranges[i];
    EXPECT_EQ(r.length % 4, 0u);
    if (i) {
      // Ranges ascend and may touch but not overlap.
      EXPECT_GE(r.start, k_psx_game_code_ranges[i - 1].start + k_psx_game_code_ranges[i - 1].length);
    }
  }
  CPUState cpu;
  for (uint32_t i = 0; i < k_psx_game_dispatch_count; ++i) {
    const GameDispatchEntry& e = k_psx_game_dispatch[i];
    if (i) {
      // Strictly ascending keys also rule out two rows for one address.
      EXPECT_LT(k_psx_game_dispatch[i - 1].key, e.key);
    }
    ASSERT_LT(e.first_range, k_psx_game_code_range_count);
    EXPECT_EQ(e.range_count, 1u);
    const GameCodeRange& r = k_psx_game_code_ranges[e.first_range];
    EXPECT_EQ(e.key % 4, 0u);
    EXPECT_TRUE(e.key >= r.start && e.key < r.start + r.length) << rc_hex(e.key);
    // Token 0 marks a function's entry, which must be the start of its range; a resume row's token
    // must be its own key.
    EXPECT_TRUE(e.resume_token == 0 ? e.key == r.start : e.resume_token == e.key) << rc_hex(e.key);
    // Every row reaches its own block: the first call is its slice (after
    // the probe for an entry).
    rec_reset();
    rec_init_cpu(&cpu);
    rec_set_recording(true);
    // With a nonzero slice result each function returns at its first slice call, so all rows can
    // be entered without preparing arguments or memory.
    rec_set_slice_result(1);
    cpu.pc = e.resume_token;
    e.function(&cpu);
    const Calls expect = e.resume_token ? Calls{"slice " + rc_hex(e.key)} : Calls{"entry " + rc_hex(e.key), "slice " + rc_hex(e.key)};
    Calls got = rec_calls();
    // Fourteen characters keep the five-letter call name, the space and the eight-digit address,
    // and drop the slice's instruction count and flag, which differ from row to row.
    for (auto& c : got) c = c.substr(0, 14);
    EXPECT_EQ(got, expect);
  }
  EXPECT_EQ(g_psx_cps_mode, 1);
}

}  // namespace
