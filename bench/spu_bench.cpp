// Cost of the SPU mix: one video frame of audio (735 stereo frames at
// 44,100 Hz) with all 24 voices playing looped ADPCM, each at its own pitch so
// that blocks are decoded at different times. "realtime_x" is emulated
// seconds of audio mixed per host second; its inverse is the share of one
// core that full-speed sound costs.
#include <benchmark/benchmark.h>

#include "devices/audio_trace.h"
#include "devices/spu.h"

namespace {

constexpr uint32_t kVoice0 = 0x1F801C00;
constexpr int kFramesPerVideoFrame = 735;

void start_voices() {
  spu_init();
  audio_trace_init();
  // Eight looped blocks of varied nibbles, every filter in use.
  spu_write(0x1F801DA6, 0x1000 / 8);
  for (int b = 0; b < 8; ++b) {
    const uint8_t flags = b == 0 ? 0x04 : (b == 7 ? 0x03 : 0x00);
    spu_write(0x1F801DA8, static_cast<uint32_t>((b % 5) << 4 | 4) | static_cast<uint32_t>(flags) << 8);
    for (int i = 0; i < 7; ++i) spu_write(0x1F801DA8, static_cast<uint32_t>(0x1357 * (i + 1) + b * 0x0F0F) & 0xFFFF);
  }
  spu_write(0x1F801DAA, 0x8000);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  for (uint32_t v = 0; v < 24; ++v) {
    const uint32_t base = kVoice0 + v * 16;
    spu_write(base + 0x0, 0x1000);
    spu_write(base + 0x2, 0x1000);
    spu_write(base + 0x4, 0x0800 + v * 0x0123);
    spu_write(base + 0x6, 0x1000 / 8);
    spu_write(base + 0x8, 0x0A0F);
    spu_write(base + 0xA, 0x1FC0);
  }
  spu_write(0x1F801D88, 0xFFFF);
  spu_write(0x1F801D8A, 0x00FF);
}

void BM_SpuMix24VoicesOneVideoFrame(benchmark::State& state) {
  start_voices();
  int16_t out[kFramesPerVideoFrame * 2];
  for (auto _ : state) {
    spu_render(out, kFramesPerVideoFrame);
    benchmark::DoNotOptimize(out);
  }
  SpuDebugInfo info;
  spu_debug_info(&info);
  if (info.active_mask != 0xFFFFFF) state.SkipWithError("voices stopped");
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFramesPerVideoFrame / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpuMix24VoicesOneVideoFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
