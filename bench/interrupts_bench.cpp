// The interrupt check point as generated code calls it at every branch, with
// nothing pending: the common case, which must stay a compare and a countdown.
#include <benchmark/benchmark.h>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/interrupts_inline.h"
#include "core/memory.h"
#include "core/psx_abi.h"

namespace {

void BM_CheckNothingPending(benchmark::State& state) {
  interrupts_reset();
  CPUState ctx{};
  ctx.read_word = psx_read_word;
  ctx.write_word = psx_write_word;
  ctx.cop0[kPsxCop0SR] = 0x401;  // interrupts enabled, nothing raised
  i_mask = 0x7FF;
  i_stat = 0;
  uint32_t pc = 0x80030000;
  for (auto _ : state) {
    psx_check_interrupts_at(&ctx, pc);
    pc += 4;
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_CheckNothingPending);

// The same check in the form generated code for the real core inlines.
void BM_CheckNothingPendingInline(benchmark::State& state) {
  interrupts_reset();
  CPUState ctx{};
  ctx.read_word = psx_read_word;
  ctx.write_word = psx_write_word;
  ctx.cop0[kPsxCop0SR] = 0x401;
  i_mask = 0x7FF;
  i_stat = 0;
  uint32_t pc = 0x80030000;
  for (auto _ : state) {
    psx_check_interrupts_at_inline(&ctx, pc);
    pc += 4;
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_CheckNothingPendingInline);

// A line pends but the guest has interrupts disabled: every check takes the
// slow path and the gate refuses.
void BM_CheckPendingButDisabled(benchmark::State& state) {
  interrupts_reset();
  CPUState ctx{};
  ctx.read_word = psx_read_word;
  ctx.write_word = psx_write_word;
  ctx.cop0[kPsxCop0SR] = 0x400;
  i_mask = 0x7FF;
  i_stat = 1u << kIrqCdrom;
  for (auto _ : state) psx_check_interrupts_at(&ctx, 0x80030000);
  i_stat = 0;
}
BENCHMARK(BM_CheckPendingButDisabled);

}  // namespace
