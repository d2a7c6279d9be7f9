// What a memory-card frame write costs the emulation thread: the frame into
// the image and the image handed to the writer thread (the frame write the
// card protocol ends with), with the file really written behind it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "devices/memcard.h"

namespace {

void BM_CardFrameWrite(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vantrel-memcard-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const MemcardSlotConfig slots[2] = {{nullptr, 1}, {nullptr, 0}};
  memcard_init_slots(dir.c_str(), slots);
  uint8_t frame[kMemcardFrameBytes];
  int n = 0;
  for (auto _ : state) {
    std::memset(frame, n & 0xFF, sizeof frame);
    memcard_write_sector(0, 64 + n % 960, frame);
    benchmark::DoNotOptimize(memcard_flush(0));
    ++n;
  }
  memcard_flush_all();
  memcard_init_slots(nullptr, nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CardFrameWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
