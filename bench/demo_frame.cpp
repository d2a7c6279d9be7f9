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
#include "bench/demo_frame_words.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"

namespace {

void BM_DemoFrame(benchmark::State& state) {
  const auto& words = vbench::bench_demo_frame_words();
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
