// The native compile tier against the interpreter on random leaves, its
// refusals, its body checks and the mends that live in compiled code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_dispatch.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/overlay_sljit.h"
#include "overlay/overlay_sljit_ops.h"
#include "tests/overlay/interp_run.h"
#include "tests/overlay/overlay_sljit_leaves.h"
#include "tests/support/guest_machine.h"

namespace vtest {
namespace {

using rand_mips::i_type;
using rand_mips::r_type;

// Runs guest code through the native compiler and compares the registers, HI/LO and RAM it leaves
// with an interpreter run or with worked-out values. The usual path is to build a list of
// instruction words, compile it to a host function, set up the CPU state, call the function on
// that state and release the result. Code that is to be interpreted must also be loaded into guest
// RAM, since compile() works from a host copy of the words. Other tests cover refused code,
// damaged serialized bodies, calls out of compiled code, check points in loops and the environment
// switch.
constexpr uint32_t kStop = 0x80000F00;
constexpr uint32_t kCode = 0x80100000;
// Start of the data window that loads and stores use. Outcome compares only these kDataSize bytes
// of RAM.
constexpr uint32_t kData = 0x80180000;
constexpr uint32_t kDataSize = 2048;
constexpr uint32_t kJrRa = 0x03E00008;

class Sljit : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_machine(&ctx_);
    dirty_ram_exec_reset();
    overlay_sljit_reset();
  }
  std::vector<uint8_t> bytes(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out(words.size() * 4);
    std::memcpy(out.data(), words.data(), out.size());
    return out;
  }
  void load(const std::vector<uint32_t>& words, uint32_t at = kCode) {
    std::memcpy(memory_get_ram_ptr() + (at & kRamMask), words.data(), words.size() * 4);
  }
  // Compiles the words as if they sat at kCode, without writing them to guest RAM. On refusal the
  // function pointer in the result is null, so callers test that; either way the result goes to
  // release().
  SljitCompileResult compile(const std::vector<uint32_t>& words, int slots = 5) {
    const std::vector<uint8_t> b = bytes(words);
    SljitCompileResult r{};
    overlay_sljit_try_compile_slots(kCode, b.data(), static_cast<uint32_t>(b.size()), kCode, &r, slots);
    return r;
  }
  // Clears the result after freeing it, so that no stale pointer is left. Refused results come
  // here too, with both pointers null.
  void release(SljitCompileResult& r) {
    overlay_sljit_free_code(r.function);
    overlay_sljit_free_serialized(r.serialized);
    r = {};
  }
  CPUState ctx_{};
};

// A copy of the guest state after a run. It has to be a copy because the next run reuses the same
// ctx_ and the same RAM.
struct Outcome {
  uint32_t gpr[32];
  uint32_t hi, lo;
  std::vector<uint8_t> data;
};

Outcome outcome(const CPUState& c) {
  Outcome o{};
  std::memcpy(o.gpr, c.gpr, sizeof o.gpr);
  o.hi = c.hi;
  o.lo = c.lo;
  const uint8_t* ram = memory_get_ram_ptr() + (kData & kRamMask);
  o.data.assign(ram, ram + kDataSize);
  return o;
}

void expect_same(const Outcome& want, const Outcome& got, const char* what, int leaf) {
  // Starts at r1 because r0 is hardwired to zero on MIPS and holds no result.
  for (int r = 1; r < 32; ++r) EXPECT_EQ(want.gpr[r], got.gpr[r]) << what << " leaf " << leaf << " r" << r;
  EXPECT_EQ(want.hi, got.hi) << what << " leaf " << leaf;
  EXPECT_EQ(want.lo, got.lo) << what << " leaf " << leaf;
  EXPECT_TRUE(want.data == got.data) << what << " leaf " << leaf << ": RAM differs";
}

// Runs each random leaf once in the interpreter and then compiled with several slot counts, from
// the same registers and data each time. The leaves grow from 40 to about 196 instructions.
TEST_F(Sljit, RandomLeavesMatchTheInterpreter) {
  rand_mips::Gen g;
  std::mt19937 rng(77);
  // Operands that random values would seldom hit: 0x80000000 with 0xFFFFFFFF gives the signed
  // division overflow, and 0 gives division by zero. About a third of the registers start with one
  // of these.
  static const uint32_t kEdges[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 2, 0xFFFF8000, 0x10000};
  for (int leaf = 0; leaf < 40; ++leaf) {
    const std::vector<uint32_t> words = random_leaf(g, 40 + leaf * 4);
    // One starting state for every run.
    CPUState start = ctx_;
    for (int r = 1; r < 32; ++r) start.gpr[r] = rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : rng();
    // These must come after the random fill. The data register has to point at the window that is
    // restored and compared, and r31 must hold kStop so that the final JR ra ends the interpreter
    // run.
    start.gpr[rand_mips::kData] = kData;
    start.gpr[29] = 0x801FFF00;
    start.gpr[31] = kStop;
    start.hi = rng();
    start.lo = rng();
    std::vector<uint8_t> data(kDataSize);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    // Restores the registers, the data window and the code before each run, because the previous
    // run's stores changed the data.
    auto begin = [&](CPUState* c) {
      *c = start;
      c->pc = 0;
      std::memcpy(memory_get_ram_ptr() + (kData & kRamMask), data.data(), kDataSize);
      load(words);
    };
    begin(&ctx_);
    ASSERT_TRUE(interp_run(&ctx_, kCode, kStop, 1'000'000)) << "leaf " << leaf;
    const Outcome want = outcome(ctx_);
    // The slot count may change the compiled code but not its result, so each count is held to the
    // same interpreter outcome.
    for (int slots : {0, 1, 2, 5}) {
      SljitCompileResult r = compile(words, slots);
      ASSERT_NE(r.function, nullptr) << "leaf " << leaf << " slots " << slots;
      // The final JR ra and its delay slot are the last two words of a leaf, so the compiled range
      // must cover the whole list.
      EXPECT_EQ(r.instruction_count, words.size());
      begin(&ctx_);
      r.function(&ctx_);
      expect_same(want, outcome(ctx_), "compiled", leaf);
      if (slots == 5) {
        // The body must survive being rebuilt from its serialized form: the new function is a
        // separate allocation and has to match the interpreter too.
        void (*again)(CPUState*) = overlay_sljit_deserialize(r.serialized, r.body_length);
        ASSERT_NE(again, nullptr);
        begin(&ctx_);
        again(&ctx_);
        expect_same(want, outcome(ctx_), "round trip", leaf);
        overlay_sljit_free_code(again);
        // Compiling the same words twice must give the same bytes, so a serialized body may not
        // contain anything that varies between compiles, such as a host address.
        SljitCompileResult twice = compile(words, slots);
        ASSERT_EQ(twice.body_length, r.body_length);
        EXPECT_EQ(std::memcmp(twice.serialized, r.serialized, r.body_length), 0) << "leaf " << leaf;
        release(twice);
      }
      release(r);
    }
  }
}

// JALR against the interpreter: rd 0 writes no link (r31 keeps its value),
// rd = rs jumps to the register's old value and then links into it, any
// other rd links there alone. The callee returns through t2 either way; the
// caller keeps r31 as the call left it in t4 and returns through t3.
TEST_F(Sljit, JalrLinksLikeTheInterpreter) {
  constexpr unsigned kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12;
  // The JALR is word 7 of the caller and its delay slot is word 8, so execution resumes at word 9,
  // which is 9 * 4 = 36 bytes in.
  const uint32_t callee = kCode + 0x100, cont = kCode + 36;
  // Adds 1 to v0 and returns through t2. With the 5 added in the JALR's delay slot, v0 must end at
  // 6, which shows that the slot and the callee each ran exactly once.
  const std::vector<uint32_t> body = {i_type(9, 2, 2, 1), r_type(kT2, 0, 0, 0, 8), 0};
  for (const unsigned rd : {0u, kT1, 31u, 8u}) {
    SCOPED_TRACE(rd);
    const std::vector<uint32_t> caller = {
        i_type(15, 0, kT1, callee >> 16),  i_type(13, kT1, kT1, callee & 0xFFFF),
        i_type(15, 0, kT2, cont >> 16),    i_type(13, kT2, kT2, cont & 0xFFFF),
        i_type(15, 0, kT3, kStop >> 16),   i_type(13, kT3, kT3, kStop & 0xFFFF),
        i_type(13, 0, 31, 0x1234),         r_type(kT1, 0, rd, 0, 9),
        i_type(9, 2, 2, 5),                r_type(31, 0, kT4, 0, 0x25),
        i_type(9, 0, 3, 9),                r_type(kT3, 0, 31, 0, 0x25),
        kJrRa,                             0};
    const CPUState start = ctx_;
    auto begin = [&]() {
      ctx_ = start;
      load(caller);
      load(body, callee);
      // 12 bytes cover the callee's three words.
      dirty_ram_mark_executable_range(callee & kRamMask, 12);
      ctx_.gpr[29] = 0x801FFF00;
      // A known value in r8 shows up in the comparison if a link is written there when rd is
      // another register.
      ctx_.gpr[8] = 0x5555;
    };
    begin();
    ASSERT_TRUE(interp_run(&ctx_, kCode, kStop, 1000));
    const Outcome want = outcome(ctx_);
    EXPECT_EQ(want.gpr[2], 6u);
    EXPECT_EQ(want.gpr[3], 9u);
    // t4 holds r31 as it was just after the call: the return address if rd was 31, otherwise the
    // 0x1234 loaded before the JALR.
    EXPECT_EQ(want.gpr[kT4], rd == 31 ? cont : 0x1234u);
    if (rd != 0 && rd != 31) {
      EXPECT_EQ(want.gpr[rd], cont);
    }
    SljitCompileResult r = compile(caller);
    ASSERT_NE(r.function, nullptr);
    begin();
    // The compiled JALR calls its target through the dispatcher, so the depth is set as if this
    // function had itself been dispatched, and put back afterwards.
    g_psx_dispatch_depth = 1;
    r.function(&ctx_);
    g_psx_dispatch_depth = 0;
    expect_same(want, outcome(ctx_), "compiled", static_cast<int>(rd));
    release(r);
    // The next round takes its starting state from ctx_, so this round's results must be cleared
    // out first.
    ctx_ = start;
  }
}

// Words around a JR ra at `at` (0-based), the rest NOPs.
std::vector<uint32_t> jr_at(size_t at) {
  // Two words more than the index, to hold the JR ra and its delay slot.
  std::vector<uint32_t> w(at + 2, 0);
  w[at] = kJrRa;
  return w;
}

TEST_F(Sljit, RefusalsAndLimits) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool compiles;
  };
  // The limit is 2048 words including the delay slot: a JR ra at word 2046 has its slot at 2047,
  // the last one allowed, while one at 2047 would need word 2048. Branch targets count from the
  // word after the branch, so 0xFFFE (-2) at word 0 gives word -1, before the entry, but at word 1
  // gives word 0, the entry itself. Offset 4 at word 0 gives word 5, past the JR ra and its slot
  // at words 2 and 3.
  const std::vector<Case> cases = {
      {"no JR ra in the window", {0, 0, 0}, false},
      {"JR ra's delay slot past the window", {0, kJrRa}, false},
      {"JR ra as word 2047", jr_at(2047), false},
      {"JR ra as word 2046", jr_at(2046), true},
      {"no JR ra within 2048 words", std::vector<uint32_t>(2100, 0), false},
      {"branch to its own delay slot", {i_type(4, 0, 0, 0), 0, kJrRa, 0}, false},
      {"branch before the entry", {i_type(4, 0, 0, 0xFFFE), 0, kJrRa, 0}, false},
      {"branch past the function", {i_type(4, 0, 0, 4), 0, kJrRa, 0, 0, 0, 0, 0}, false},
      {"branch to the entry is a loop", {0, i_type(5, 2, 0, 0xFFFE), 0, kJrRa, 0}, true},
      {"REGIMM rt 2", {i_type(1, 2, 2, 1), 0, kJrRa, 0}, false},
      {"REGIMM rt 18", {i_type(1, 2, 18, 1), 0, kJrRa, 0}, false},
      {"branch in a delay slot", {i_type(4, 0, 0, 2), i_type(4, 0, 0, 1), 0, kJrRa, 0}, false},
      {"MFC0", {0x40026000, kJrRa, 0}, false},
      {"RFE", {0x42000010, kJrRa, 0}, false},
      {"SYSCALL", {0x0000000C, kJrRa, 0}, false},
      {"BREAK", {0x0000000D, kJrRa, 0}, false},
      {"J out of the function", {0x08000000, 0, kJrRa, 0}, false},
      {"JAL", {0x0C000100, 0, kJrRa, 0}, true},
  };
  uint64_t declines = 0;
  for (const Case& c : cases) {
    SljitCompileResult r = compile(c.words);
    EXPECT_EQ(r.function != nullptr, c.compiles) << c.what;
    if (c.compiles) {
      EXPECT_GT(r.body_length, 0u) << c.what;
    } else {
      ++declines;
      EXPECT_EQ(r.body_length, 0u) << c.what;
      EXPECT_EQ(r.serialized, nullptr) << c.what;
    }
    release(r);
  }
  // SetUp reset the module, so its count of refusals must equal the number seen in this loop. It
  // is read before the further refusals below, which would add to it.
  uint64_t got = 0;
  overlay_sljit_get_status(nullptr, nullptr, nullptr, &got, nullptr);
  EXPECT_EQ(got, declines);
  // A window that starts after the entry, and no bytes.
  SljitCompileResult r{};
  const std::vector<uint8_t> b = bytes({kJrRa, 0});
  EXPECT_EQ(overlay_sljit_try_compile(kCode, b.data(), 8, kCode + 4, &r), 0);
  EXPECT_EQ(overlay_sljit_try_compile(kCode, nullptr, 8, kCode, &r), 0);
  // Calls are refused in dispatcher-return mode.
  g_psx_cps_mode = 1;
  r = compile({0x0C000100, 0, kJrRa, 0});
  // Put back straight after the compile so that later tests can compile calls again.
  g_psx_cps_mode = 0;
  EXPECT_EQ(r.function, nullptr);
}

// Compiles each short sequence, runs it with the given a0 and a1, and checks one register against
// a fixed value instead of the interpreter.
TEST_F(Sljit, SemanticEdges) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;  // before JR ra
    uint32_t a, b;                // a0 and a1 at entry
    unsigned reg;                 // 32 = hi, 33 = lo
    uint32_t want;
  };
  // The low byte 0x80 and the low half 0x8080 both have their sign bit set, so sign and zero
  // extension give different results.
  psx_write_word(kData, 0x00008080);
  psx_write_word(kData + 4, 0xAABBCCDD);
  // In the LWL case the address is kData + 5, byte 1 of 0xAABBCCDD: the word's low half CCDD goes
  // to the top of a0 and the low half 3344 stays. SLTIU sign-extends 0xFFFF to 0xFFFFFFFF before
  // the unsigned compare, so 0xFFFFFFFE is still below it. The BGEZAL at word 0 with offset 2 goes
  // to word 3, the JR ra, and so skips the ADDIU at word 2.
  const std::vector<Case> cases = {
      {"LB sign-extends", {i_type(0x20, 23, 2, 0)}, 0, 0, 2, 0xFFFFFF80},
      {"LBU zero-extends", {i_type(0x24, 23, 2, 0)}, 0, 0, 2, 0x80},
      {"LH sign-extends", {i_type(0x21, 23, 2, 0)}, 0, 0, 2, 0xFFFF8080},
      {"DIV overflow lo", {r_type(4, 5, 0, 0, 0x1A)}, 0x80000000, 0xFFFFFFFF, 33, 0x80000000},
      {"DIV overflow hi", {r_type(4, 5, 0, 0, 0x1A)}, 0x80000000, 0xFFFFFFFF, 32, 0},
      {"DIV -7 by 0 lo", {r_type(4, 5, 0, 0, 0x1A)}, static_cast<uint32_t>(-7), 0, 33, 1},
      {"DIV -7 by 0 hi", {r_type(4, 5, 0, 0, 0x1A)}, static_cast<uint32_t>(-7), 0, 32, static_cast<uint32_t>(-7)},
      {"DIV 7 by 0 lo", {r_type(4, 5, 0, 0, 0x1A)}, 7, 0, 33, 0xFFFFFFFF},
      {"DIVU 7 by 0 lo", {r_type(4, 5, 0, 0, 0x1B)}, 7, 0, 33, 0xFFFFFFFF},
      {"DIVU 7 by 0 hi", {r_type(4, 5, 0, 0, 0x1B)}, 7, 0, 32, 7},
      {"MULT signed hi", {r_type(4, 5, 0, 0, 0x18)}, 0xFFFFFFFF, 2, 32, 0xFFFFFFFF},
      {"MULTU hi", {r_type(4, 5, 0, 0, 0x19)}, 0xFFFFFFFF, 2, 32, 1},
      {"SLLV by 33 shifts by 1", {r_type(5, 4, 2, 0, 0x04)}, 3, 33, 2, 6},
      {"ADDIU into r0 changes nothing", {i_type(9, 4, 0, 5)}, 1, 0, 0, 0},
      {"no load delay", {i_type(0x23, 23, 2, 4), r_type(2, 0, 3, 0, 0x21)}, 0, 0, 3, 0xAABBCCDD},
      {"LWL b=1 keeps rt's low half", {i_type(0x22, 23, 4, 5)}, 0x11223344, 0, 4, 0xCCDD3344},
      {"SLTI signed", {i_type(10, 4, 2, 0xFFFF)}, 0xFFFFFFFE, 0, 2, 1},
      {"SLTIU compares unsigned", {i_type(11, 4, 2, 0xFFFF)}, 0xFFFFFFFE, 0, 2, 1},
      {"NOR", {r_type(4, 5, 2, 0, 0x27)}, 0xF0, 0x0F, 2, 0xFFFFFF00},
      {"BGEZAL links", {i_type(1, 4, 17, 2), 0, i_type(9, 0, 2, 5)}, 0, 0, 31, kCode + 8},
      {"BGEZAL taken skips", {i_type(1, 4, 17, 2), 0, i_type(9, 0, 2, 5)}, 0, 0, 2, 0},
      {"BLTZAL not taken falls through", {i_type(1, 4, 16, 2), 0, i_type(9, 0, 2, 5)}, 0, 0, 2, 5},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> w = c.words;
    w.push_back(kJrRa);
    w.push_back(0);
    SljitCompileResult r = compile(w);
    ASSERT_NE(r.function, nullptr) << c.what;
    ctx_.gpr[4] = c.a;
    ctx_.gpr[5] = c.b;
    ctx_.gpr[23] = kData;
    // ctx_ is carried over from case to case, and the case with the skipped ADDIU expects v0 to be
    // 0.
    ctx_.gpr[2] = 0;
    ctx_.pc = 0;
    r.function(&ctx_);
    const uint32_t got = c.reg == 32 ? ctx_.hi : c.reg == 33 ? ctx_.lo : ctx_.gpr[c.reg];
    EXPECT_EQ(got, c.want) << c.what;
    release(r);
  }
}

// Calls the helper for unaligned accesses directly, with the instruction word as its argument. The
// steps build on each other: the SWR merges into the word that the SWL left behind.
TEST_F(Sljit, MemxMergesLikeTheR3000A) {
  psx_write_word(kData, 0xAABBCCDD);
  ctx_.gpr[23] = kData;
  ctx_.gpr[4] = 0x11223344;
  psx_sljit_memx(&ctx_, i_type(0x26, 23, 4, 1));  // LWR b=1
  // LWR at byte 1 shifts the word right by 8 to 0x00AABBCC and keeps the top byte 0x11 of the
  // register.
  EXPECT_EQ(ctx_.gpr[4], 0x11AABBCCu);
  ctx_.gpr[4] = 0x11223344;
  psx_sljit_memx(&ctx_, i_type(0x2A, 23, 4, 1));  // SWL b=1
  // SWL at byte 1 stores the register's upper half 0x1122 in the lower half of the word.
  EXPECT_EQ(psx_read_word(kData), 0xAABB1122u);
  psx_sljit_memx(&ctx_, i_type(0x2E, 23, 4, 2));  // SWR b=2
  // SWR at byte 2 stores the register's lower half 0x3344 in the upper half of the word.
  EXPECT_EQ(psx_read_word(kData), 0x33441122u);
  ctx_.gpr[0] = 0;
  // At byte 3 LWL would replace the whole register, here with a nonzero word, so a write to r0
  // would be seen.
  psx_sljit_memx(&ctx_, i_type(0x22, 23, 0, 3));  // into r0
  EXPECT_EQ(ctx_.gpr[0], 0u);
}

// Code entered at an interior point reports it and runs nothing.
TEST_F(Sljit, InteriorEntryIsReportedNotRun) {
  SljitCompileResult r = compile({i_type(9, 0, 2, 7), kJrRa, 0});
  ASSERT_NE(r.function, nullptr);
  const uint64_t before = sljit_bad_entry_count();
  // The second instruction of the function, which is inside it but is not its entry.
  ctx_.pc = kCode + 4;
  r.function(&ctx_);
  EXPECT_EQ(ctx_.gpr[2], 0u);
  EXPECT_EQ(sljit_bad_entry_count(), before + 1);
  // A pc of 0, the entry address and its physical form must each start the function from the top.
  // v0 is cleared after each pass so that a 7 proves a fresh run.
  for (uint32_t pc : {0u, kCode, kCode & 0x1FFFFFFF}) {
    ctx_.pc = pc;
    r.function(&ctx_);
    EXPECT_EQ(ctx_.gpr[2], 7u) << pc;
    ctx_.gpr[2] = 0;
  }
  EXPECT_EQ(sljit_bad_entry_count(), before + 1);
  release(r);
}

// A loop polling a flag that only an interrupt handler sets must end: each
// backward jump charges cycles and passes a check point.
int g_checks = 0;
// Stands in for the interrupt handler: the 50th check sets the flag that the loop polls. The
// resume address must be kCode because the backward jump goes to the first word.
int flag_setter(CPUState*, uint32_t resume) {
  if (++g_checks == 50) psx_write_word(kData, 1);
  EXPECT_EQ(resume, kCode);
  return 0;
}

TEST_F(Sljit, PollingLoopReachesCheckPoints) {
  // loop: lw v0, 0(s7); nop; beq v0, zero, loop; nop; jr ra; nop
  sljit_set_host_routines(flag_setter, nullptr);
  // The branch is word 2 and 0xFFFD is -3, so its target is 2 + 1 - 3 = 0, the load at the loop's
  // head.
  SljitCompileResult r = compile({i_type(0x23, 23, 2, 0), 0, i_type(4, 2, 0, 0xFFFD), 0, kJrRa, 0});
  // The routine is removed before the function runs, yet 50 calls are expected below, so the
  // compiled code has to keep the routine that was set when it was compiled.
  sljit_set_host_routines(nullptr, nullptr);
  ASSERT_NE(r.function, nullptr);
  ctx_.gpr[23] = kData;
  g_checks = 0;
  r.function(&ctx_);
  // The flag is set during the 50th check, so the next load reads 1 and the loop ends without
  // another backward jump.
  EXPECT_EQ(g_checks, 50);
  EXPECT_EQ(ctx_.gpr[2], 1u);
  release(r);
}

// Damages a valid serialized body in many ways and expects a refusal for each. The source has a
// loop, so its program contains a backward jump to tamper with.
TEST_F(Sljit, DamagedBodiesAreRefused) {
  SljitCompileResult r = compile({i_type(9, 4, 2, 1), i_type(5, 2, 0, 0xFFFE), 0, kJrRa, 0});
  ASSERT_NE(r.function, nullptr);
  const std::vector<uint8_t> good(r.serialized, r.serialized + r.body_length);
  SljitProgram p;
  ASSERT_TRUE(sljit_body_read(good.data(), static_cast<uint32_t>(good.size()), &p));
  // Both the reader and the deserializer built for running code must refuse the bytes.
  auto refused = [](const std::vector<uint8_t>& b) {
    SljitProgram out;
    return !sljit_body_read(b.data(), static_cast<uint32_t>(b.size()), &out) &&
           overlay_sljit_deserialize(b.data(), static_cast<uint32_t>(b.size())) == nullptr;
  };
  // Damage the records but keep the CRC right, so the record check must catch it.
  auto with_record = [&](size_t index, auto&& change) {
    // Edits a copy, so that each case starts from the intact program and carries a single fault.
    SljitProgram q = p;
    change(q.ops.at(index));
    return sljit_body_write(q);
  };
  size_t jump = 0;
  while (p.ops[jump].kind != kOpBackJump) ++jump;
  size_t mov = 0;
  while (p.ops[mov].kind != kOpMov) ++mov;
  std::vector<uint8_t> flipped = good;
  // Lands in the records just after the header, with the stored CRC left as it was.
  flipped[kSljitBodyHeader + 3] ^= 0x40;
  std::vector<uint8_t> magic = good;
  magic[0] ^= 1;
  std::vector<uint8_t> version = good;
  version[4] = 9;
  std::vector<uint8_t> count = good;
  // The count starts at byte 16, low byte first: this raises it by one, while setting byte 19 to
  // 0x7F below makes it at least 0x7F000000, far more than the data can hold.
  count[16] += 1;
  std::vector<uint8_t> slots = good;
  slots[8] = 6;
  std::vector<uint8_t> huge = good;
  huge[19] = 0x7F;
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  // With five slots the valid ones are kLocSlot0 + 0 to + 4, so + 5 is the first outside the
  // range. An immediate can be read but cannot be a destination.
  const std::vector<std::vector<uint8_t>> bad = {
      flipped, magic, version, count, slots, huge, truncated, {},
      std::vector<uint8_t>(good.begin(), good.begin() + kSljitBodyHeader),
      with_record(0, [](SljitOp& o) { o.kind = kOpKindCount; }),
      with_record(jump, [](SljitOp& o) { o.imm = 4000; }),
      with_record(jump, [](SljitOp& o) { o.imm = 3; }),  // no label there
      with_record(mov, [](SljitOp& o) { o.dst = kLocSlot0 + 5; }),
      with_record(mov, [](SljitOp& o) { o.dst = kLocImm; }),
      with_record(mov, [](SljitOp& o) { o.a = 0x33; }),
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_TRUE(refused(bad[i])) << "case " << i;
  release(r);
}

TEST_F(Sljit, SelfTestAndSwitch) {
  EXPECT_EQ(overlay_sljit_selftest(), 1);
  // Starts at a value that differs from the expected 1, so a status that was not written fails the
  // check.
  int st = -1;
  overlay_sljit_get_status(nullptr, &st, nullptr, nullptr, nullptr);
  EXPECT_EQ(st, 1);
  struct Env {
    const char* value;
    int available;
  };
  // Unset, empty and "0" leave the compiler available, while "1" and "yes" turn it off. The reset
  // comes after each change because it is what makes the new setting take effect.
  for (const Env& e : {Env{nullptr, 1}, Env{"", 1}, Env{"0", 1}, Env{"1", 0}, Env{"yes", 0}}) {
    if (e.value != nullptr) setenv("PSX_NO_SLJIT", e.value, 1);
    else unsetenv("PSX_NO_SLJIT");
    overlay_sljit_reset();
    EXPECT_EQ(overlay_sljit_available(), e.available) << (e.value ? e.value : "unset");
  }
  // Leaves the compiler available for tests that run later in this process.
  unsetenv("PSX_NO_SLJIT");
  overlay_sljit_reset();
}

}  // namespace
}  // namespace vtest

namespace vtest {
namespace {

// A guest call from compiled code runs the callee in a nested dispatch (here
// interpreted) and goes on after it with the registers it left.
TEST_F(Sljit, CallRunsTheCalleeAndGoesOn) {
  const uint32_t callee = kCode + 0x100;
  load({i_type(9, 2, 2, 1), kJrRa, 0}, callee);
  dirty_ram_mark_executable_range(callee & kRamMask, 12);
  // JAL holds the target's word address in its low 26 bits: 0x80100100 >> 2, masked, is
  // 0x00040040, which makes the instruction 0x0C040040.
  const std::vector<uint32_t> caller = {0x0C000000 | ((callee >> 2) & 0x3FFFFFF), 0, i_type(9, 0, 3, 9), kJrRa, 0};
  load(caller);
  SljitCompileResult r = compile(caller);
  ASSERT_NE(r.function, nullptr);
  ctx_.gpr[29] = 0x801FFF00;
  ctx_.gpr[31] = kStop;
  // Taken before the call, since only an increase would show that the return from the callee went
  // wrong.
  const uint64_t bails = g_psx_bail_first;
  // Compiled code runs inside a dispatch.
  g_psx_dispatch_depth = 1;
  r.function(&ctx_);
  g_psx_dispatch_depth = 0;
  EXPECT_EQ(ctx_.gpr[2], 1u);
  EXPECT_EQ(ctx_.gpr[3], 9u);
  // JAL at word 0 links to word 2, after its delay slot. The caller does not save ra, so that link
  // is still there at the end.
  EXPECT_EQ(ctx_.gpr[31], kCode + 8);
  EXPECT_EQ(ctx_.pc, 0u);
  EXPECT_EQ(g_psx_bail_first, bails);
  release(r);
}

}  // namespace
}  // namespace vtest
