// The pump's legacy path ("VANTREL_AUDIO_LEGACY", read once per process, so
// in a program of its own): a device that never drains its queue still sees
// the SPU render every emulated frame, while the queue stays near its bound.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/audio_ring.h"
#include "app/run_settings.h"
#include "core/psx_cycles.h"
#include "devices/audio_trace.h"
#include "devices/spu.h"
#include "tests/support/spu_one_shot.h"

namespace {

constexpr uint64_t kCycles = 564800;  // one emulated frame, with a remainder
constexpr uint32_t kQueueMax = 35280;

TEST(AudioPumpLegacy, StalledQueueKeepsSpuTime) {
  ASSERT_TRUE(audio_legacy_mode());
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  SDL_AudioSpec want{};
  want.freq = 44100;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  // Paused: nothing is taken from the queue.
  sdl_audio_device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  ASSERT_NE(sdl_audio_device, 0u) << SDL_GetError();
  spu_init();
  audio_trace_init();
  sdl_audio_reset();
  psx_cycle_count = 0;
  spu_write(0x1F801DAA, 0xC000);

  sdl_audio_update(0);
  vtest::key_on_one_shot();
  constexpr int kFrames = 40;
  int endx_frame = -1;
  for (int f = 1; f <= kFrames; ++f) {
    psx_cycle_count += kCycles;
    sdl_audio_update(0);
    if (endx_frame < 0 && (spu_read(0x1F801D9C) & 1) != 0) endx_frame = f;
  }
  EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), kCycles * kFrames / 768);
  EXPECT_EQ(endx_frame, static_cast<int>(99 * 28 * 768 / kCycles) + 1);
  // Queued while at or under 200 ms, then the frames go no further.
  const uint32_t queued = SDL_GetQueuedAudioSize(sdl_audio_device);
  EXPECT_GT(queued, kQueueMax);
  EXPECT_LE(queued, kQueueMax + 2048u * 4);
  SDL_CloseAudioDevice(sdl_audio_device);
  sdl_audio_device = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
