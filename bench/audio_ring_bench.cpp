// Cost of the resampling ring: one video frame of SPU audio (735 stereo
// frames at 44,100 Hz) pushed and the same span pulled at a 48,000 Hz device
// rate through the 32-tap polyphase filter. "realtime_x" is emulated seconds
// of audio per host second; its inverse is the share of one core the output
// path costs at full speed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "app/audio_ring.h"

namespace {

constexpr int kFramesPerVideoFrame = 735;
constexpr int kDeviceFramesPerVideoFrame = 800;

void BM_RingPushPullOneVideoFrame(benchmark::State& state) {
  RabConfig c{};
  rab_config_defaults(&c);
  c.source_rate = 44100.0;
  c.device_rate = 48000.0;
  RabState ring{};
  if (rab_init(&ring, &c) != 0) {
    state.SkipWithError("rab_init failed");
    return;
  }
  std::vector<int16_t> in(2 * kFramesPerVideoFrame);
  for (int i = 0; i < kFramesPerVideoFrame; ++i) {
    in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(10000.0 * std::sin(i * 0.1));
  }
  std::vector<int16_t> out(2 * kDeviceFramesPerVideoFrame);
  // Fill past the target first so every pull filters.
  for (int i = 0; i < 12; ++i) rab_push(&ring, in.data(), kFramesPerVideoFrame);
  for (auto _ : state) {
    rab_push(&ring, in.data(), kFramesPerVideoFrame);
    rab_pull(&ring, out.data(), kDeviceFramesPerVideoFrame);
    benchmark::DoNotOptimize(out.data());
  }
  if (ring.underruns != 0) state.SkipWithError("the ring ran dry");
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFramesPerVideoFrame / 44100.0, benchmark::Counter::kIsRate);
  rab_free(&ring);
}
BENCHMARK(BM_RingPushPullOneVideoFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
