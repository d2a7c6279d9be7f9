// The interpreter loop of the dispatcher's fallback and the hand-off of its
// calls, on a game text that patches one of its own functions
// (guest/tests/smc_game.S): _start(word, x) stores word over g_add's first
// instruction, then returns g_leaf(g_add(x)).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/psx_abi.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_handoff.h"
#include "overlay/dirty_ram_logs.h"
#include "overlay/dirty_ram_slice.h"
#include "tests/core/dispatch_fixture.h"

namespace vtest {
namespace {

constexpr uint32_t kAddiu7 = 0x24820007;  // ADDIU v0, a0, 7: the compiled word
constexpr uint32_t kAddi7 = 0x20820007;   // ADDI v0, a0, 7: the same sum
constexpr uint32_t kAddiu100 = 0x24820064;
constexpr uint32_t kAddiuV0 = 0x24420001;  // ADDIU v0, v0, 1
constexpr uint32_t kNop = 0;
constexpr uint32_t kCop3 = 0x4C000000;  // no such coprocessor here
// RAM outside the game text, marked as loaded code by the tests.
constexpr uint32_t kLoaded = 0x80150000;

class DirtyRamLoop : public DispatchMachine {
 protected:
  void SetUp() override {
    DispatchMachine::SetUp();
    dirty_ram_interp_reset();
    dirty_ram_exec_reset();
    dirty_ram_handoff_reset();
    dirty_ram_logs_reset();
    dirty_ram_slice_reset();
  }

  struct Outcome {
    uint32_t gpr[32];
    uint64_t cycles;
    uint64_t blocks;
  };

  // _start(word, x) through the dispatcher on a fresh machine.
  Outcome run_start(uint32_t word, uint32_t x) {
    TearDown();
    SetUp();
    ctx.gpr[4] = word;
    ctx.gpr[5] = x;
    ctx.gpr[31] = kReturnHere;
    const uint64_t before = psx_get_cycle_count();
    psx_dispatch_call(&ctx, game("_start"), kReturnHere);
    Outcome out{};
    std::memcpy(out.gpr, ctx.gpr, sizeof out.gpr);
    out.cycles = psx_get_cycle_count() - before;
    out.blocks = g_dirty_ram_blocks_run;
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_mixed_depth, 0);
    EXPECT_EQ(dirty_ram_interp_is_active(), 0);
    return out;
  }

  static void load(uint32_t addr, std::initializer_list<uint32_t> words) {
    dirty_ram_mark_executable_range(addr & kRamMask, static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words) {
      put_ram(addr, w);
      addr += 4;
    }
  }
};

TEST_F(DirtyRamLoop, PatchedFunctionInterpretedGivesTheCompiledResultAndCycles) {
  const Outcome compiled = run_start(kAddiu7, 5);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(compiled.gpr[2], (5u + 7u) * 2u + 1u);
  EXPECT_EQ(compiled.blocks, 0u) << "unchanged text never interpreted";

  const Outcome interp = run_start(kAddi7, 5);
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(interp.blocks, 0u) << "the patched function was interpreted";
  for (int r = 1; r < 32; ++r) EXPECT_EQ(interp.gpr[r], compiled.gpr[r]) << "register " << r;
  EXPECT_EQ(interp.cycles, compiled.cycles) << "one timing model";

  // The interpreted run entered at g_add and went on through the rest of
  // _start (same written page); g_leaf, unchanged, ran compiled.
  const uint32_t add = game("g_add") & kRamMask;
  bool found = false;
  for (const DirtyPcRow& row : g_dirty_ram_pc_table) {
    if (row.pc == add) {
      found = true;
      EXPECT_EQ(row.hits, 1u);
      EXPECT_EQ(row.entries, 1u);
      EXPECT_EQ(row.insns, 5u) << "g_add, then _start from the link (delay slots not counted)";
    }
    EXPECT_NE(row.pc, game("g_leaf") & kRamMask) << "g_leaf was interpreted";
  }
  EXPECT_TRUE(found);
  for (const ExecPcRow& row : g_dirty_ram_exec_pc_table) {
    EXPECT_NE(row.pc, game("g_leaf") & kRamMask) << "g_leaf was interpreted";
  }

  const Outcome patched = run_start(kAddiu100, 5);
  EXPECT_EQ(patched.gpr[2], (5u + 100u) * 2u + 1u);
}

TEST_F(DirtyRamLoop, ModifiedCalleeReturningToExpectEndsThere) {
  run_start(kAddi7, 1);  // leaves g_add patched
  ctx.gpr[4] = 10;
  ctx.gpr[31] = kReturnHere;
  ASSERT_EQ(psx_game_text_native_ok(game("g_add")), 0);
  EXPECT_EQ(dirty_ram_dispatch(&ctx, game("g_add"), kReturnHere), 1);
  EXPECT_EQ(ctx.pc, kReturnHere);
  EXPECT_EQ(ctx.gpr[2], 34u);
  EXPECT_EQ(g_dirty_interp_chain_target, kReturnHere);
}

TEST_F(DirtyRamLoop, LoadedCodeHandsOffToCompiledCodeAndBack) {
  // JAL g_leaf from loaded code: the callee runs compiled, interpretation
  // resumes at the link, and JR ra leaves for the caller.
  const uint32_t leaf = game("g_leaf");
  const uint32_t jal = 0x0C000000 | ((leaf >> 2) & 0x03FFFFFF);
  load(kLoaded, {0x03E08825 /* or s1, ra, zero */, jal, kNop, kAddiuV0, 0x02200008 /* jr s1 */, kNop});
  ctx.gpr[2] = 40;
  ctx.gpr[31] = kReturnHere;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kLoaded, kReturnHere), 1);
  EXPECT_EQ(ctx.pc, kReturnHere);
  EXPECT_EQ(ctx.gpr[2], 42u);
  EXPECT_EQ(ctx.gpr[kPsxRegSP], kGuestSp);
  EXPECT_EQ(g_dirty_ram_blocks_run, 1u) << "one run, the call did not end it";
  EXPECT_EQ(g_psx_call_bail, 0);
  EXPECT_EQ(g_mixed_depth, 0);
}

TEST_F(DirtyRamLoop, CallContract) {
  struct Case {
    const char* name;
    int bail;
    uint32_t pc, sp, ra;
    int want;
    int want_bail;
    uint32_t want_pc;
  };
  constexpr uint32_t kLink = 0x80150010, kSp = 0x801FFF00;
  const Case cases[] = {
      {"kept", 0, 0, kSp, kLink, 0, 0, 0},
      {"kept in another segment", 0, 0, kSp, kLink | 0xA0000000, 0, 0, 0},
      {"other sp", 0, 0, kSp - 8, kLink, 1, 1, kLink},
      {"other ra", 0, 0, kSp, 0x80150020, 1, 1, 0x80150020},
      {"unwinding reaches this frame", 1, kLink, kSp, 0, 0, 0, 0},
      {"unwinding passes through", 1, 0x80150020, kSp, 0, 1, 1, 0x80150020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_dispatch_reset();
    g_psx_call_bail = c.bail;
    ctx.pc = c.pc;
    ctx.gpr[kPsxRegSP] = c.sp;
    ctx.gpr[kPsxRegRA] = c.ra;
    EXPECT_EQ(psx_call_contract(&ctx, kLink, kSp), c.want);
    EXPECT_EQ(g_psx_call_bail, c.want_bail);
    EXPECT_EQ(ctx.pc, c.want_pc);
    EXPECT_EQ(g_psx_bail_first, (c.bail == 0 && c.want != 0) ? 1u : 0u);
    EXPECT_EQ(g_psx_bail_resolved, (c.bail != 0 && c.want == 0) ? 1u : 0u);
  }
}

TEST_F(DirtyRamLoop, InstructionGuardYieldsAfterAMillionSteps) {
  load(kLoaded, {0x1000FFFF /* b . */, kNop});
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kLoaded, 0), 1);
  EXPECT_EQ(ctx.pc, kLoaded);
  EXPECT_EQ(g_dirty_ram_guard_yields, 1u);
  EXPECT_EQ(g_dirty_ram_insns_run, 2000000u) << "a million branches and their delay slots";
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
  EXPECT_EQ(g_dirty_interp_chain_target, kLoaded);
  EXPECT_EQ(g_dirty_ram_blocks_run, 1u);

  // Going on where it yielded continues the chain: a hit, not a new entry.
  dirty_ram_dispatch(&ctx, kLoaded, 0);
  bool found = false;
  for (const DirtyPcRow& row : g_dirty_ram_pc_table) {
    if (row.pc != (kLoaded & kRamMask)) continue;
    found = true;
    EXPECT_EQ(row.hits, 2u);
    EXPECT_EQ(row.entries, 1u);
    EXPECT_EQ(row.insns, 2000000u);
  }
  EXPECT_TRUE(found);
}

TEST_F(DirtyRamLoop, UnsupportedFirstWordIsNotHandled) {
  load(kLoaded, {kCop3, kNop});
  ctx.pc = 0xDEAD;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kLoaded, 0), 0);
  EXPECT_EQ(ctx.pc, 0xDEADu);
  EXPECT_EQ(dirty_ram_interp_is_active(), 0);
}

TEST_F(DirtyRamLoop, UnsupportedWordAfterTheFirstIsAFatalStop) {
  load(kLoaded, {kAddiuV0, kAddiuV0, kAddiuV0, kAddiuV0, kAddiuV0, kAddiuV0, kAddiuV0, kAddiuV0, kAddiuV0, kCop3});
  EXPECT_EXIT(
      {
        dirty_ram_dispatch(&ctx, kLoaded, 0);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1),
      "vantrel: fatal: interpreter: unsupported instruction 0x4C000000 at 0x80150024 \\(primary opcode\\)");
}

// Host recursion deep enough for the 64 KiB stack budget, then a hand-off.
int deep_enter(CPUState* ctx, uint32_t target, int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  // The whole block escapes: clang otherwise keeps only the byte it uses.
  asm volatile("" : : "r"(pad) : "memory");
  const int r = depth == 0 ? interp_enter_compiled(ctx, target) : deep_enter(ctx, target, depth - 1);
  return r + pad[0] * 0;
}

TEST_F(DirtyRamLoop, HostStackGuardFlattensDeepNesting) {
  struct Case {
    const char* owner;
    const char* kb;
    int depth;
    bool bail;
  };
  const Case cases[] = {
      {nullptr, "10", 32, true},   // below the floor: 64 KiB
      {nullptr, nullptr, 32, false},  // 700 KiB default
      {nullptr, nullptr, 200, true},
      {"0", "10", 32, false},  // the guard is off, the hand-off is not
  };
  const uint32_t leaf = game("g_leaf");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner ? c.owner : "-") + "/" + (c.kb ? c.kb : "-") + "/" + std::to_string(c.depth));
    ScopedEnv owner("PSX_MIXED_OWNER", c.owner);
    ScopedEnv kb("PSX_MIXED_STACK_KB", c.kb);
    dirty_ram_handoff_reset();
    psx_dispatch_reset();
    ctx.pc = 0;
    ctx.gpr[2] = 0;
    EXPECT_EQ(deep_enter(&ctx, leaf, c.depth), 1);
    EXPECT_EQ(g_psx_call_bail, c.bail ? 1 : 0);
    EXPECT_EQ(ctx.gpr[2], c.bail ? 0u : 1u) << "the compiled leaf ran";
    if (c.bail) {
      EXPECT_EQ(ctx.pc, leaf);
    }
    EXPECT_EQ(g_mixed_depth, 0);
  }
}

// With every block sliced, the whole program runs interpreted block by block
// and the dispatcher enters generated code again at each resume point: the
// same result and the same cycles as the plain generated run.
TEST_F(DirtyRamLoop, SlicingEveryBlockKeepsResultsAndCycles) {
  const Outcome plain = run_start(kAddiu7, 5);
  ASSERT_FALSE(HasFailure());
  ScopedEnv on("PSX_PRECISE_SLICE", "1");
  ScopedEnv always("PSX_PRECISE_ALWAYS", "1");
  const Outcome sliced = run_start(kAddiu7, 5);
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(g_slice_fired, 0u);
  EXPECT_EQ(g_slice_irq_taken, 0u);
  for (int r = 1; r < 32; ++r) EXPECT_EQ(sliced.gpr[r], plain.gpr[r]) << "register " << r;
  EXPECT_EQ(sliced.cycles, plain.cycles);
  EXPECT_EQ(g_precise_mode, 0);
}

TEST_F(DirtyRamLoop, SliceEndingInACallStopsAtTheCalleesEntry) {
  ScopedEnv on("PSX_PRECISE_SLICE", "1");
  ctx.gpr[kPsxRegRA] = kReturnHere;
  EXPECT_EQ(psx_slice_block(&ctx, game("_start"), 4, 1), 1);
  EXPECT_EQ(ctx.pc, game("g_patch")) << "the call was not handed off";
  EXPECT_EQ(ctx.gpr[kPsxRegRA], game("_start") + 12);
  EXPECT_EQ(ctx.gpr[17], kReturnHere);
  EXPECT_EQ(g_slice_exit_reason, kSliceExitDispatchable);
  EXPECT_EQ(g_slice_exit_in_text, 1u);
  EXPECT_EQ(g_slice_exit_dispatchable, 1u);
  EXPECT_EQ(g_slice_exit_iter, 1u) << "the move, then the call left the block";
}

// Loaded code at physical 0xE1230 lies in a logged window; at 0x150000 it
// does not.
TEST_F(DirtyRamLoop, InstructionLogKeepsToItsWindowsAndTheGate) {
  constexpr uint32_t kWindowed = 0x800E1230;
  load(kWindowed, {kAddiuV0, kAddiuV0, 0x03E00008 /* jr ra */, kNop});
  load(kLoaded, {kAddiuV0, 0x03E00008, kNop});
  ctx.gpr[kPsxRegRA] = kReturnHere;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kLoaded, kReturnHere), 1);
  EXPECT_EQ(g_dirty_ram_insn_log_seq, 0u);
  EXPECT_EQ(g_dirty_ram_block_log_seq, 1u);
  EXPECT_EQ(g_dirty_ram_block_log[0].target, kLoaded);
  EXPECT_EQ(g_dirty_ram_block_log[0].ra, kReturnHere);

  EXPECT_EQ(dirty_ram_dispatch(&ctx, kWindowed, kReturnHere), 1);
  ASSERT_EQ(g_dirty_ram_insn_log_seq, 3u) << "the delay slot runs inside its JR";
  EXPECT_EQ(g_dirty_ram_insn_log[0].pc, kWindowed);
  EXPECT_EQ(g_dirty_ram_insn_log[0].insn, kAddiuV0);
  EXPECT_EQ(g_dirty_ram_insn_log[0].next_pc, kWindowed + 4);
  EXPECT_EQ(g_dirty_ram_insn_log[2].target, kReturnHere);
  EXPECT_EQ(g_dirty_ram_insn_log[2].transferred, 1);

  g_insn_gate_lo = kLoaded & kRamMask;
  g_insn_gate_hi = g_insn_gate_lo + 8;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kLoaded, kReturnHere), 1);
  EXPECT_EQ(g_dirty_ram_insn_log_seq, 5u);
  EXPECT_EQ(g_dirty_ram_insn_log[4].seq, 4u);
}

TEST_F(DirtyRamLoop, InstructionLogWindowsAndGateBounds) {
  const struct {
    uint32_t phys;
    bool logged;
  } cases[] = {{0x9F, false},    {0xA0, true},    {0xBF, true},    {0xC0, false},   {0x5BF, false},
               {0x5C0, true},    {0x61F, true},   {0x620, false},  {0x1DFF, false}, {0x1E00, true},
               {0x1FFF, true},   {0x2000, false}, {0x80000, false}, {0xDFFFF, false}, {0xE0000, true},
               {0xE1234, true},  {0xEFFFF, true}, {0xF0000, false}};
  for (const auto& c : cases) EXPECT_EQ(dirty_ram_log_gated(c.phys), c.logged) << std::hex << c.phys;
  g_insn_gate_lo = 0x80000;
  g_insn_gate_hi = 0x80010;
  EXPECT_TRUE(dirty_ram_log_gated(0x80000));
  EXPECT_TRUE(dirty_ram_log_gated(0x8000C));
  EXPECT_FALSE(dirty_ram_log_gated(0x80010)) << "the gate's end is outside it";
}

TEST_F(DirtyRamLoop, InstructionLogRingKeepsTheLatestEntries) {
  // A loop in a logged window: 32,768 rounds of two logged instructions
  // (the delay slots run inside their branches), then the return.
  constexpr uint32_t kWindowed = 0x800E2000;
  // addiu t0, t0, -1 / bne t0, zero, -2 / nop / jr ra / nop
  load(kWindowed, {0x2508FFFF, 0x1500FFFE, kNop, 0x03E00008, kNop});
  ctx.gpr[8] = 32768;
  ctx.gpr[kPsxRegRA] = kReturnHere;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kWindowed, kReturnHere), 1);
  EXPECT_EQ(g_dirty_ram_insn_log_seq, 65537u);
  EXPECT_EQ(g_dirty_ram_insn_log[0].seq, kDirtyInsnLogSize) << "entry 0 was overwritten";
  EXPECT_EQ(g_dirty_ram_insn_log[kDirtyInsnLogSize - 1].seq, kDirtyInsnLogSize - 1);
}

TEST_F(DirtyRamLoop, FreezeTargetReachedByABranchFreezesEveryRing) {
  constexpr uint32_t kWindowed = 0x800E3000;
  // addiu v0, v0, 1 / beq zero, zero, +2 / nop / addiu v0, v0, 1 / jr ra / nop
  load(kWindowed, {kAddiuV0, 0x10000002, kNop, kAddiuV0, 0x03E00008, kNop});
  g_insn_freeze_on_target = kWindowed + 16;
  ctx.gpr[2] = 0;
  ctx.gpr[kPsxRegRA] = kReturnHere;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kWindowed, kReturnHere), 1);
  EXPECT_EQ(ctx.gpr[2], 1u) << "freezing the logs changes nothing else";
  EXPECT_EQ(g_insn_log_frozen, 1);
  EXPECT_EQ(g_freeze_snap_valid, 1u);
  EXPECT_EQ(g_freeze_snap_pc, kWindowed + 4);
  EXPECT_EQ(g_freeze_snap_insn, 0x10000002u);
  EXPECT_EQ(g_freeze_snap_gpr[2], 1u);
  EXPECT_EQ(g_dirty_ram_insn_log_seq, 1u) << "only the instruction before the branch";
  const uint64_t blocks = g_dirty_ram_block_log_seq;
  dirty_ram_dispatch(&ctx, kWindowed, kReturnHere);
  EXPECT_EQ(g_dirty_ram_block_log_seq, blocks);
  EXPECT_EQ(g_dirty_ram_insn_log_seq, 1u);
}

TEST_F(DirtyRamLoop, RaLoadWatchKeepsTheLoadThatSetRa) {
  // lui t0, 0x8015 / lw ra, 0x100(t0) / nop / jr s1 / nop
  load(kLoaded, {0x3C088015, 0x8D1F0100, kNop, 0x02200008, kNop});
  put_ram(kLoaded + 0x100, 0x8012ABCD);
  g_ra_load_watch = 0x8012ABCD;
  ctx.gpr[17] = kReturnHere;
  ctx.gpr[kPsxRegRA] = 0x80100000;
  EXPECT_EQ(dirty_ram_dispatch(&ctx, kLoaded, kReturnHere), 1);
  EXPECT_EQ(g_ra_load_snap_valid, 1u);
  EXPECT_EQ(g_ra_load_snap_pc, kLoaded + 4);
  EXPECT_EQ(g_ra_load_snap_insn, 0x8D1F0100u);
  EXPECT_EQ(g_ra_load_snap_before_ra, 0x80100000u);
  EXPECT_EQ(g_ra_load_snap_srcaddr, kLoaded + 0x100);
  EXPECT_EQ(g_ra_load_snap_gpr[31], 0x8012ABCDu);
}

TEST_F(DirtyRamLoop, MarkerEntryCarriesOnlyItsFields) {
  dirty_ram_log_marker(0x80150000, 0x80150010, 58);
  ASSERT_EQ(g_dirty_ram_insn_log_seq, 1u);
  EXPECT_EQ(g_dirty_ram_insn_log[0].pc, 0x80150000u);
  EXPECT_EQ(g_dirty_ram_insn_log[0].target, 0x80150010u);
  EXPECT_EQ(g_dirty_ram_insn_log[0].transferred, 2);
  EXPECT_EQ(g_dirty_ram_insn_log[0].insn, 0u);
}

}  // namespace
}  // namespace vtest
