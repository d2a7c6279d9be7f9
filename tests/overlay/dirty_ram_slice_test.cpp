// Precise block slicing on the interrupt tests' machine: loaded code in RAM
// (outside any game text), the BEV handler in ROM acknowledging the line.
#include "overlay/dirty_ram_slice.h"

#include "core/psx_abi.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/core/interrupts_fixture.h"
#include "tests/support/temp_dir.h"

namespace vtest {
namespace {

// Writes six instructions into RAM, runs them through psx_slice_block and checks where the slice
// stops, which registers changed and whether an interrupt was taken. The fixture presets the
// registers the code reads; a test then sets the environment switch and, where it wants an
// interrupt, i_stat and i_mask before the call. Results come from ctx and the g_slice_ globals,
// which outlive a test and so are reset around each one.
constexpr uint32_t kBlock = 0x80100000;
constexpr uint32_t kLineCd = 1u << kIrqCdrom;
// The base the block's store adds 4 to: the word written is 0x1F801074, I_MASK, while 0x1F801070
// itself is I_STAT.
constexpr uint32_t kIMaskReg = 0x1F801070;
// addiu t0, zero, 1 / sw t2, 4(t3) (I_MASK) / addiu t4, zero, 3 /
// addiu t5, zero, 4 / jr ra / nop
constexpr uint32_t kCode[] = {0x24080001, 0xAD6A0004, 0x240C0003, 0x240D0004, 0x03E00008, 0x00000000};
// The store is the second word, at kBlock + 4, so the next instruction is at 0x80100008.
constexpr uint32_t kAfterStore = kBlock + 8;
constexpr uint32_t kReturnTo = 0x80100100;

class Slice : public IrqMachine {
 protected:
  void SetUp() override {
    IrqMachine::SetUp();
    dirty_ram_slice_reset();
    dirty_ram_exec_reset();
    dirty_ram_interp_reset();
    for (uint32_t i = 0; i < std::size(kCode); ++i) put(kBlock + 4 * i, kCode[i]);
    // Registers 10 and 11 are t2 and t3, the store's value and base, so running the block unmasks
    // the CD-ROM line.
    ctx.gpr[10] = kLineCd;
    ctx.gpr[11] = kIMaskReg;
    ctx.gpr[kPsxRegRA] = kReturnTo;
    // With IEc and IM2 already set, I_MASK alone decides whether a pending line is delivered.
    ctx.cop0[kPsxCop0SR] = kSrIEc | kSrIm2 | kSrBev;
    // Writing 0 to an I_STAT bit acknowledges it, so this value clears the CD-ROM line and leaves
    // the others alone.
    put(kAckValue, ~kLineCd);
  }
  void TearDown() override {
    dirty_ram_slice_reset();
    IrqMachine::TearDown();
  }
};

TEST_F(Slice, OffUnlessSwitchedOnAndThenOnlyWhenSomethingIsDue) {
  struct Case {
    const char* on;
    const char* always;
    const char* margin;
    int force;
    int want;
  };
  const Case cases[] = {
      {nullptr, "1", nullptr, 1, 0},      // unset: never
      {"0", nullptr, nullptr, 1, 0},
      {"1", nullptr, nullptr, 0, 0},      // nothing pending, the next event far away
      {"1", nullptr, "-5", 0, 0},         // a negative margin counts 0
      {"1", nullptr, "4294967295", 0, 1},  // block + margin overflows 32 bits
      {"1", "1", nullptr, 0, 1},
      {"1", nullptr, nullptr, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on ? c.on : "-") + "/" + (c.always ? c.always : "-") + "/" +
                 (c.margin ? c.margin : "-") + "/" + std::to_string(c.force));
    ScopedEnv on("PSX_PRECISE_SLICE", c.on);
    ScopedEnv always("PSX_PRECISE_ALWAYS", c.always);
    ScopedEnv margin("PSX_PRECISE_MARGIN", c.margin);
    // Also puts g_slice_fired back to 0, which the comparison with c.want needs in each case.
    dirty_ram_slice_reset();
    ctx.pc = 0;
    EXPECT_EQ(psx_slice_block(&ctx, kBlock, 6, c.force), c.want);
    EXPECT_EQ(g_slice_fired, static_cast<uint64_t>(c.want));
    if (c.want != 0) {
      EXPECT_EQ(ctx.pc, kReturnTo) << "ran to the transfer out of the block";
      // Register 13 is t5, loaded just before the JR, so a 4 shows the straight-line code ran to
      // its end.
      EXPECT_EQ(ctx.gpr[13], 4u);
      EXPECT_EQ(g_slice_exit_reason, kSliceExitDispatchable);
      EXPECT_EQ(g_slice_irq_taken, 0u);
    }
    EXPECT_EQ(g_precise_mode, 0);
  }
}

TEST_F(Slice, InterruptDueInsideTheBlockIsTakenAtTheInstructionWhereItIsDue) {
  ScopedEnv on("PSX_PRECISE_SLICE", "1");
  i_stat = kLineCd;  // pending, masked until the block's store opens I_MASK
  i_mask = 0;
  // Forced, because with i_mask 0 nothing is deliverable at entry.
  EXPECT_EQ(psx_slice_block(&ctx, kBlock, 6, 1), 1);
  EXPECT_EQ(exception_entries_total, 1u);
  EXPECT_EQ(g_slice_entry_deliverable, 0u);
  EXPECT_EQ(g_slice_last_committed, kAfterStore) << "checked right after the store";
  EXPECT_EQ(g_slice_last_imask, kLineCd);
  EXPECT_EQ(g_slice_irq_taken, 1u);
  EXPECT_EQ(i_stat & kLineCd, 0u) << "the handler acknowledged the line";
  EXPECT_EQ(ctx.gpr[8], 1u);
  EXPECT_EQ(ctx.gpr[12], 0u) << "nothing after the store ran before the interrupt";
  // Loaded code outside the text: the dispatcher takes over at once.
  EXPECT_EQ(ctx.pc, kAfterStore);
  EXPECT_EQ(g_slice_exit_pc, kAfterStore);
  EXPECT_EQ(g_slice_exit_reason, kSliceExitDispatchable);
  EXPECT_EQ(g_slice_exit_dispatchable, 1u);
  EXPECT_EQ(g_slice_exit_in_text, 0u);
  EXPECT_EQ(g_precise_mode, 0);
  EXPECT_EQ(g_dirty_interp_active, 0);
  EXPECT_EQ(g_exec_phase, 3);
}

TEST_F(Slice, InterruptDeliverableAtEntryIsTakenBeforeTheFirstInstruction) {
  ScopedEnv on("PSX_PRECISE_SLICE", "1");
  i_stat = kLineCd;
  i_mask = kLineCd;
  // Not forced: the line is pending and unmasked already, which is reason enough to slice.
  EXPECT_EQ(psx_slice_block(&ctx, kBlock, 6, 0), 1);
  EXPECT_EQ(exception_entries_total, 1u);
  EXPECT_EQ(g_slice_entry_deliverable, 1u);
  EXPECT_EQ(g_slice_last_committed, kBlock);
  EXPECT_EQ(ctx.gpr[8], 0u) << "no instruction ran first";
  EXPECT_EQ(ctx.pc, kBlock);
  EXPECT_EQ(g_slice_last_first_insn, kCode[0]);
}

TEST_F(Slice, UnsupportedInstructionEndsTheSliceWhereItStands) {
  ScopedEnv on("PSX_PRECISE_SLICE", "1");
  // Replaces the third word. The top six bits are 0x13, the COP3 opcode, so the ADDIU and the
  // store run first and pc stays on this word, not the one after.
  put(kBlock + 8, 0x4C000000);  // no coprocessor 3
  EXPECT_EQ(psx_slice_block(&ctx, kBlock, 6, 1), 1);
  EXPECT_EQ(g_slice_exit_reason, kSliceExitUnsupported);
  EXPECT_EQ(g_slice_exit_want, 0u);
  EXPECT_EQ(ctx.pc, kBlock + 8);
  EXPECT_EQ(g_unsupported_seen, 0) << "the latch is left clear for the dispatcher";
}

}  // namespace
}  // namespace vtest
