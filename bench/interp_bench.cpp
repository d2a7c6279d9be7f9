// The interpreter beside generated code on the real machine core: the heap
// sort and checksum over 64 KiB of guest RAM (guest/tests/rc_compute.c), with
// the timing model on (instruction cache, step with load shadows, wait
// states, multiply/divide waits). Both report guest instructions per second;
// the count comes from the interpreter's own run of the same pass, which is
// the same work each time (fixed seed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "bench/bench_machine.h"
#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "overlay/dirty_ram_exec.h"
#include "overlay/dirty_ram_interp.h"
#include "tests/support/guest_files.h"

namespace {

constexpr uint32_t kWords = 64 * 1024 / 4;
constexpr uint32_t kSeed = 0x1234567;

void boot_machine(CPUState* cpu) { bench_boot_machine(cpu, RC_IMAGE); }

bool run_generated(CPUState* cpu, uint32_t entry, uint32_t a0, uint32_t a1) {
  return bench_run_generated(cpu, entry, a0, a1);
}

// The dispatch loop's stepping, without its bookkeeping; instructions run
// (delay slots included) are added to *count. Callees are stepped in the same
// loop (as while slicing precisely), never handed to generated code.
bool run_interpreted(CPUState* cpu, uint32_t entry, uint32_t a0, uint32_t a1, uint64_t* count) {
  bench_set_call(cpu, a0, a1);
  g_precise_mode = 1;
  const uint64_t slots_before = g_dirty_ram_insns_run;
  uint32_t pc = entry;
  uint64_t n = 0;
  while (pc != kBenchStop) {
    uint32_t next = 0;
    const int r = exec_one(cpu, pc, &next);
    if (g_unsupported_seen != 0) {
      g_precise_mode = 0;
      return false;
    }
    pc = r != 0 ? cpu->pc : next;
    ++n;
  }
  g_precise_mode = 0;
  *count += n + (g_dirty_ram_insns_run - slots_before);
  return true;
}

using Runner = bool (*)(CPUState*, const std::map<std::string, uint32_t>&, uint64_t*);

bool pass_generated(CPUState* cpu, const std::map<std::string, uint32_t>& sym, uint64_t*) {
  return run_generated(cpu, sym.at("rc_fill"), kSeed, kWords) && run_generated(cpu, sym.at("rc_sort"), kWords, 0) &&
         run_generated(cpu, sym.at("rc_checksum"), kWords, 0);
}

bool pass_interpreted(CPUState* cpu, const std::map<std::string, uint32_t>& sym, uint64_t* count) {
  return run_interpreted(cpu, sym.at("rc_fill"), kSeed, kWords, count) &&
         run_interpreted(cpu, sym.at("rc_sort"), kWords, 0, count) &&
         run_interpreted(cpu, sym.at("rc_checksum"), kWords, 0, count);
}

// Guest instructions of one pass, counted by the interpreter.
uint64_t pass_instructions(const std::map<std::string, uint32_t>& sym) {
  CPUState cpu;
  boot_machine(&cpu);
  uint64_t count = 0;
  return pass_interpreted(&cpu, sym, &count) ? count : 0;
}

void bench_pass(benchmark::State& state, Runner runner) {
  const auto sym = vtest::read_symbols(RC_ENTRIES);
  const uint64_t per_pass = pass_instructions(sym);
  CPUState cpu;
  boot_machine(&cpu);
  uint64_t scratch = 0;
  const uint64_t cycles_before = psx_get_cycle_count();
  uint64_t passes = 0;
  for (auto _ : state) {
    if (!runner(&cpu, sym, &scratch)) {
      state.SkipWithError("the pass did not complete");
      break;
    }
    ++passes;
    benchmark::DoNotOptimize(cpu.gpr[2]);
  }
  state.counters["guest_insns_per_s"] =
      benchmark::Counter(static_cast<double>(per_pass * passes), benchmark::Counter::kIsRate);
  state.counters["guest_cycles_per_s"] = benchmark::Counter(
      static_cast<double>(psx_get_cycle_count() - cycles_before), benchmark::Counter::kIsRate);
}

void BM_InterpreterSortAndChecksum64K(benchmark::State& state) { bench_pass(state, pass_interpreted); }
BENCHMARK(BM_InterpreterSortAndChecksum64K)->Unit(benchmark::kMillisecond);

void BM_GeneratedSortAndChecksum64K(benchmark::State& state) { bench_pass(state, pass_generated); }
BENCHMARK(BM_GeneratedSortAndChecksum64K)->Unit(benchmark::kMillisecond);

}  // namespace
