// The SPU's optional high-quality float mix.
#pragma once

#include <cstdint>

void spu_shadow_set_enabled(int on);
// Whether the mix runs (decided once); the SPU fills its per-voice tap only then.
int spu_shadow_enabled();
// Called by spu_init; returns the decision.
int spu_shadow_reset();
// May replace the canonical frames the SPU has just rendered.
void spu_shadow_process(int16_t* frames, int n);
