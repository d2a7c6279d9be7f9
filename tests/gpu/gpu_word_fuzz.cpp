// Feeds random GP0 and GP1 words (and GPUREAD/GPUSTAT reads) to the GPU on
// the software renderer. Built only with VANTREL_GPU_FUZZ and meant to run
// under the sanitizers: any read or write outside the GPU's arrays is a bug.
// Words that the GPU answers with a fatal stop are replaced, since stopping
// is the right answer to them.
//
// Usage: gpu_word_fuzz [words] [seed]
#include <cstdio>
#include <cstdlib>
#include <random>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"

namespace {

bool gp0_stops(uint32_t word) {
  const uint32_t c = word >> 24;
  return s_gpu.gp0_state == kGp0Idle && (c == 0x1F || (c >= 0xF0 && c <= 0xFE));
}

bool gp1_stops(uint32_t word) {
  const uint32_t c = (word >> 24) & 0x3F;
  return (c >= 0x09 && c <= 0x0F) || c >= 0x20;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long total = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 3000000ULL;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0)) : 1u;
  std::mt19937 rng(seed);
  gr_set_backend(0);
  gpu_init();
  uint64_t sink = 0;
  for (unsigned long long i = 0; i < total; ++i) {
    const uint32_t r = rng();
    const uint32_t kind = rng() % 100;
    uint32_t word = rng();
    if (kind < 2) {
      while (gp1_stops(word)) word = rng();
      gpu_write_gp1(word);
    } else if (kind < 4) {
      sink += gpu_read_gpuread();
    } else if (kind < 5) {
      sink += gpu_read_gpustat();
    } else {
      // Vertex and size words mostly near the screen so that primitives stay
      // small enough to draw millions of them; some keep their full range.
      if ((r & 7) != 0) word &= 0x01FF01FF | (r & 0xFF000000);
      while (gp0_stops(word)) word = rng();
      gpu_write_gp0(word);
    }
    if ((i & 0xFFFFF) == 0) std::fprintf(stderr, "gpu_word_fuzz: %llu words\n", i);
  }
  std::printf("gpu_word_fuzz: %llu words, seed %u, done (%llu)\n", total, seed,
              static_cast<unsigned long long>(sink & 1));
  return 0;
}
