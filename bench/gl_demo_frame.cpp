// The OpenGL renderer's costs, on Mesa's software OpenGL under an Xvfb of our
// own (llvmpipe: a floor, not what a graphics card does): one demo frame's
// GP0 words drawn through the OpenGL backend at scales 1 and 4, finished on
// the card each time; and a CPU read of video memory after card drawing (the
// whole 1 MiB read-back).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/demo_frame_words.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"
#include "tests/support/gl_display.h"

namespace {

vtest::GlDisplay* s_display = nullptr;
int s_scale = 0;

// A context at `scale` with the OpenGL backend active; false without one.
bool gl_at(int scale, std::string& why) {
  if (s_display == nullptr) {
    s_display = new vtest::GlDisplay;
    if (!s_display->open(320, 240, why)) return false;
  }
  if (s_scale != scale) {
    if (s_scale != 0) gl_renderer_shutdown();
    glb_set_scale(scale);
    if (gl_renderer_init_context(s_display->window()) != 1) {
      why = "no OpenGL 3.3 context";
      return false;
    }
    s_scale = scale;
  }
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  return true;
}

void BM_GlDemoFrame(benchmark::State& state) {
  const auto& words = vbench::bench_demo_frame_words();
  std::string why;
  if (words.empty() || !gl_at(static_cast<int>(state.range(0)), why)) {
    state.SkipWithError(words.empty() ? "the demo did not run" : why.c_str());
    return;
  }
  const auto draw = [&words] {
    for (const auto& [address, word] : words) {
      gpu_set_gp0_source(address);
      gpu_write_gp0(word);
    }
    gl_flush_pending();
    glFinish();
  };
  draw();
  for (auto _ : state) draw();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = frames, llvmpipe");
  gr_install_backend(nullptr, kRendererSoftware);
}
BENCHMARK(BM_GlDemoFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_GlCpuReadBack(benchmark::State& state) {
  std::string why;
  if (!gl_at(1, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  uint16_t colour = 0;
  for (auto _ : state) {
    gr_fill_rect(0, 0, 16, 16, ++colour & 0x7FFF);  // the card draws: the CPU copy is stale
    benchmark::DoNotOptimize(gr_vram_read(1, 1));
  }
  state.SetBytesProcessed(state.iterations() * 1024 * 512 * 2);
  gr_install_backend(nullptr, kRendererSoftware);
}
BENCHMARK(BM_GlCpuReadBack)->Unit(benchmark::kMicrosecond);

}  // namespace
