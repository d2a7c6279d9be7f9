// The time to draw one demo frame at scale 1 with the software renderer. The
// demo runs once on the real machine; its last frame's ordering table is
// still in RAM afterwards. The benchmark walks that linked list once, as DMA
// channel 2 does, and then feeds its GP0 words to the GPU again and again:
// the environment, the fill, the cube, the 2D layers and the VRAM copy. A
// frame drawn once before the timed loop lets anything built on first use be
// built; the loop itself must allocate nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "bench/alloc_count.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "tests/support/demo_machine.h"
#include "tests/support/guest_files.h"

namespace {

constexpr uint32_t kListEnd = 0x00FFFFFF;
constexpr uint32_t kMaxNodes = 1u << 16;

CPUState s_cpu;

uint32_t ram_word(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (address & 0x1FFFFC), 4);
  return w;
}

// (RAM address, word) of every word the list hands to GP0, in order; empty
// when the demo could not run.
const std::vector<std::pair<uint32_t, uint32_t>>& frame_words() {
  static std::vector<std::pair<uint32_t, uint32_t>> words;
  static bool done = false;
  if (done) return words;
  done = true;
  if (!vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false)) return words;
  const auto ot = vtest::nm_symbol(VANTREL_DEMO_NM, "s_ot");
  if (ot.second < 4) return words;
  uint32_t node = (ot.first + ot.second - 4) & 0x1FFFFC;  // the table is sent from its last entry
  for (uint32_t n = 0; n < kMaxNodes; ++n) {
    const uint32_t header = ram_word(node);
    for (uint32_t i = 1; i <= header >> 24; ++i) {
      const uint32_t address = (node + 4 * i) & 0x1FFFFC;
      words.emplace_back(address, ram_word(address));
    }
    if ((header & kListEnd) == kListEnd) break;
    node = header & 0x1FFFFC;
  }
  return words;
}

void BM_DemoFrame(benchmark::State& state) {
  const auto& words = frame_words();
  if (words.empty()) {
    state.SkipWithError("the demo did not run");
    return;
  }
  gr_set_scale(1);
  const auto draw = [&words] {
    for (const auto& [address, word] : words) {
      gpu_set_gp0_source(address);
      gpu_write_gp0(word);
    }
  };
  draw();
  bench_loop_without_allocations(state, draw);
  state.counters["gp0_words"] = static_cast<double>(words.size());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = frames");
}
BENCHMARK(BM_DemoFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
