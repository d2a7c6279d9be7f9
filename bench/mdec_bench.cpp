// MDEC decode speed: one 320 x 240 movie frame (20 x 15 = 300 macroblocks)
// through the command port, in 24-bit and 15-bit colour, with light blocks
// (a DC and a few AC codes, as most movie blocks are) and dense ones (about
// 30 AC codes). Items are macroblocks; the goal is a frame well under 1 ms.
// The "read" variants also drain the pixels word by word, as DMA 1 does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "devices/mdec.h"

namespace {

constexpr uint32_t kData = 0x1F801820u;
constexpr int kFrameMacroblocks = 300;

uint16_t code(uint32_t high6, int value) {
  return static_cast<uint16_t>((high6 << 10) | (static_cast<uint32_t>(value) & 0x3FF));
}

std::vector<uint32_t> pack(const std::vector<uint16_t>& h) {
  std::vector<uint32_t> w;
  for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | (uint32_t{i + 1 < h.size() ? h[i + 1] : 0xFE00u} << 16));
  return w;
}

void set_tables() {
  mdec_init();
  std::vector<uint16_t> q;
  for (int i = 0; i < 64; ++i) q.push_back(static_cast<uint16_t>((2 + i / 4) | ((3 + i / 4) << 8)));
  mdec_write(kData, (2u << 29) | 1);
  for (uint32_t w : pack(q)) mdec_write(kData, w);
  std::vector<uint16_t> s(64);
  const double pi = std::acos(-1.0);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const double k = r == 0 ? std::sqrt(0.5) : 1.0;
      s[static_cast<size_t>(8 * r + c)] =
          static_cast<uint16_t>(static_cast<int16_t>(std::lround(32768.0 * k * std::cos((2 * c + 1) * r * pi / 16))));
    }
  }
  mdec_write(kData, 3u << 29);
  for (uint32_t w : pack(s)) mdec_write(kData, w);
}

std::vector<uint32_t> frame_stream(int ac_codes) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> dc(-300, 300), ac(-30, 30), run(0, 1);
  std::vector<uint16_t> h;
  for (int b = 0; b < kFrameMacroblocks * 6; ++b) {
    h.push_back(code(8, dc(rng)));
    for (int i = 0, position = 0; i < ac_codes; ++i) {
      const int r = run(rng);
      if (position + r + 1 > 63) break;
      position += r + 1;
      h.push_back(code(static_cast<uint32_t>(r), ac(rng)));
    }
    h.push_back(0xFE00);
  }
  if (h.size() % 2) h.push_back(0xFE00);  // becomes a lone block after the last macroblock: no output
  return pack(h);
}

void run_frame(benchmark::State& state, uint32_t depth, int ac_codes, bool drain) {
  set_tables();
  const std::vector<uint32_t> words = frame_stream(ac_codes);
  const uint32_t command = (1u << 29) | (depth << 27) | static_cast<uint32_t>(words.size());
  uint64_t sink = 0;
  for (auto _ : state) {
    mdec_write(kData, command);
    for (uint32_t w : words) mdec_write(kData, w);
    if (drain) {
      while (mdec_dma_read_ready()) sink += mdec_dma_read_word();
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameMacroblocks);
}

void BM_MdecFrame24Light(benchmark::State& s) { run_frame(s, 2, 4, false); }
void BM_MdecFrame24Dense(benchmark::State& s) { run_frame(s, 2, 30, false); }
void BM_MdecFrame15Light(benchmark::State& s) { run_frame(s, 3, 4, false); }
void BM_MdecFrame15Dense(benchmark::State& s) { run_frame(s, 3, 30, false); }
void BM_MdecFrame24LightRead(benchmark::State& s) { run_frame(s, 2, 4, true); }
void BM_MdecFrame15DenseRead(benchmark::State& s) { run_frame(s, 3, 30, true); }

}  // namespace

BENCHMARK(BM_MdecFrame24Light)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdecFrame24Dense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdecFrame15Light)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdecFrame15Dense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdecFrame24LightRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MdecFrame15DenseRead)->Unit(benchmark::kMicrosecond);
