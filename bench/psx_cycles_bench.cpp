// Cost of the per-instruction timing work: the step (inline and out of line),
// a cycle-accounted word load and a word store through the bus. Reported as
// time per guest instruction.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_cycles_inline.h"

namespace {

void fresh_cpu(CPUState* cpu) {
  memory_reset();
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  std::memset(cpu, 0, sizeof *cpu);
  cpu->pending_load_reg = kPsxNoLoadReg;
}

void BM_StepInline(benchmark::State& state) {
  CPUState cpu;
  fresh_cpu(&cpu);
  uint32_t mask = 0x30;
  for (auto _ : state) {
    benchmark::DoNotOptimize(psx_cyc_step_inline(&cpu, mask));
    mask ^= 0x100;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepInline);

void BM_StepOutOfLine(benchmark::State& state) {
  CPUState cpu;
  fresh_cpu(&cpu);
  uint32_t mask = 0x30;
  for (auto _ : state) {
    benchmark::DoNotOptimize(psx_cyc_step(&cpu, mask));
    mask ^= 0x100;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StepOutOfLine);

// A typical triple: an ALU instruction, a RAM word load, a RAM word store.
void BM_StepLoadStore(benchmark::State& state) {
  CPUState cpu;
  fresh_cpu(&cpu);
  uint32_t addr = 0x80010000u;
  for (auto _ : state) {
    psx_cyc_step_inline(&cpu, (1u << 4) | (1u << 5));
    const uint32_t v = psx_cyc_load_word(&cpu, addr, 8, 1u << 29);
    psx_cyc_step_inline(&cpu, (1u << 8) | (1u << 29));
    psx_write_word(addr + 4, v + 1);
    addr = 0x80010000u + ((addr + 8) & 0xFFF8);
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_StepLoadStore);

}  // namespace
