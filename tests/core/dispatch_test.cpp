// The dispatcher over generated code of guest/tests/dispatch_rom.S and
// dispatch_game.S: guest calls and returns, resume stubs and rows, the
// call-return protocol and its unwinds, the depth limit, and the handling of
// targets without code (with "PSX_FAIL_FAST_UNKNOWN_DISPATCH" unset: on).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "core/code_guard.h"
#include "core/psx_abi.h"
#include "tests/core/dispatch_fixture.h"

namespace vtest {
namespace {

// ---- Guest calls and returns

TEST_F(DispatchMachine, GuestCallsAndReturnsRunThroughResumeStubs) {
  // _start calls add_one, then add_two, which calls add_one again from inside
  // (a nested guest call): every return comes back through a resume stub.
  ctx.pc = 0xBFC00000;
  psx_dispatch(&ctx, ctx.pc);

  EXPECT_EQ(ctx.gpr[2], 3u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  // _start, add_one, _start resumed, add_two, add_one, add_two resumed,
  // _start resumed: seven BIOS-table runs.
  EXPECT_EQ(g_dispatch_static_hits, 7u);
  EXPECT_EQ(g_psx_bail_first, 0u);
}

TEST_F(DispatchMachine, CallReturnsAtItsReturnAddressWithoutDispatchingIt) {
  ctx.gpr[31] = kReturnHere;  // zero words there: dispatching it would stop the run
  psx_dispatch_call(&ctx, rom("add_one"), kReturnHere);

  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  EXPECT_EQ(g_psx_bail_first, 0u);
}

TEST_F(DispatchMachine, ReturnToAnotherSegmentIsDispatchedButStillEndsTheCall) {
  // ra names the return address through KSEG1: the continuation differs in its
  // top bits from what the call expects, so it is dispatched (a JR $zero stub
  // there leaves nothing to continue), and the call then counts as returned
  // because ra matches in its physical bits.
  put_ram(kReturnHere, 0x00000008);  // JR $zero
  fntrace_arm(kReturnHere | 0xA0000000);
  ctx.gpr[31] = kReturnHere | 0xA0000000;
  psx_dispatch_call(&ctx, rom("add_one"), kReturnHere);

  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(g_fntrace_seq, 1u);  // the KSEG1 address went through the dispatcher
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_bail_first, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(DispatchMachine, HandledHookContinuesAtTheCallersReturnAddress) {
  static uint32_t s_seen;
  s_seen = 0;
  g_psx_bios_hle_hook = [](CPUState*, uint32_t phys) -> int {
    if (phys != (kHookA & 0x1FFFFFFF)) return 0;
    ++s_seen;
    return 1;
  };
  ctx.gpr[31] = kReturnHere;
  psx_dispatch_call(&ctx, rom("call_hook"), kReturnHere);

  EXPECT_EQ(s_seen, 1u);
  EXPECT_EQ(ctx.gpr[2], 16u);  // call_hook carried on after the hooked call
  EXPECT_EQ(ctx.pc, 0u);
}

// ---- Address regions

TEST_F(DispatchMachine, KernelAndShellRunUnderEitherNumbering) {
  struct Case {
    uint32_t target;
    uint32_t v0_added;
  };
  const Case cases[] = {
      {0xBFC10000, 100},   // kernel image in ROM -> key 0x500
      {0x80000500, 100},   // its RAM copy
      {0x80030000, 1000},  // shell window before game start -> key 0x1FC18000
      {0xBFC18000, 1000},  // the shell in ROM numbering
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ctx.gpr[2] = 0;
    ctx.gpr[31] = kReturnHere;
    psx_dispatch_call(&ctx, c.target, kReturnHere);
    EXPECT_EQ(ctx.gpr[2], c.v0_added);
    EXPECT_EQ(ctx.pc, 0u);
  }
  EXPECT_EQ(g_debug_current_func_addr, 0x1FC18000u);
}

TEST_F(DispatchMachine, OverwrittenKernelBodyIsNotRunFromTheTable) {
  // The guest replaces the first word of the kernel function with a jump to a
  // JR $zero stub: the row exists, but the body in RAM is no longer the one
  // compiled, so the target goes through the fallbacks and the stub is
  // followed instead.
  put_ram(0x1240, 0x00000008);                 // JR $zero
  psx_write_word(0x80000500, 0x08000490);      // J 0x80001240, through the bus
  ctx.gpr[31] = kReturnHere;
  psx_dispatch_call(&ctx, 0x80000500, kReturnHere);

  EXPECT_EQ(ctx.gpr[2], 0u);  // the compiled body (v0 += 100) did not run
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_dispatch_static_hits, 0u);
}

// ---- Call-return protocol

// Hooked kHookA: a nested guest call of lose_way expecting an address the
// guest never returns to.
static int nested_lost_call(CPUState* ctx, uint32_t phys) {
  if (phys != (kHookA & 0x1FFFFFFF)) return 0;
  psx_dispatch_call(ctx, guest_rom("lose_way"), 0x80007770);
  return 1;
}

TEST_F(DispatchMachine, UnwindEndsAtTheLevelExpectingTheAddress) {
  // Level 0 calls call_hook expecting kReturnHere; call_hook calls the hooked
  // address, whose native code makes a nested call (level 1) of lose_way.
  // lose_way leaves with nothing to continue and ra = kReturnHere: level 1
  // does not expect that, so it unwinds, and level 0 takes it as its return.
  ctx.gpr[31] = kReturnHere;
  ctx.gpr[18] = kReturnHere;  // s2: where lose_way "returns"
  g_psx_bios_hle_hook = nested_lost_call;
  psx_dispatch_call(&ctx, rom("call_hook"), kReturnHere);

  EXPECT_EQ(g_psx_bail_first, 1u);
  EXPECT_EQ(g_psx_bail_resolved, 1u);
  EXPECT_EQ(g_psx_bail_flattened, 0u);
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(ctx.gpr[2], 0u);  // the rest of call_hook was unwound, not run
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(DispatchMachine, TenThousandFlattenedUnwindsDoNotGrowTheNativeStack) {
  // bounce leaves with pc 0 and ra = bounce on every pass but the last: each
  // pass is a mismatch absorbed by the outermost level, which carries on at
  // ra. The hook at kHookB notes the native stack on every pass.
  static uintptr_t s_lo, s_hi;
  static uint32_t s_passes;
  s_lo = UINTPTR_MAX;
  s_hi = 0;
  s_passes = 0;
  g_psx_bios_hle_hook = [](CPUState*, uint32_t phys) -> int {
    if (phys != (kHookB & 0x1FFFFFFF)) return 0;
    volatile char marker = 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
    s_lo = here < s_lo ? here : s_lo;
    s_hi = here > s_hi ? here : s_hi;
    ++s_passes;
    return 1;
  };
  constexpr uint32_t kPasses = 10001;
  ctx.gpr[17] = kPasses;      // s1
  ctx.gpr[18] = kReturnHere;  // s2: the last pass returns properly
  ctx.gpr[31] = kReturnHere;
  psx_dispatch_call(&ctx, rom("bounce"), kReturnHere);

  EXPECT_EQ(s_passes, kPasses);
  EXPECT_EQ(g_psx_bail_first, kPasses - 1);
  EXPECT_EQ(g_psx_bail_flattened, kPasses - 1);
  EXPECT_EQ(s_hi - s_lo, 0u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

// ---- Depth limit

TEST(DispatchDepthLimit, SwitchSetsTheLimitAndTheGuardTripsJustPastIt) {
  struct Case {
    const char* value;
    int32_t limit;
  };
  const Case cases[] = {{nullptr, 256}, {"", 256}, {"40", 40}, {"8", 32}, {"abc", 32}, {"1000x", 1000}};
  TempDir dir;  // the stop's crash report lands here
  ScopedCwd cwd(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          ScopedEnv env("PSX_RECURSION_LIMIT", c.value);
          psx_dispatch_reset();
          g_psx_dispatch_depth = c.limit;
          psx_dispatch_recursion_guard();
          std::fprintf(stderr, "survived %d\n", psx_dispatch_recursion_limit());
          g_psx_dispatch_depth = c.limit + 1;
          psx_dispatch_recursion_guard();
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(1),
        "survived " + std::to_string(c.limit) +
            "\nvantrel: fatal: dispatch recursion guard tripped \xE2\x80\x94 runaway self-call \\(see "
            "dispatch_depth \\+ dirty_block cycle for the recursing PC\\) \\(report: psx_last_run_report.json\\)\n$");
  }
}

TEST_F(DispatchMachine, RunawayNestedDispatchStopsAtTheDepthLimit) {
  // The hook at RAM 0x1400 calls RAM 0x1300, which holds a J back to 0x1400:
  // every level reaches the fallback once, one level deeper each time.
  put_ram(0x1300, 0x08000500);  // J 0x80001400
  g_psx_bios_hle_hook = [](CPUState* c, uint32_t phys) -> int {
    if (phys != 0x1400) return 0;
    std::fprintf(stderr, "depth=%d\n", g_psx_dispatch_depth);
    psx_dispatch_call(c, 0x80001300, 0x80001500);
    return 1;
  };
  EXPECT_EXIT(psx_dispatch(&ctx, 0x80001400), ::testing::ExitedWithCode(1), "depth=256\n");
}

// ---- Targets without code

struct StubCase {
  const char* name;
  uint32_t target;
  std::vector<uint32_t> words;
  uint32_t want_pc;
};

TEST_F(DispatchMachine, JumpStubsAreFollowedWithoutRunningThem) {
  ctx.gpr[9] = 0x80012345;  // t1
  ctx.gpr[4] = 3;           // a0: jump-table index
  put_ram(0x12000 + 12, 0x80099990);
  const StubCase cases[] = {
      {"J stays in its segment", 0x80040000, {0x08040400}, 0x80101000},
      {"JR", 0x80040100, {0x01200008}, 0x80012345},
      {"LUI+ADDIU+JR (sign-extended)", 0x80040200, {0x3C028001, 0x2442FF00, 0x00400008}, 0x8000FF00},
      {"LUI+ORI+JR", 0x80040300, {0x3C028001, 0x3442FF00, 0x00400008}, 0x8001FF00},
      {"jump table, load offset ignored", 0x80040400,
       {0x3C028001, 0x24422000, 0x00044880, 0x00491021, 0x8C420010, 0x00400008}, 0x80099990},
      {"jump table, load-delay NOP", 0x80040500,
       {0x3C028001, 0x24422000, 0x00044880, 0x00491021, 0x8C420000, 0x00000000, 0x00400008},
       0x80099990},
      {"null target", 0, {}, 0},
      {"kernel handler resume key", 0x80000E10, {}, 0},
  };
  for (const StubCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.words.size(); ++i) put_ram(c.target + 4 * static_cast<uint32_t>(i), c.words[i]);
    ctx.pc = 0xDEAD;
    psx_unknown_dispatch(&ctx, c.target, c.target & 0x1FFFFFFF);
    EXPECT_EQ(ctx.pc, c.want_pc);
  }
}

TEST_F(DispatchMachine, VectorStubLoadsItsDelaySlotRegister) {
  // ADDIU t2, zero, 0xB0; JR t2; ADDIU t1, zero, 0x3D: a BIOS vector call.
  put_ram(0x40000, 0x240A00B0);
  put_ram(0x40004, 0x01400008);
  put_ram(0x40008, 0x2409003D);
  psx_unknown_dispatch(&ctx, 0x80040000, 0x40000);
  EXPECT_EQ(ctx.pc, 0xB0u);
  EXPECT_EQ(ctx.gpr[9], 0x3Du);
}

TEST_F(DispatchMachine, SentinelEpcOutsideAHandlerResumesAnAsynchronousReturn) {
  g_async_rfe_resume_pc = 0x80012340;
  psx_unknown_dispatch(&ctx, 0x80000048, 0x48);
  g_async_rfe_resume_pc = 0;
  EXPECT_EQ(ctx.pc, 0x80012340u);
}

TEST_F(DispatchMachine, UnmatchedTargetsStopTheRunWithTheFailFastReport) {
  struct Case {
    uint32_t target;
    uint32_t key;
  };
  // A plain word, a LUI stub whose JR names another register, and the
  // sentinel EPC outside a handler with nothing to resume.
  put_ram(0x40000, 0x3C028001);
  put_ram(0x40004, 0x2442FF00);
  put_ram(0x40008, 0x00600008);  // JR v1
  for (const Case& c : {Case{0x80001234, 0x1234}, Case{0x80040000, 0x40000}, Case{0x80000048, 0x48}}) {
    SCOPED_TRACE(c.target);
    ctx.gpr[31] = 0x80010010;
    EXPECT_EXIT(psx_unknown_dispatch(&ctx, c.target, c.key), ::testing::ExitedWithCode(1), "");
  }
  // The last stop's report, as the crash file holds it.
  EXPECT_EQ(read_file(work_dir() / "psx_crash.txt"),
            "FAIL-FAST unknown dispatch: addr=0x80000048 phys=0x00000048 ra=0x80010010 a0=0x00000000 "
            "a1=0x00000000 \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr "
            "is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; "
            "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n\n");
}

TEST_F(DispatchMachine, MisalignedTargetReportNamesTheTargetAndScansRam) {
  put_ram(0x100, 0x80010002);  // the target itself is stored in RAM once
  ctx.gpr[31] = 0x80010010;
  ctx.gpr[25] = 0x1234;
  EXPECT_EXIT(psx_unknown_dispatch(&ctx, 0x80010002, 0x00010002), ::testing::ExitedWithCode(1),
              "DISPATCH FATAL: misaligned target 0x80010002\n"
              "  aligned form: 0x80010000\n"
              "  physical:     0x00010002\n"
              "  cpu->pc:      0x00000000\n"
              "  \\$ra:          0x80010010\n"
              "  \\$t9:          0x00001234\n"
              ".*\n  dispatch_tail \\(last 0 of 0\\):\n"
              "\n  RAM scan for 0x80010002:\n"
              "    RAM\\[0x80000100\\] = 0x80010002\n"
              "\n  RAM scan for 0x80010000:\n"
              "    \\(not found in 2MB PSX RAM\\)\n");
}

// ---- Game-table lookups

TEST_F(DispatchMachine, GameLookupsCompareWholeAddresses) {
  const uint32_t entry = game_base();
  const uint32_t resume = entry + 0xC;  // after the first call
  // Twice each, in turn: the last answer is kept for a repeated address.
  for (const uint32_t a : {entry, entry, resume, resume, entry & 0x1FFFFFFF, entry & 0x1FFFFFFF, entry, entry + 4,
                           entry + 4, resume}) {
    const int want = a == entry || a == resume ? 1 : 0;  // a leader, by its whole address
    EXPECT_EQ(psx_game_is_function_entry(a), want) << std::hex << a;
  }

  struct Case {
    uint32_t addr;
    int in_text;
  };
  for (const Case& c : {Case{0x80101000, 1}, Case{0x00101000, 1}, Case{0xA01BFFFC, 1},
                        Case{0x801C0000, 0}, Case{0x80100FFC, 0}}) {
    EXPECT_EQ(psx_game_address_in_text(c.addr), c.in_text) << std::hex << c.addr;
  }
}

// Lookups are kept per address in a shared direct-mapped cache; addresses
// 64 MiB apart share a slot. Every answer, first or kept, on this thread or
// another, is the table's own.
TEST_F(DispatchMachine, KeptGameLookupsAgreeWithTheTable) {
  const GameDispatchEntry* begin = k_psx_game_dispatch;
  const GameDispatchEntry* end = begin + k_psx_game_dispatch_count;
  ASSERT_GT(k_psx_game_dispatch_count, 1u);
  auto in_table = [&](uint32_t a) {
    const GameDispatchEntry* row =
        std::lower_bound(begin, end, a, [](const GameDispatchEntry& r, uint32_t k) { return r.key < k; });
    return row != end && row->key == a ? 1 : 0;
  };
  std::vector<uint32_t> asks;
  for (const GameDispatchEntry* row = begin; row != end; ++row) {
    for (const uint32_t a : {row->key, row->key + 4, row->key ^ 0x0400'0000u, row->key & 0x1FFF'FFFFu}) {
      asks.push_back(a);
    }
  }
  auto check_all = [&] {
    int wrong = 0;
    for (int round = 0; round < 3; ++round) {
      for (const uint32_t a : asks) wrong += psx_game_is_function_entry(a) != in_table(a);
    }
    return wrong;
  };
  EXPECT_EQ(check_all(), 0);
  int other_thread = -1;
  std::thread([&] { other_thread = check_all(); }).join();
  EXPECT_EQ(other_thread, 0);
  // The one-answer memo sits in front: alternate slot-sharing addresses.
  const uint32_t k = begin->key;
  for (const uint32_t a : {k, k ^ 0x0400'0000u, k, k ^ 0x0400'0000u, k}) {
    EXPECT_EQ(psx_game_is_function_entry(a), in_table(a)) << std::hex << a;
  }
}

// The BIOS table's lookups are kept the same way.
TEST_F(DispatchMachine, KeptBiosLookupsAgreeWithTheTable) {
  ASSERT_GT(dispatch_table_count, 1u);
  const BiosDispatchEntry* end = dispatch_table + dispatch_table_count;
  auto in_table = [&](uint32_t key) {
    const BiosDispatchEntry* row = std::lower_bound(
        dispatch_table, end, key, [](const BiosDispatchEntry& r, uint32_t k) { return r.key < k; });
    return row != end && row->key == key ? 1 : 0;
  };
  int wrong = 0;
  for (int round = 0; round < 3; ++round) {
    for (const BiosDispatchEntry* row = dispatch_table; row != end; ++row) {
      for (const uint32_t key : {row->key, row->key + 4, row->key ^ 0x0400'0000u}) {
        wrong += psx_bios_table_has_key(key) != in_table(key);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(DispatchMachine, GameRowsRunTheirFunctionFromEntryOrResumePoint) {
  const uint32_t entry = game_base();
  const uint32_t leaf = game("g_leaf");

  ASSERT_EQ(psx_dispatch_game_compiled(&ctx, entry), 1);
  EXPECT_EQ(ctx.pc, leaf);  // fresh entry up to its first call
  EXPECT_EQ(ctx.gpr[31], entry + 0xC);

  ASSERT_EQ(psx_dispatch_game_compiled(&ctx, leaf), 1);
  EXPECT_EQ(ctx.gpr[2], 1u);
  EXPECT_EQ(ctx.pc, entry + 0xC);

  ASSERT_EQ(psx_dispatch_game_compiled(&ctx, entry + 0xC), 1);  // the resume row
  EXPECT_EQ(ctx.pc, leaf);
  EXPECT_EQ(ctx.gpr[31], entry + 0x14);
  EXPECT_EQ(psx_game_text_native_ok(entry + 0xC), 1);
}

// After psx_game_text_native_ok, the dispatch that does not compare the text
// again runs each row as the one that does.
TEST_F(DispatchMachine, CheckedDispatchRunsRowsAsTheComparingOneDoes) {
  const uint32_t entry = game_base();
  const uint32_t leaf = game("g_leaf");
  for (const uint32_t a : {entry, leaf, entry + 0xC}) {
    CPUState before = ctx;
    ASSERT_EQ(psx_game_text_native_ok(a), 1);
    ASSERT_EQ(psx_dispatch_game_compiled(&ctx, a), 1);
    CPUState compared = ctx;
    ctx = before;
    ASSERT_EQ(psx_game_text_native_ok(a), 1);
    ASSERT_EQ(psx_dispatch_game_compiled_checked(&ctx, a), 1);
    EXPECT_EQ(ctx.pc, compared.pc) << std::hex << a;
    EXPECT_EQ(std::memcmp(ctx.gpr, compared.gpr, sizeof ctx.gpr), 0) << std::hex << a;
  }
  EXPECT_EQ(psx_dispatch_game_compiled_checked(&ctx, leaf & 0x1FFFFFFF), 0) << "no row";
}

TEST_F(DispatchMachine, GameRowsRefuseChangedTextAndUnknownAddresses) {
  const uint32_t leaf = game("g_leaf");
  EXPECT_EQ(psx_dispatch_game_compiled(&ctx, leaf & 0x1FFFFFFF), 0);

  psx_write_word(leaf, 0x24420002);  // the guest rewrites the leaf's first word
  ctx.pc = 0xDEAD;
  EXPECT_EQ(psx_game_text_native_ok(leaf), 0);
  EXPECT_EQ(psx_dispatch_game_compiled(&ctx, leaf), 0);
  EXPECT_EQ(ctx.pc, 0xDEADu);  // nothing ran
  EXPECT_EQ(ctx.gpr[2], 0u);
}

}  // namespace
}  // namespace vtest
