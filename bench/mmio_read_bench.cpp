// Cost of a device-register read through the bus, which calls the debug
// server's read hook every time; with no frame armed (the common case) the
// hook must not show.
#include <benchmark/benchmark.h>

#include "core/memory.h"
#include "debug/debug_server.h"

namespace {

// Registers no device owns: reading them changes nothing, so the loop
// measures the bus and the hook alone.
constexpr uint32_t kIStat = 0x1F801070u;
constexpr uint32_t kIMask = 0x1F801074u;

void BM_DeviceRegisterRead(benchmark::State& state) {
  memory_reset();
  debug_access_record_reset();
  for (auto _ : state) {
    benchmark::DoNotOptimize(psx_read_word(kIStat));
    benchmark::DoNotOptimize(psx_read_word(kIMask));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DeviceRegisterRead);

}  // namespace
