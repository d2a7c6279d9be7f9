// Cost of the function-entry probe that every generated function calls
// first, against an empty out-of-line call, on the main thread and on a
// fiber (whose stack bounds come from the fiber layer).
#include <benchmark/benchmark.h>

#include "debug/debug_server.h"
#include "platform/fiber.h"

namespace {

__attribute__((noinline)) int empty_call(uint32_t key) {
  benchmark::DoNotOptimize(key);
  return 0;
}

void BM_EmptyCall(benchmark::State& state) {
  uint32_t key = 0x80010000u;
  for (auto _ : state) {
    benchmark::DoNotOptimize(empty_call(key));
    key += 4;
  }
}
BENCHMARK(BM_EmptyCall);

void BM_ProbeMainThread(benchmark::State& state) {
  debug_probe_reset();
  uint32_t key = 0x80010000u;
  for (auto _ : state) {
    benchmark::DoNotOptimize(debug_server_log_call_entry(key));
    key += 4;
  }
}
BENCHMARK(BM_ProbeMainThread);

PlatformFiber* s_main = nullptr;
benchmark::State* s_state = nullptr;

void probe_on_fiber(void*) {
  uint32_t key = 0x80010000u;
  for (auto _ : *s_state) {
    benchmark::DoNotOptimize(debug_server_log_call_entry(key));
    key += 4;
  }
  fiber_switch(s_main);
}

void BM_ProbeOnFiber(benchmark::State& state) {
  debug_probe_reset();
  s_state = &state;
  s_main = fiber_convert_thread(nullptr);
  PlatformFiber* fiber = fiber_create(1 << 20, probe_on_fiber, nullptr);
  fiber_switch(fiber);
  fiber_delete(fiber);
  fiber_delete(s_main);
}
BENCHMARK(BM_ProbeOnFiber);

}  // namespace
