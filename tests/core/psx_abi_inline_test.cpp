// Generated units built with VANTREL_INLINE_STEP reach the step and the
// interrupt check through core/psx_abi.h's inline mapping. Its effect must be
// the out-of-line call's: the same instruction stream, run both ways, charges
// the same cycles at the same instructions and leaves the same timing record.
#define VANTREL_INLINE_STEP
#include "core/psx_abi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/interrupts.h"

namespace {

struct Trace {
  std::vector<uint64_t> cycles;  // the count after every instruction
  CPUState cpu;
};

void fresh_machine(CPUState* cpu) {
  memory_reset();
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  interrupts_reset();
  std::memset(cpu, 0, sizeof *cpu);
  cpu->pending_load_reg = kPsxNoLoadReg;
  cpu->cop0[kPsxCop0SR] = 0x401;
  i_mask = 0;  // the blanks come, but nothing pends: every check is the common case
}

// A loop body of ALU instructions, RAM and I/O loads and a branch, long enough
// to cross many device deadlines and a vertical blank.
template <typename Step, typename Check>
Trace run(Step step, Check check) {
  Trace t;
  fresh_machine(&t.cpu);
  for (uint32_t i = 0; i < 60000; ++i) {
    step(&t.cpu, (1u << 4) | (1u << 5));
    psx_cyc_load_word(&t.cpu, 0x80010000u + 4 * (i & 255), 8, 1u << 29);
    step(&t.cpu, 1u << 9);                       // runs in the load's shadow
    step(&t.cpu, (1u << 8) | (1u << 9));         // uses the target: ends it
    if ((i & 7) == 0) psx_cyc_load_half(&t.cpu, 0x1F801800u, 10, 1u << 4);  // CD-ROM port
    step(&t.cpu, (1u << 10) | (1u << 2));
    check(&t.cpu, 0x80010000u + 8 * (i & 63));
    t.cycles.push_back(psx_get_cycle_count());
  }
  return t;
}

TEST(PsxAbiInline, MappedCallsHaveTheEffectOfTheRealOnes) {
  const Trace inline_form = run([](CPUState* c, uint32_t m) { psx_cyc_step(c, m); },
                                [](CPUState* c, uint32_t pc) { psx_check_interrupts_at(c, pc); });
  // A parenthesised name is not a macro call: these are the out-of-line copies.
  const Trace called = run([](CPUState* c, uint32_t m) { (psx_cyc_step)(c, m); },
                           [](CPUState* c, uint32_t pc) { (psx_check_interrupts_at)(c, pc); });
  EXPECT_GT(inline_form.cycles.back(), uint64_t{kVblankPeriodCycles});
  EXPECT_EQ(inline_form.cycles, called.cycles);
  EXPECT_EQ(std::memcmp(inline_form.cpu.load_shadow, called.cpu.load_shadow, sizeof called.cpu.load_shadow), 0);
  EXPECT_EQ(inline_form.cpu.shadow_reg, called.cpu.shadow_reg);
  EXPECT_EQ(inline_form.cpu.last_load_reg, called.cpu.last_load_reg);
  EXPECT_EQ(inline_form.cpu.pending_load_reg, called.cpu.pending_load_reg);
  EXPECT_EQ(inline_form.cpu.pending_load_latency, called.cpu.pending_load_latency);
  i_stat = 0;
}

}  // namespace
