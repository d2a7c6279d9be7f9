// The demo's sound phase on the real machine: the demo booted headless from
// its disc, the mix rendered each vertical blank as the frame loop would (and
// so recorded on the "spu_out" tap), then the tone's pitch measured and the
// looped sample checked to be still going round its loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "devices/audio_trace.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFramesPerBlank = kRate / 60;

CPUState s_cpu;
// Left channel of the blanks during which the tone voice alone sounded (its
// first blank, the attack, left out).
std::vector<double> s_tone;
int s_tone_blanks = 0;
uint64_t s_rendered = 0;

void render_blank() {
  int16_t out[kFramesPerBlank * 2];
  SpuVoiceState tone;
  spu_get_voice_state(DEMO_TONE_VOICE, &tone);
  SpuGlobalState global;
  spu_get_global_state(&global);
  const bool tone_alone = tone.active != 0 && tone.env_phase != 3 && global.active_mask == 1u << DEMO_TONE_VOICE;
  spu_render(out, kFramesPerBlank);
  s_rendered += kFramesPerBlank;
  if (!tone_alone) return;
  if (s_tone_blanks++ == 0) return;
  for (int i = 0; i < kFramesPerBlank; ++i) s_tone.push_back(out[2 * i]);
}

uint32_t result(int index) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * index, 4);
  return w;
}

// Magnitude of the signal's discrete-time Fourier transform at `hz`.
double magnitude_at(const std::vector<double>& x, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / kRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (const double v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

TEST(DemoSound, ToneHasItsPitchAndTheLoopKeepsGoing) {
  spu_init();
  audio_trace_init();
  gpu_set_vblank_callback(render_blank);
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_ISO));
  ASSERT_EQ(result(DEMO_R_DONE), DEMO_DONE);

  EXPECT_EQ(result(DEMO_R_SOUND_UPLOAD), 1u) << "sound RAM read back by DMA differs from the upload";
  EXPECT_GT(result(DEMO_R_SOUND_ENV), 0x1000u) << "the tone's envelope had not risen";
  EXPECT_NE(result(DEMO_R_SOUND_ENDX) & (1u << DEMO_NOISE_VOICE), 0u) << "the noise burst never ended";
  EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), s_rendered) << "the tap missed rendered frames";

  // The tone: a sine of DEMO_TONE_PERIOD source samples stepped at
  // DEMO_TONE_PITCH / 0x1000 source samples per output frame.
  ASSERT_GE(s_tone_blanks, DEMO_TONE_VBLANKS - 4);
  ASSERT_GE(s_tone.size(), size_t{8192});
  const double expected = static_cast<double>(kRate) / DEMO_TONE_PERIOD * DEMO_TONE_PITCH / 0x1000;
  double best_hz = 0, best = -1;
  for (double hz = 50; hz < 5000; hz += 0.5) {
    const double m = magnitude_at(s_tone, hz);
    if (m > best) {
      best = m;
      best_hz = hz;
    }
  }
  EXPECT_NEAR(best_hz, expected, expected * 0.01) << "dominant frequency of the tone voice";

  // The looped sample: still sounding at the end of the scene, its end block
  // reached (ENDX) and passed round many times, playing inside its loop.
  SpuVoiceState loop;
  spu_get_voice_state(DEMO_LOOP_VOICE, &loop);
  EXPECT_NE(loop.active, 0);
  SpuGlobalState global;
  spu_get_global_state(&global);
  EXPECT_NE(global.endx & (1u << DEMO_LOOP_VOICE), 0u);
  const int32_t loop_start = DEMO_SPU_LOOP_ADDR + DEMO_LOOP_BLOCK * 16;
  EXPECT_EQ(loop.repeat_addr, loop_start) << "the loop-start flag did not set the repeat address";
  EXPECT_GE(loop.current_addr, loop_start);
  EXPECT_LT(loop.current_addr, loop_start + 8 * 16);
  std::vector<SpuEvent> events(4096);
  events.resize(static_cast<size_t>(spu_event_get(events.data(), static_cast<int>(events.size()))));
  int loop_ends = 0;
  for (const SpuEvent& e : events) loop_ends += e.kind == kSpuEventEndLoop && e.voice == DEMO_LOOP_VOICE;
  EXPECT_GT(loop_ends, 100) << "the looped sample did not repeat across the scene's frames";
}

}  // namespace
