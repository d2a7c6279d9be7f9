// GTE command throughput through gte_execute, as generated code calls it:
// unpack, command, diagnostics, repack and latency charge. Neither command
// allocates once the projection ring exists (the first RTPT allocates it).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/cpu_state.h"
#include "core/gte.h"

namespace {

void setup_scene(CPUState* cpu) {
  std::memset(cpu, 0, sizeof(*cpu));
  cpu->gte_ctrl[0] = 0x0F80'0100;  // a slightly rotated frame
  cpu->gte_ctrl[1] = 0xFF00'0050;
  cpu->gte_ctrl[2] = 0x0020'0FA0;
  cpu->gte_ctrl[3] = 0x0030'FFB0;
  cpu->gte_ctrl[4] = 0x0FC0;
  cpu->gte_ctrl[7] = 0x1800;        // TRZ
  cpu->gte_ctrl[8] = 0x0800'0C00;   // light matrix
  cpu->gte_ctrl[12] = 0x0400;
  cpu->gte_ctrl[13] = 0x200;        // background colour
  cpu->gte_ctrl[16] = 0x0800'1000;  // light colour matrix
  cpu->gte_ctrl[20] = 0x1000;
  cpu->gte_ctrl[21] = 0x400;        // far colour
  cpu->gte_ctrl[24] = 160 << 16;
  cpu->gte_ctrl[25] = 120 << 16;
  cpu->gte_ctrl[26] = 0x200;        // H
  cpu->gte_ctrl[27] = 0xFFFF'F000;  // DQA
  cpu->gte_ctrl[28] = 0x0140'0000;  // DQB
  cpu->gte_data[0] = 0x0100'FF00;
  cpu->gte_data[1] = 0x0080;
  cpu->gte_data[2] = 0xFF80'0100;
  cpu->gte_data[3] = 0xFFC0;
  cpu->gte_data[4] = 0x0040'0040;
  cpu->gte_data[5] = 0x0100;
  cpu->gte_data[6] = 0x3080'A0C0;   // RGBC
}

void run(benchmark::State& state, uint32_t command) {
  CPUState cpu;
  setup_scene(&cpu);
  gte_execute(&cpu, command);  // first use allocates the diagnostic rings
  for (auto _ : state) {
    gte_execute(&cpu, command);
    benchmark::DoNotOptimize(cpu.gte_data[22]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GteRtpt(benchmark::State& state) { run(state, 0x280030); }
void BM_GteNcdt(benchmark::State& state) { run(state, 0x0F8'0416); }

}  // namespace

BENCHMARK(BM_GteRtpt);
BENCHMARK(BM_GteNcdt);
