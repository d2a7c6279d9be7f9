// Counts every allocation of the process: malloc, calloc and realloc are
// replaced (operator new ends up in malloc too). A benchmark compares the
// count around its timed loop. Include it in one source file of a benchmark
// executable only, since it defines those functions.
#pragma once

#include <atomic>
#include <cstddef>

inline std::atomic<long> g_bench_allocations{0};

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
