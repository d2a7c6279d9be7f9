// The interpreter on the real bus and timing model: against unicorn over
// random instruction streams and compiled C, against the hand-counted cycles
// of the core's checksum program, and against its own rules where the two
// emulators define things differently.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/core/core_guest_counts.h"
#include "tests/overlay/interp_run.h"
#include "tests/support/guest_machine.h"
#include "tests/support/rand_mips.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unicorn_cpu.h"

namespace vtest {
namespace {

constexpr uint32_t kStop = 0x80000F00;  // return address; never executed
constexpr uint32_t kCode = 0x80100000;
constexpr uint32_t kData = 0x80180000;
constexpr uint32_t kDataSize = 2048;
constexpr uint32_t kGuestSp = 0x801FFF00;

class Interp : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_machine(&ctx_);
    dirty_ram_exec_reset();
    dirty_ram_ws_reset();
    // Calls stay in the stepping loop (as while slicing precisely): the
    // callees here are guest words, never generated code.
    g_precise_mode = 1;
  }
  void TearDown() override { g_precise_mode = 0; }
  // Writes `words` from `at` and returns the address after them.
  uint32_t put(uint32_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      psx_write_word(at, w);
      at += 4;
    }
    return at;
  }
  CPUState ctx_{};
};

// Encoders for the hand-written cases.
uint32_t r_type(unsigned rs, unsigned rt, unsigned rd, unsigned sa, unsigned funct) {
  return rand_mips::r_type(rs, rt, rd, sa, funct);
}
uint32_t i_type(unsigned op, unsigned rs, unsigned rt, uint32_t imm) { return rand_mips::i_type(op, rs, rt, imm); }
constexpr uint32_t kNop = 0;

// ---- Against unicorn

// Registers start random, or drawn from the values where arithmetic has its
// edges.
void seed_registers(CPUState* ctx, std::mt19937& rng, bool edges) {
  static const uint32_t kEdges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x8000, 0xFFFF, 0x7FFF,
                                    0xFFFF8000, 31, 32};
  for (int r = 1; r < 32; ++r) ctx->gpr[r] = edges ? kEdges[rng() % std::size(kEdges)] : rng();
  ctx->hi = rng();
  ctx->lo = rng();
}

TEST_F(Interp, RandomSequencesMatchUnicorn) {
  std::string entries;
  const std::vector<uint32_t> code = rand_mips::program(&entries);
  std::vector<uint32_t> starts;
  char name[64];
  for (size_t at = 0; at < entries.size();) {
    const size_t end = entries.find('\n', at);
    unsigned addr = 0;
    if (std::sscanf(entries.c_str() + at, "%x %63s", &addr, name) == 2 && std::string(name) != "rnd_leaf")
      starts.push_back(addr);
    at = end == std::string::npos ? entries.size() : end + 1;
  }
  ASSERT_GE(starts.size(), 64u);
  for (bool edges : {false, true}) {
    for (uint32_t entry : starts) {
      SCOPED_TRACE(std::string(edges ? "edge values, " : "random values, ") + std::to_string(entry));
      reset_machine(&ctx_);
      for (size_t i = 0; i < code.size(); ++i) psx_write_word(kCode + 4 * static_cast<uint32_t>(i), code[i]);
      std::mt19937 rng(entry + (edges ? 1 : 0));
      seed_registers(&ctx_, rng, edges);
      for (uint32_t i = 0; i < kDataSize; i += 4) psx_write_word(kData + i, rng());
      ctx_.gpr[23] = kData;
      ctx_.gpr[29] = kGuestSp;
      ctx_.gpr[31] = kStop;
      UnicornCpu ref(memory_get_ram_ptr());
      ASSERT_TRUE(ref.ok());
      ref.load(ctx_);
      ASSERT_TRUE(interp_run(&ctx_, entry, kStop, 100000));
      ASSERT_TRUE(ref.run(entry, kStop)) << "reference stopped at " << std::hex << ref.pc();
      ref.expect_same(ctx_, kData, kDataSize, "sequence");
      if (HasFailure()) return;
    }
  }
}

// Compiled C: loops, calls and recursion, a jump table, multiply/divide,
// narrow and unaligned memory traffic; registers, HI/LO and all of RAM.
TEST_F(Interp, CompiledCMatchesUnicorn) {
  struct Case {
    const char* function;
    uint32_t a0, a1;
  };
  const Case cases[] = {{"rc_checksum", 4096, 0},      {"rc_sort", 2048, 0},     {"rc_switch_all", 12345, 7},
                        {"rc_switch_all", 0x80000000u, 0xFFFFFFFFu}, {"rc_narrow", 0xFFFFFF81u, 0},
                        {"rc_fib", 15, 0},             {"rc_unaligned", 0xDEADBEEF, 0},
                        {"rc_mulhi", 0x9E3779B9u, 0x7FFFFFFF}};
  const auto symbols = read_symbols(RC_COMPUTE_ENTRIES);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    reset_machine(&ctx_);
    ASSERT_NE(load_exe_into_ram(RC_COMPUTE_IMAGE), 0u);
    ctx_.gpr[29] = kGuestSp;
    ctx_.gpr[31] = kStop;
    ctx_.gpr[4] = 0x1234567;
    ctx_.gpr[5] = 4096;
    ASSERT_TRUE(interp_run(&ctx_, symbols.at("rc_fill"), kStop));
    ctx_.gpr[4] = c.a0;
    ctx_.gpr[5] = c.a1;
    ctx_.gpr[31] = kStop;
    UnicornCpu ref(memory_get_ram_ptr());
    ASSERT_TRUE(ref.ok());
    ref.load(ctx_);
    ASSERT_TRUE(interp_run(&ctx_, symbols.at(c.function), kStop));
    ASSERT_TRUE(ref.run(symbols.at(c.function), kStop)) << "reference stopped at " << std::hex << ref.pc();
    ref.expect_same(ctx_, 0, kRamSize, c.function);
  }
}

// ---- Timing: the hand counts of the core's checksum test, interpreted

TEST_F(Interp, ChecksumCyclesMatchTheGeneratedCodeHandCount) {
  reset_machine_with_image(&ctx_, CORE_GUEST_IMAGE, kCode);
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t entry = read_symbols(CORE_GUEST_ENTRIES).at("cg_sum");
  auto call = [&](const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) psx_write_word(kData + 4 * static_cast<uint32_t>(i), words[i]);
    ctx_.gpr[4] = kData;
    ctx_.gpr[5] = static_cast<uint32_t>(words.size());
    ctx_.gpr[6] = kData + 0x100;
    ctx_.gpr[29] = kGuestSp;
    ctx_.gpr[31] = kStop;
    const uint64_t before = psx_get_cycle_count();
    EXPECT_TRUE(interp_run(&ctx_, entry, kStop));
    uint32_t sum = 0;
    for (uint32_t w : words) sum += w;
    EXPECT_EQ(psx_read_word(kData + 0x100), sum);
    EXPECT_EQ(psx_read_word(kData + 0x108), sum / static_cast<uint32_t>(words.size()));
    return psx_get_cycle_count() - before;
  };
  for (const CoreGuestCount& c : kCoreGuestCounts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.words), c.cycles);
  }
  reset_machine_with_image(&ctx_, CORE_GUEST_IMAGE, kCode);
  EXPECT_EQ(call({0x00054321}), 98u) << "single pass, middle multiply latency (core test's count)";
}

// ---- The interpreter's own rules

TEST_F(Interp, BranchesRunTheirDelaySlotAndLeaveThroughPc) {
  struct Case {
    const char* what;
    uint32_t branch;
    uint32_t r8;         // value of t0 before
    uint32_t expect_pc;  // relative to the branch
    bool links;
  };
  const uint32_t off3 = 3;  // target = branch + 4 + 12
  const Case cases[] = {
      {"BEQ r0, r0 taken", i_type(0x04, 0, 0, off3), 0, 16, false},
      {"BNE untaken", i_type(0x05, 0, 0, off3), 0, 8, false},
      // BLEZ/BGTZ ignore rt; REGIMM looks at rt bit 0 and links on 1000x.
      {"BLEZ with rt set", i_type(0x06, 8, 9, off3), 0, 16, false},
      {"BGTZ with rt set", i_type(0x07, 8, 9, off3), 1, 16, false},
      {"REGIMM rt 0x03 is BGEZ", i_type(0x01, 8, 0x03, off3), 0, 16, false},
      {"REGIMM rt 0x12 is BLTZ without link", i_type(0x01, 8, 0x12, off3), 0xFFFFFFFF, 16, false},
      {"REGIMM rt 0x11 is BGEZAL, untaken still links", i_type(0x01, 8, 0x11, off3), 0xFFFFFFFF, 8, true},
      {"REGIMM rt 0x10 is BLTZAL", i_type(0x01, 8, 0x10, off3), 0x80000000, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(kCode, {c.branch, i_type(0x09, 0, 10, 0x55)});  // delay slot: addiu t2, zero, 0x55
    ctx_.gpr[8] = c.r8;
    ctx_.gpr[10] = 0;
    ctx_.gpr[31] = 0;
    uint32_t next = 0;
    EXPECT_EQ(exec_one(&ctx_, kCode, &next), 1);
    EXPECT_EQ(g_unsupported_seen, 0);
    EXPECT_EQ(ctx_.pc, kCode + c.expect_pc);
    EXPECT_EQ(ctx_.gpr[10], 0x55u) << "delay slot";
    EXPECT_EQ(ctx_.gpr[31], c.links ? kCode + 8 : 0u);
  }
}

TEST_F(Interp, JumpsAndLinks) {
  // JALR r2, r2 jumps to the old r2 and links into r2.
  put(kCode, {r_type(2, 0, 2, 0, 0x09), kNop});
  ctx_.gpr[2] = 0x80123450;
  uint32_t next = 0;
  EXPECT_EQ(exec_one(&ctx_, kCode, &next), 1);
  EXPECT_EQ(ctx_.pc, 0x80123450u);
  EXPECT_EQ(ctx_.gpr[2], kCode + 8);
  // JAL links before its delay slot runs (the slot reads the link).
  put(kCode, {(3u << 26) | ((0x80120000u >> 2) & 0x03FFFFFF), r_type(31, 0, 9, 0, 0x21)});
  EXPECT_EQ(exec_one(&ctx_, kCode, &next), 1);
  EXPECT_EQ(ctx_.pc, 0x80120000u);
  EXPECT_EQ(ctx_.gpr[9], kCode + 8);
  // JR reads rs before the delay slot overwrites it.
  put(kCode, {r_type(4, 0, 0, 0, 0x08), i_type(0x09, 0, 4, 7)});
  ctx_.gpr[4] = 0x80100400;
  EXPECT_EQ(exec_one(&ctx_, kCode, &next), 1);
  EXPECT_EQ(ctx_.pc, 0x80100400u);
  // JALR with rd field 0 links into r0, as on the console: r31 is untouched.
  put(kCode, {r_type(4, 0, 0, 0, 0x09), kNop});
  ctx_.gpr[4] = 0x80100400;
  ctx_.gpr[31] = 0x1234;
  EXPECT_EQ(exec_one(&ctx_, kCode, &next), 1);
  EXPECT_EQ(ctx_.pc, 0x80100400u);
  EXPECT_EQ(ctx_.gpr[31], 0x1234u);
  EXPECT_EQ(ctx_.gpr[0], 0u);
}

TEST_F(Interp, ArithmeticWhereTheEmulatorsDiffer) {
  struct Case {
    const char* what;
    uint32_t word;
    uint32_t a, b;  // t0, t1
    uint32_t hi, lo, t2;
  };
  const Case cases[] = {
      {"DIV 0x80000000 / -1", r_type(8, 9, 0, 0, 0x1A), 0x80000000, 0xFFFFFFFF, 0, 0x80000000, 0},
      {"DIV -5 / 0", r_type(8, 9, 0, 0, 0x1A), 0xFFFFFFFB, 0, 0xFFFFFFFB, 1, 0},
      {"DIV 5 / 0", r_type(8, 9, 0, 0, 0x1A), 5, 0, 5, 0xFFFFFFFF, 0},
      {"DIVU 5 / 0", r_type(8, 9, 0, 0, 0x1B), 5, 0, 5, 0xFFFFFFFF, 0},
      {"ADD overflows without a trap", r_type(8, 9, 10, 0, 0x20), 0x7FFFFFFF, 1, 0, 0, 0x80000000},
      {"SUB overflows without a trap", r_type(8, 9, 10, 0, 0x22), 0x80000000, 1, 0, 0, 0x7FFFFFFF},
      {"ADDI overflows without a trap", i_type(0x08, 8, 10, 1), 0x7FFFFFFF, 0, 0, 0, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(kCode, {c.word});
    ctx_.gpr[8] = c.a;
    ctx_.gpr[9] = c.b;
    ctx_.gpr[10] = 0;
    ctx_.hi = ctx_.lo = 0;
    uint32_t next = 0;
    EXPECT_EQ(exec_one(&ctx_, kCode, &next), 0);
    EXPECT_EQ(next, kCode + 4);
    EXPECT_EQ(ctx_.hi, c.hi);
    EXPECT_EQ(ctx_.lo, c.lo);
    EXPECT_EQ(ctx_.gpr[10], c.t2);
  }
}

TEST_F(Interp, Coprocessor0AndSyscall) {
  uint32_t next = 0;
  // RFE pops the mode stack and keeps bits 4 and 5.
  ctx_.cop0[12] = 0x3C;
  put(kCode, {0x42000010});
  EXPECT_EQ(exec_one(&ctx_, kCode, &next), 0);
  EXPECT_EQ(ctx_.cop0[12], 0x3Fu);
  // MTC0 then MFC0; the read is a load with no delay.
  put(kCode, {(0x10u << 26) | (4u << 21) | (8u << 16) | (12u << 11), (0x10u << 26) | (9u << 16) | (12u << 11)});
  ctx_.gpr[8] = 0x401;
  EXPECT_EQ(exec_one(&ctx_, kCode, &next), 0);
  EXPECT_EQ(exec_one(&ctx_, kCode + 4, &next), 0);
  EXPECT_EQ(ctx_.gpr[9], 0x401u);
  EXPECT_EQ(ctx_.pending_load_reg, 9);
  // A critical-section system call continues after itself.
  put(kCode, {0x0000000C});
  ctx_.gpr[4] = 1;
  ctx_.cop0[12] = 0x401;
  EXPECT_EQ(exec_one(&ctx_, kCode, &next), 0);
  EXPECT_EQ(next, kCode + 4);
  EXPECT_EQ(ctx_.cop0[12] & 1, 0u);
}

TEST_F(Interp, PartialWordLoadsAndStores) {
  psx_write_word(kData, 0x44332211);
  put(kCode, {i_type(0x22, 4, 8, 1), i_type(0x26, 4, 9, 1), i_type(0x2A, 4, 10, 1), i_type(0x2E, 4, 10, 6)});
  ctx_.gpr[4] = kData;
  ctx_.gpr[8] = ctx_.gpr[9] = 0xAABBCCDD;
  ctx_.gpr[10] = 0x01020304;
  uint32_t next = 0;
  for (uint32_t a = kCode; a < kCode + 16; a += 4) EXPECT_EQ(exec_one(&ctx_, a, &next), 0);
  EXPECT_EQ(ctx_.gpr[8], 0x2211CCDDu) << "LWL at offset 1 keeps the low 16 bits";
  EXPECT_EQ(ctx_.gpr[9], 0xAA443322u);
  EXPECT_EQ(psx_read_word(kData), 0x44330102u);
  EXPECT_EQ(psx_read_word(kData + 4), 0x03040000u);
}

// Every word exec_one executes is one the hand-off's first-word test admits,
// and every word it rejects is one the test refuses.
TEST_F(Interp, SupportedWordsAgreeWithExecution) {
  std::vector<uint32_t> words;
  for (uint32_t op = 0; op < 64; ++op) words.push_back(op << 26 | 0x00420000);
  for (uint32_t f = 0; f < 64; ++f) words.push_back(0x00421000 | f);
  for (uint32_t rs = 0; rs < 32; ++rs) {
    words.push_back(0x40000000 | rs << 21 | 0x10);
    words.push_back(0x48000000 | rs << 21 | (rs >= 16 ? 0x01 : 0));  // commands: RTPS
  }
  for (uint32_t w : words) {
    if ((w >> 26) >= 1 && (w >> 26) <= 7) continue;  // branches: checked above
    const uint32_t f = w & 0x3F;
    if ((w >> 26) == 0 && (f == 8 || f == 9 || f == 0x0C || f == 0x0D)) continue;  // jumps, traps
    SCOPED_TRACE(w);
    reset_machine(&ctx_);
    dirty_ram_exec_reset();
    put(kCode, {w, kNop});
    ctx_.gpr[2] = kData;
    uint32_t next = 0;
    exec_one(&ctx_, kCode, &next);
    EXPECT_EQ(g_unsupported_seen == 0, exec_word_supported(w));
  }
}

TEST_F(Interp, ATransferInADelaySlotIsLatched) {
  put(kCode, {i_type(0x04, 0, 0, 4), i_type(0x05, 1, 0, 4)});
  uint32_t next = 0;
  exec_one(&ctx_, kCode, &next);
  EXPECT_EQ(g_unsupported_seen, 1);
  EXPECT_EQ(g_unsupported_pc, kCode + 4);
  EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
  EXPECT_EQ(g_dirty_ram_aborts, 1u);
}

// Fetches wrap into the 2 MiB of RAM, however high the mirror.
TEST_F(Interp, FetchStaysInsideRam) {
  put(kCode, {i_type(0x09, 0, 8, 0x1234)});
  uint32_t next = 0;
  EXPECT_EQ(exec_one(&ctx_, 0x80700000 | (kCode & 0x1FFFFF), &next), 0);
  EXPECT_EQ(ctx_.gpr[8], 0x1234u);
}

TEST_F(Interp, ExecutionsAreCountedPerAddress) {
  put(kCode, {kNop, kNop});
  uint32_t next = 0;
  for (int i = 0; i < 3; ++i) exec_one(&ctx_, kCode, &next);
  exec_one(&ctx_, kCode + 4, &next);
  uint64_t first = 0, second = 0;
  for (const ExecPcRow& row : g_dirty_ram_exec_pc_table) {
    if (row.pc == (kCode & 0x1FFFFFFF)) first = row.executions;
    if (row.pc == ((kCode + 4) & 0x1FFFFFFF)) second = row.executions;
  }
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(second, 1u);

  // A table emptied behind the interpreter's back counts afresh (what it
  // remembers of the rows is checked against them).
  std::memset(g_dirty_ram_exec_pc_table, 0, sizeof g_dirty_ram_exec_pc_table);
  exec_one(&ctx_, kCode + 4, &next);
  exec_one(&ctx_, kCode + 4, &next);
  uint32_t rows = 0;
  for (const ExecPcRow& row : g_dirty_ram_exec_pc_table) {
    if (row.pc == 0) continue;
    ++rows;
    EXPECT_EQ(row.pc, (kCode + 4) & 0x1FFFFFFF);
    EXPECT_EQ(row.executions, 2u);
  }
  EXPECT_EQ(rows, 1u);
}

// An unsupported instruction stops the run with its address and word.
TEST_F(Interp, UnsupportedInstructionIsAFatalStop) {
  TempDir dir;  // the stop's crash report lands here
  ScopedCwd cwd(dir.path());
  put(kCode, {kNop, 0x4C000000});  // COP3
  EXPECT_EXIT(
      {
        uint32_t next = 0;
        exec_one(&ctx_, kCode, &next);
        exec_one(&ctx_, next, &next);
        if (g_unsupported_seen != 0) exec_unsupported_halt();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1),
      "vantrel: fatal: interpreter: unsupported instruction 0x4C000000 at 0x80100004 \\(primary opcode\\)");
}

// A lockstep replay never repeats a system call or a stop: they end it.
TEST_F(Interp, ReplayLatchesSystemCallsAndBreaks) {
  put(kCode, {0x0000000C, 0x0001234D});  // SYSCALL, BREAK
  g_ls_replay_active = 1;
  for (uint32_t pc : {kCode, kCode + 4}) {
    g_unsupported_seen = 0;
    uint32_t next = 0;
    const uint64_t cycles = psx_get_cycle_count();
    EXPECT_EQ(exec_one(&ctx_, pc, &next), 1);
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_EQ(g_unsupported_pc, pc);
    EXPECT_STREQ(g_unsupported_reason, "not replayed");
    EXPECT_EQ(psx_get_cycle_count(), cycles);
  }
  g_ls_replay_active = 0;
  g_unsupported_seen = 0;
}

TEST_F(Interp, BreakIsAFatalStop) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  put(kCode, {0x0001234D});  // BREAK 0x48D
  EXPECT_EXIT(
      {
        uint32_t next = 0;
        exec_one(&ctx_, kCode, &next);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "vantrel: fatal: BREAK @ PC=0x80100000, code=0x0048D");
}

// ---- Widescreen sites

TEST_F(Interp, SiteCachesScanOncePerCodeGeneration) {
  const uint32_t site = kCode + 0x400;
  put(site, {i_type(0x0A, 8, 9, 320)});
  EXPECT_EQ(ws_cull_site(site), 0);
  EXPECT_EQ(ws_cull_site(site), 0);
  EXPECT_EQ(g_ws_site_scans, 1u);
  put(site, {i_type(0x0A, 8, 9, 240)});  // a different word at the site
  EXPECT_EQ(ws_cull_site(site), 0);
  EXPECT_EQ(g_ws_site_scans, 2u);
  g_dirty_ram_code_gen += 1;  // code elsewhere was rewritten
  int magnitude = 0;
  EXPECT_EQ(ws_cull_site(site), 0);
  EXPECT_EQ(ws_backdrop_site(site, &magnitude), 0);
  EXPECT_EQ(ws_backdrop_site(site, &magnitude), 0);
  EXPECT_EQ(g_ws_site_scans, 4u);
}

// The backdrop pattern: a divide by 5 (magic 0x66666667) of a halfword at
// offset 0x176, scaled by SRA 5, copied and offset by an immediate.
TEST_F(Interp, BackdropScanFindsTheCopyAndTheAddition) {
  const uint32_t base = kCode + 0x1000;
  const uint32_t end = put(base, {
                                     i_type(0x0F, 0, 8, 0x6666),           // lui t0, 0x6666
                                     i_type(0x0D, 8, 8, 0x6667),           // ori t0, t0, 0x6667
                                     i_type(0x21, 4, 9, 0x176),            // lh t1, 0x176(a0)
                                     r_type(8, 9, 0, 0, 0x18),             // mult t0, t1
                                     r_type(0, 0, 10, 0, 0x10),            // mfhi t2
                                     r_type(0, 10, 11, 5, 0x03),           // sra t3, t2, 5
                                     r_type(11, 0, 12, 0, 0x21),           // addu t4, t3, zero (copy)
                                     i_type(0x09, 12, 13, 0xFFF0),         // addiu t5, t4, -16 (addition)
                                 });
  int magnitude = 0;
  EXPECT_EQ(ws_backdrop_site(end - 8, &magnitude), 2) << "copy of a negative offset";
  EXPECT_EQ(magnitude, 16);
  EXPECT_EQ(ws_backdrop_site(end - 4, &magnitude), 1) << "the addition";
  EXPECT_EQ(ws_backdrop_site(end - 12, &magnitude), 0);
}

}  // namespace
}  // namespace vtest
