// The SPU's optional high-quality float mix: cubic interpolation of each
// voice from the SPU's per-voice tap, heard only while the verifier finds its
// loudness envelope agrees with the canonical mix.
#pragma once

#include <cstdint>

// Summary for diagnostics.
struct SpuShadowInfo {
  int32_t enabled;  // the decision after a reset; 1 once a call was processed
  int32_t in_use;
  uint64_t reversions;
  float last_correlation;
  float last_ratio;
  float gain;
  char message[160];  // the last reversion
};
static_assert(sizeof(SpuShadowInfo) == 192);

// The configured switch ([audio] "spu_hq"); the decision is made again.
void spu_shadow_set_enabled(int on);
// Whether the mix runs (decided once: "PSX_AUDIO_SHADOW" when set, else the
// configured switch); the SPU fills its per-voice tap only then.
int spu_shadow_enabled();
// Called by spu_init; returns the decision.
int spu_shadow_reset();
// May replace the canonical frames the SPU has just rendered.
void spu_shadow_process(int16_t* frames, int n);
void spu_shadow_get_info(SpuShadowInfo* out);
