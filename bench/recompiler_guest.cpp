// Guest instructions per second of generated code on the recording runtime
// (recording off): a heap sort and a checksum over 64 KiB of guest RAM.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "tests/support/recording_runtime.h"
#include "tests/support/guest_files.h"

namespace {

constexpr uint32_t kStop = 0x80000F00;
constexpr uint32_t kWords = 64 * 1024 / 4;

void load_image() {
  std::ifstream in(RC_IMAGE, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first 2048 bytes are the executable's header, not guest code, so file offset 2048 lands at
  // 0x80010000. The file must be at least that long.
  rec_load(0x80010000, std::vector<uint8_t>(file.begin() + 2048, file.end()));
}

void run(CPUState& cpu, uint32_t entry, uint32_t a0, uint32_t a1) {
  cpu.gpr[4] = a0;
  cpu.gpr[5] = a1;
  cpu.gpr[29] = 0x801FFF00;
  // The guest function returns through ra, so pointing it at the stop address given to
  // rec_run_game ends the run when the outermost call returns.
  cpu.gpr[31] = kStop;
  rec_run_game(&cpu, k_psx_game_dispatch, k_psx_game_dispatch_count, entry, kStop);
}

void BM_SortAndChecksum64K(benchmark::State& state) {
  const auto sym = vtest::read_symbols(RC_ENTRIES);
  rec_reset();
  load_image();
  CPUState cpu;
  rec_init_cpu(&cpu);
  uint32_t seed = 1;
  for (auto _ : state) {
    // Sorting leaves the array ordered, so each pass refills all 16384 words first, with a new
    // seed.
    run(cpu, sym.at("rc_fill"), seed++, kWords);
    run(cpu, sym.at("rc_sort"), kWords, 0);
    run(cpu, sym.at("rc_checksum"), kWords, 0);
    benchmark::DoNotOptimize(cpu.gpr[2]);
  }
  // Passes with different seeds can differ in length, so the rate uses the runtime's own count,
  // not a fixed figure per pass.
  state.counters["guest_ips"] =
      benchmark::Counter(static_cast<double>(rec_instruction_count()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SortAndChecksum64K)->Unit(benchmark::kMillisecond);

}  // namespace
