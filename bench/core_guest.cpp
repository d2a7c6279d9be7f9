// Generated code on the real machine core: the recompiler benchmark's heap
// sort and checksum over 64 KiB of guest RAM, with the real per-instruction
// step, cycle-accounted loads, instruction cache and interrupt checks. The
// functions are walked through the game table directly (no dispatcher), so the
// numbers are the cost of the code itself and of its calls into the core.
//
// `bench_core_guest --once` runs one fixed pass and prints the cycle count: a
// workload for instruction counts under callgrind.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench_machine.h"
#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "tests/support/guest_files.h"

namespace {

constexpr uint32_t kWords = 64 * 1024 / 4;

void boot_machine(CPUState* cpu) { bench_boot_machine(cpu, RC_IMAGE); }

bool run(CPUState* cpu, uint32_t entry, uint32_t a0, uint32_t a1) { return bench_run_generated(cpu, entry, a0, a1); }

bool one_pass(CPUState* cpu, const std::map<std::string, uint32_t>& sym, uint32_t seed) {
  return run(cpu, sym.at("rc_fill"), seed, kWords) && run(cpu, sym.at("rc_sort"), kWords, 0) &&
         run(cpu, sym.at("rc_checksum"), kWords, 0);
}

void BM_CoreSortAndChecksum64K(benchmark::State& state) {
  const auto sym = vtest::read_symbols(RC_ENTRIES);
  CPUState cpu;
  boot_machine(&cpu);
  uint32_t seed = 1;
  const uint64_t cycles_before = psx_get_cycle_count();
  for (auto _ : state) {
    if (!one_pass(&cpu, sym, seed++)) {
      state.SkipWithError("a guest target has no table row");
      break;
    }
    benchmark::DoNotOptimize(cpu.gpr[2]);
  }
  state.counters["guest_cycles_per_s"] = benchmark::Counter(
      static_cast<double>(psx_get_cycle_count() - cycles_before), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreSortAndChecksum64K)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--once") == 0) {
    CPUState cpu;
    boot_machine(&cpu);
    const bool ok = one_pass(&cpu, vtest::read_symbols(RC_ENTRIES), 1);
    std::printf("%s: cycles %llu, checksum %08X\n", ok ? "ok" : "failed",
                static_cast<unsigned long long>(psx_get_cycle_count()), cpu.gpr[2]);
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
