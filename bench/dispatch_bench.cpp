// Guest calls and returns per second between generated functions through
// psx_dispatch: bench_loop (guest/tests/dispatch_rom.S) calls add_one s1
// times; each pass is one call and one return, each a dispatch.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/code_guard.h"
#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "tests/support/guest_files.h"

static uint32_t bench_loop_address() {
  const auto symbols = vtest::read_symbols(DISPATCH_ROM_ENTRIES);
  const auto it = symbols.find("bench_loop");
  if (it == symbols.end()) std::abort();
  return it->second;
}

static void BM_DispatchCallsAndReturns(benchmark::State& state) {
  memory_init(DISPATCH_ROM_IMAGE);
  code_guard_reset();
  psx_cycles_reset();
  interrupts_reset();
  psx_dispatch_reset();
  const uint32_t entry = bench_loop_address();
  CPUState ctx{};
  const CpuBusEntries bus = {psx_read_word, psx_write_word, psx_read_half,
                             psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(&ctx, bus);
  ctx.gpr[29] = 0x801FFF00;
  const uint32_t calls = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    ctx.gpr[17] = calls;  // s1
    psx_dispatch(&ctx, entry);
    benchmark::DoNotOptimize(ctx.gpr[2]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * calls * 2);
  state.counters["dispatches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * calls * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchCallsAndReturns)->Arg(10000);
