// Software rasteriser throughput at scale 1, in pixels per second, and a
// check that drawing allocates nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/alloc_count.h"
#include "gpu/gpu_sw_renderer.h"

namespace {

// Measures how fast the software renderer draws triangles, a sprite and a rectangle. Each
// benchmark gives run() a pixel count and a lambda that draws once; run() rebuilds the texture and
// palette in the shared video memory, then loops the lambda. The shapes stay in columns below 512
// and rows below 240, clear of the texture page and palette.
constexpr int kSide = 128;  // triangles (0,0), (side,0), (0,side)
// Rows of 1 to 128 pixels add up to 128 * 129 / 2 = 8,256.
constexpr int64_t kTrianglePixels = int64_t{kSide} * (kSide + 1) / 2;
// Page 8 starts at column 8 * 64 = 512, where setup() writes its texels; bit 7 selects 8-bit
// palette indices.
constexpr int kTexPage8 = 8 | (1 << 7);
constexpr int kTexPage4 = 8;
constexpr int kClutY = 480;

std::vector<uint16_t>& vram() {
  static std::vector<uint16_t> v(1024 * 512);
  return v;
}

// A texture page of varied texels (a few transparent, half of them with
// bit 15) and a 256-entry palette.
void setup() {
  auto& v = vram();
  sw_renderer_set_scale(1);
  sw_renderer_init(v.data());
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) v[static_cast<size_t>(y) * 1024 + 512 + x] = static_cast<uint16_t>(x * 131 + y * 7);
  // Entry 0 is zero, the transparent colour. Others repeat the index in both bytes, and odd ones
  // gain bit 15: entry 1 is 0x8101.
  for (int i = 0; i < 256; ++i) v[static_cast<size_t>(kClutY) * 1024 + i] = static_cast<uint16_t>(i ? (i * 257) | ((i & 1) << 15) : 0);
}

template <typename Draw>
void run(benchmark::State& state, int64_t pixels, Draw draw) {
  setup();
  bench_loop_without_allocations(state, draw);
  state.SetItemsProcessed(state.iterations() * pixels);
  state.SetLabel("items = pixels");
}

void BM_FlatTriangle(benchmark::State& state) {
  run(state, kTrianglePixels, [] { sw_draw_flat_triangle(0, 0, kSide, 0, 0, kSide, 0x1234); });
}

void BM_ShadedTriangle(benchmark::State& state) {
  run(state, kTrianglePixels,
      [] { sw_draw_gouraud_triangle(0, 0, 0x001F, kSide, 0, 0x03E0, 0, kSide, 0x7C00); });
}

void BM_TexturedTriangle(benchmark::State& state) {
  run(state, kTrianglePixels, [] {
    // Set inside the lambda, so its cost is part of each timed draw.
    sw_set_color_modulation(128, 128, 128, 0);
    sw_draw_textured_triangle(0, 0, 0, 0, kSide, 0, 255, 0, 0, kSide, 0, 255, 0, kClutY, kTexPage8);
  });
}

void BM_ShadedTexturedBlendedTriangle(benchmark::State& state) {
  run(state, kTrianglePixels, [] {
    sw_set_semi_transparency(1, 0);
    sw_draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, kSide, 0, 255, 0, 0x4080C0, 0, kSide, 0, 255, 0xC08040,
                                     0, kClutY, kTexPage8, 0);
  });
}

void BM_Sprite(benchmark::State& state) {
  run(state, 64 * 64, [] {
    sw_set_color_modulation(128, 128, 128, 0);
    sw_draw_textured_rect(100, 100, 64, 64, 0, 0, 0, kClutY, kTexPage4);
  });
}

void BM_FlatRect(benchmark::State& state) {
  run(state, 320 * 240, [] { sw_draw_flat_rect(0, 0, 320, 240, 0x4210); });
}

}  // namespace

BENCHMARK(BM_FlatTriangle);
BENCHMARK(BM_ShadedTriangle);
BENCHMARK(BM_TexturedTriangle);
BENCHMARK(BM_ShadedTexturedBlendedTriangle);
BENCHMARK(BM_Sprite);
BENCHMARK(BM_FlatRect);

