// The shadow mix: the same voices as the canonical mix, read from the SPU's
// tap with Catmull-Rom interpolation in float instead of the nearest sample.
// CD audio is not part of it, so a game leaning on CD audio fails the
// verifier and keeps the canonical mix.
#include "devices/spu_shadow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/audio_shadow.h"
#include "devices/spu.h"

namespace {

// Each processing call rebuilds the tapped frames in float, has the verifier judge them against
// the canonical PCM frame by frame, and overwrites that PCM only if the verifier ends the call in
// use. One static state carries the verifier, its gain and the diagnostics between calls, so the
// reset that initialises them belongs before the first processing call.
constexpr float kSampleScale = 1.0f / 32768.0f;
// Matches the canonical mix's shift by 14: a volume of 0x3FFF is just under 1.0, and a negative
// one inverts the phase.
constexpr float kVolumeScale = 1.0f / 16384.0f;

struct ShadowState {
  int32_t cfg = 0;
  int32_t enabled = -1;  // undecided
  float mix_l[kSpuShadowTapFrames];
  float mix_r[kSpuShadowTapFrames];
  ShadowVerifier verifier;
  SpuShadowInfo info;
};

ShadowState s_shadow;

// The empty check matters because strchr, asked for '\0', would find the list's own terminator.
bool env_says_on(const char* value) { return value[0] != '\0' && std::strchr("1oOtTyY", value[0]) != nullptr; }

// The curve runs from s[1] at x = 0 to s[2] at x = 1; the outer samples only shape the slopes.
// Samples 0, 16384, 16384, 0 at x = 0.5 give 0.5625.
float catmull_rom(const int16_t* s, float x) {
  const float p0 = s[0] * kSampleScale;
  const float p1 = s[1] * kSampleScale;
  const float p2 = s[2] * kSampleScale;
  const float p3 = s[3] * kSampleScale;
  return (((1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3) * x + (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3)) * x +
          (0.5f * p2 - 0.5f * p0)) *
             x +
         p1;
}

void mix(const SpuShadowTapFrame* tap, int m, float gain) {
  for (int f = 0; f < m; ++f) {
    const SpuShadowTapFrame& frame = tap[f];
    float sum_l = 0.0f;
    float sum_r = 0.0f;
    if (frame.enabled != 0) {
      for (const SpuShadowVoiceTap& v : frame.voices) {
        if (v.valid == 0) continue;
        const float y = catmull_rom(v.samples, v.frac) * static_cast<float>(v.level) * kSampleScale;
        sum_l += y * static_cast<float>(v.vol_l) * kVolumeScale;
        sum_r += y * static_cast<float>(v.vol_r) * kVolumeScale;
      }
      sum_l *= static_cast<float>(frame.main_l) * kVolumeScale * gain;
      sum_r *= static_cast<float>(frame.main_r) * kVolumeScale * gain;
    }
    // Written for disabled frames too, so the verifier sees silence rather than an earlier call's
    // mix.
    s_shadow.mix_l[f] = sum_l;
    s_shadow.mix_r[f] = sum_r;
  }
}

int16_t to_pcm(float x) {
  const float v = x * 32768.0f;
  // 1.0 scales to 32768, one more than int16_t holds, while -1.0 fits exactly.
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(std::max(v, -32768.0f));
}

}  // namespace

void spu_shadow_set_enabled(int on) {
  s_shadow.cfg = on != 0 ? 1 : 0;
  s_shadow.enabled = -1;
}

int spu_shadow_enabled() {
  if (s_shadow.enabled < 0) {
    const char* env = std::getenv("PSX_AUDIO_SHADOW");
    // A variable that is set but empty still overrides the configured switch, and means off.
    s_shadow.enabled = env != nullptr ? (env_says_on(env) ? 1 : 0) : s_shadow.cfg;
  }
  return s_shadow.enabled;
}

int spu_shadow_reset() {
  shadow_verifier_init(&s_shadow.verifier);
  s_shadow.info = SpuShadowInfo{};
  s_shadow.info.enabled = spu_shadow_enabled();
  s_shadow.info.gain = 1.0f;
  return s_shadow.info.enabled;
}

void spu_shadow_process(int16_t* frames, int n) {
  if (spu_shadow_enabled() == 0 || frames == nullptr || n <= 0) return;
  // Frames past the tap's count keep their canonical samples.
  const int m = std::min(spu_shadow_tap_count(), n);
  ShadowVerifier& v = s_shadow.verifier;
  mix(spu_shadow_tap_buffer(), m, v.gain);  // the gain before this call's verdicts
  const bool was_in_use = v.in_use != 0;
  for (int f = 0; f < m; ++f) {
    shadow_verifier_judge(&v, frames[2 * f] * kSampleScale, frames[2 * f + 1] * kSampleScale, s_shadow.mix_l[f],
                          s_shadow.mix_r[f]);
  }
  SpuShadowInfo& info = s_shadow.info;
  info.enabled = 1;
  info.in_use = v.in_use;
  info.reversions = v.reversions;
  info.last_correlation = v.last_correlation;
  info.last_ratio = v.last_ratio;
  info.gain = v.gain;
  if (was_in_use && v.in_use == 0 && v.message[0] != '\0') {
    std::memcpy(info.message, v.message, sizeof info.message);
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", v.message);
    v.message[0] = '\0';
  }
  // The state after the last verdict decides for all m frames, including those judged before a
  // switch.
  if (v.in_use == 0) return;
  for (int f = 0; f < m; ++f) {
    frames[2 * f] = to_pcm(s_shadow.mix_l[f]);
    frames[2 * f + 1] = to_pcm(s_shadow.mix_r[f]);
  }
}

void spu_shadow_get_info(SpuShadowInfo* out) {
  if (out != nullptr) *out = s_shadow.info;
}
