// The translation hook's cost per dispatched call: with translation off,
// armed with arguments that are not text, and redirecting a known 64-byte
// string. Goals: nothing measurable off, under 10 ns for non-text
// arguments, under 1 us per redirect.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "xlate/text_xlate.h"
#include "xlate/text_xlate_internal.h"

namespace {

constexpr uint32_t kText = 0x80010001;
constexpr uint32_t kSp = 0x801FF000;

// A table folder with one entry for 32 hiragana (64 bytes), loaded for "en".
void load_table() {
  const auto dir = std::filesystem::temp_directory_path() / "vantrel_xlate_bench";
  std::filesystem::create_directories(dir / "translations");
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "82a" + std::to_string(i % 10);
  std::ofstream(dir / "translations" / "t.toml") << "[[entry]]\nsrc_hex = \"" << hex
                                                  << "\"\nen = \"A translated line of text!\"\n";
  text_xlate_reset();
  text_xlate_init(dir.c_str(), "en");
  std::filesystem::remove_all(dir);
  uint8_t* ram = memory_get_ram_ptr();
  for (int i = 0; i < 32; ++i) {
    ram[(kText & 0x1FFFFF) + 2 * i] = 0x82;
    ram[(kText & 0x1FFFFF) + 2 * i + 1] = static_cast<uint8_t>(0xA0 + i % 10);
  }
  ram[(kText & 0x1FFFFF) + 64] = 0;
  ram[(kText & 0x1FFFFF) - 1] = 0;
}

CPUState cpu_with(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  CPUState cpu{};
  cpu.gpr[4] = a0, cpu.gpr[5] = a1, cpu.gpr[6] = a2, cpu.gpr[7] = a3;
  cpu.gpr[29] = kSp;
  return cpu;
}

void BM_HookOff(benchmark::State& state) {
  text_xlate_reset();
  g_xlate.capture_on.store(0);
  CPUState cpu = cpu_with(kText, 0, 0, 0);
  for (auto _ : state) {
    text_xlate_on_dispatch(&cpu, 0x80102000);
    benchmark::DoNotOptimize(cpu.gpr[4]);
  }
  text_xlate_reset();
}
BENCHMARK(BM_HookOff);

// Counters, small numbers, a hardware register and a RAM word that is not text.
void BM_HookArmedNonText(benchmark::State& state) {
  load_table();
  memory_get_ram_ptr()[0x20000] = 0x00;
  CPUState cpu = cpu_with(0, 17, 0x1F801810, 0x80020000);
  for (auto _ : state) {
    text_xlate_on_dispatch(&cpu, 0x80102000);
    benchmark::DoNotOptimize(cpu.gpr[4]);
  }
  text_xlate_reset();
}
BENCHMARK(BM_HookArmedNonText);

void BM_HookRedirect64(benchmark::State& state) {
  load_table();
  CPUState cpu = cpu_with(kText, 0, 0, 0);
  for (auto _ : state) {
    cpu.gpr[4] = kText;
    text_xlate_on_dispatch(&cpu, 0x80102000);
    benchmark::DoNotOptimize(cpu.gpr[4]);
  }
  if (g_xlate.hits.load() == 0) state.SkipWithError("nothing was redirected");
  state.SetItemsProcessed(state.iterations());
  text_xlate_reset();
}
BENCHMARK(BM_HookRedirect64);

}  // namespace
