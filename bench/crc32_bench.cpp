// Throughput of the CRC-32 that disc identification streams whole images through.
#include <benchmark/benchmark.h>

#include <vector>

#include "devices/crc32.h"

static void BM_Crc32OneMiB(benchmark::State& state) {
  std::vector<uint8_t> block(1u << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(block.data(), block.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Crc32OneMiB);
