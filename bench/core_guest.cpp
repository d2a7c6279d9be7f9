// Generated code on the real machine core: the recompiler benchmark's heap
// sort and checksum over 64 KiB of guest RAM, with the real per-instruction
// step, cycle-accounted loads, instruction cache and interrupt checks. The
// functions are walked through the game table directly (no dispatcher), so the
// numbers are the cost of the code itself and of its calls into the core.
//
// `bench_core_guest --once` runs one fixed pass and prints the cycle count: a
// workload for instruction counts under callgrind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_abi.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "tests/support/guest_files.h"

namespace {

constexpr uint32_t kStop = 0x80000F00;
constexpr uint32_t kWords = 64 * 1024 / 4;
constexpr uint32_t kLoadAddress = 0x80010000;
constexpr size_t kExeHeaderBytes = 2048;

void boot_machine(CPUState* cpu) {
  memory_reset();
  psx_cycles_reset();
  psx_cycles_resync_after_restore();
  interrupts_reset();
  psx_icache_reset();
  std::ifstream in(RC_IMAGE, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() > kExeHeaderBytes) {
    const size_t n = std::min(file.size() - kExeHeaderBytes, size_t{kRamSize} - (kLoadAddress & kRamMask));
    std::memcpy(memory_get_ram_ptr() + (kLoadAddress & kRamMask), file.data() + kExeHeaderBytes, n);
  }
  const CpuBusEntries bus{psx_read_word, psx_write_word, psx_read_half,
                          psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(cpu, bus);
  // Interrupts on but every line masked: the vertical blank still comes, and
  // every check takes its common path, as between a game's interrupts.
  cpu->cop0[kPsxCop0SR] = 0x401;
  i_mask = 0;
}

bool run(CPUState* cpu, uint32_t entry, uint32_t a0, uint32_t a1) {
  cpu->gpr[4] = a0;
  cpu->gpr[5] = a1;
  cpu->gpr[29] = 0x801FFF00;
  cpu->gpr[31] = kStop;
  const GameDispatchEntry* begin = k_psx_game_dispatch;
  const GameDispatchEntry* end = begin + k_psx_game_dispatch_count;
  uint32_t target = entry;
  while (target != kStop && target != 0) {
    const GameDispatchEntry* row = std::lower_bound(
        begin, end, target, [](const GameDispatchEntry& r, uint32_t a) { return r.key < a; });
    if (row == end || row->key != target) return false;
    cpu->pc = row->resume_token;
    row->function(cpu);
    target = cpu->pc;
  }
  return true;
}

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
