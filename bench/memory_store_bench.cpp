// Cost of a guest word store to RAM as generated code makes it: inline with
// the diagnostic store watches unarmed (one flag test joins the quiet check),
// out of line through the bus once a watch is armed, and a bare store into
// the RAM array as the floor.
// The inline bus paths as generated code sees them.
#define VANTREL_INLINE_STEP 1

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/memory.h"
#include "core/psx_abi.h"
#include "debug/debug_server.h"

namespace {

// Words above the first 64 KiB, where stores mark no pages dirty.
constexpr uint32_t kBase = 0x80020000u;
constexpr uint32_t kSpan = 0xFFFC;

// Word stores through the inline path with the store watches as `watch`
// sets them.
void store_inline(benchmark::State& state, int32_t watch) {
  memory_reset();
  const int32_t saved = g_debug_store_watch;
  g_debug_store_watch = watch;
  memory_inline_switches_changed();
  uint32_t addr = kBase;
  uint32_t value = 1;
  for (auto _ : state) {
    memory_write_inline<4>(addr, value++, psx_write_word, g_debug_last_store_pc);
    addr = kBase + ((addr + 4) & kSpan);
  }
  g_debug_store_watch = saved;
  memory_inline_switches_changed();
  benchmark::DoNotOptimize(memory_get_ram_ptr()[kBase & kRamMask]);
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreInlineUnarmed(benchmark::State& state) { store_inline(state, 0); }
BENCHMARK(BM_StoreInlineUnarmed);

void BM_StoreInlineArmed(benchmark::State& state) { store_inline(state, 1); }
BENCHMARK(BM_StoreInlineArmed);

void BM_StoreBare(benchmark::State& state) {
  memory_reset();
  uint8_t* ram = memory_get_ram_ptr();
  uint32_t addr = kBase;
  uint32_t value = 1;
  for (auto _ : state) {
    memory_store_direct<4>(ram + (addr & kRamMask), value++);
    benchmark::ClobberMemory();
    addr = kBase + ((addr + 4) & kSpan);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreBare);

}  // namespace
