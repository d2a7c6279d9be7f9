// Counts every allocation of the process: malloc, calloc and realloc are
// replaced (operator new ends up in malloc too), and a timed loop that must
// not allocate is checked with the count. Include it in one source file of a
// benchmark executable only, since it defines those functions.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>

inline std::atomic<long> g_bench_allocations{0};

// The benchmark's timed loop around draw(); reports the allocations it made
// as the counter "allocs" and fails the benchmark when there were any.
template <typename Draw>
void bench_loop_without_allocations(benchmark::State& state, Draw draw) {
  const long before = g_bench_allocations.load();
  for (auto _ : state) {
    draw();
    benchmark::ClobberMemory();
  }
  const long allocations = g_bench_allocations.load() - before;
  state.counters["allocs"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("drawing allocated");
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);

void* malloc(size_t size) {
  g_bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  g_bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  g_bench_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}
