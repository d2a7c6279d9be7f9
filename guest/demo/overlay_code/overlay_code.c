/* The demo's runtime-loaded code: OVERLAY.BIN on the demo's disc, a flat
   binary linked for DEMO_OVERLAY_ADDR and never translated ahead of time,
   so the runtime can only interpret it. Its entry sits first in the file. */
#include "../demo_result.h"

typedef unsigned int u32;

/* Folds DEMO_OVERLAY_ROUNDS values, handing every one to the compiled
   callback, then keeps folding until a vertical blank has been counted at
   *blanks (bounded by DEMO_OVERLAY_SPIN_LIMIT), so an interrupt arrives
   while this code runs. Returns the fold; *spins gets the extra rounds. */
__attribute__((section(".text.start"))) u32 overlay_entry(u32 (*callback)(u32), volatile u32* blanks,
                                                           u32* spins) {
  u32 sum = DEMO_OVERLAY_SEED;
  for (u32 i = 0; i < DEMO_OVERLAY_ROUNDS; ++i) sum = DEMO_OVERLAY_STEP(sum, callback(i));
  const u32 start = *blanks;
  u32 n = 0;
  while (*blanks == start && n < DEMO_OVERLAY_SPIN_LIMIT) ++n;
  *spins = n;
  return sum;
}
