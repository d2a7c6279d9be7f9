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
#include "overlay/dirty_ram_interp.h"
#include "tests/support/guest_files.h"

static uint32_t bench_loop_address() {
  const auto symbols = vtest::read_symbols(DISPATCH_ROM_ENTRIES);
  const auto it = symbols.find("bench_loop");
  if (it == symbols.end()) std::abort();
  return it->second;
}

// The dispatcher's machine with the ROM program, and a CPU with a stack.
static void boot_dispatch_machine(CPUState* ctx) {
  memory_init(DISPATCH_ROM_IMAGE);
  code_guard_reset();
  psx_cycles_reset();
  interrupts_reset();
  psx_dispatch_reset();
  const CpuBusEntries bus = {psx_read_word, psx_write_word, psx_read_half,
                             psx_write_half, psx_read_byte, psx_write_byte};
  cpu_state_init(ctx, bus);
  ctx->gpr[29] = 0x801FFF00;
}

static void BM_DispatchCallsAndReturns(benchmark::State& state) {
  CPUState ctx{};
  boot_dispatch_machine(&ctx);
  const uint32_t entry = bench_loop_address();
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

// Interpreter entries per second through the dirty-RAM dispatcher: a leaf
// (ADDIU v0, v0, 1; JR ra; NOP) on a page marked written is interpreted on
// every call, so each call pays the entry's bookkeeping and its hooks.
static void BM_DirtyRamInterpretedEntries(benchmark::State& state) {
  CPUState ctx{};
  boot_dispatch_machine(&ctx);
  dirty_ram_interp_reset();
  constexpr uint32_t kLeaf = 0x80100000;
  constexpr uint32_t kReturn = 0x80001230;
  const uint32_t words[] = {0x24420001, 0x03E00008, 0x00000000};
  for (uint32_t i = 0; i < 3; ++i) psx_write_word(kLeaf + 4 * i, words[i]);
  dirty_ram_mark_executable_range(kLeaf & 0x1FFFFF, 12);
  const uint32_t calls = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    for (uint32_t i = 0; i < calls; ++i) {
      ctx.gpr[31] = kReturn;
      dirty_ram_dispatch(&ctx, kLeaf, kReturn);
    }
    benchmark::DoNotOptimize(ctx.gpr[2]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * calls);
}
BENCHMARK(BM_DirtyRamInterpretedEntries)->Arg(10000);
