/* The demo's runtime-loaded code: OVERLAY.BIN on the demo's disc, a flat
   binary linked for DEMO_OVERLAY_ADDR and never translated ahead of time,
   so the runtime interprets it unless a native tier has code for it. Its
   entry sits first in the file, its two leaf functions at the offsets
   DEMO_OVERLAY_LEAF_OFFSET names (the second overlay keeps its own there). */
#include "../demo_result.h"
#include "overlay_leaves.h"

typedef unsigned int u32;
typedef u32 (*OverlayLeaf)(u32 a, u32 b);

__attribute__((noipa, section(".text.leaf0"), aligned(DEMO_OVERLAY_LEAF_OFFSET))) u32 overlay_rotmix(u32 a, u32 b) {
  return demo_leaf_rotmix(a, b);
}

__attribute__((noipa, section(".text.leaf1"), aligned(DEMO_OVERLAY_LEAF_OFFSET))) u32 overlay_stackmix(u32 a,
                                                                                                     u32 b) {
  return demo_leaf_stackmix(a, b);
}

/* Folds DEMO_OVERLAY_ROUNDS values, handing every one to the compiled
   callback, then keeps folding until a vertical blank has been counted at
   *blanks (bounded by DEMO_OVERLAY_SPIN_LIMIT), so an interrupt arrives
   while this code runs. Returns the fold; *spins gets the extra rounds and
   leaves the two leaf functions. */
__attribute__((section(".text.start"))) u32 overlay_entry(u32 (*callback)(u32), volatile u32* blanks, u32* spins,
                                                           OverlayLeaf* leaves) {
  u32 sum = DEMO_OVERLAY_SEED;
  for (u32 i = 0; i < DEMO_OVERLAY_ROUNDS; ++i) sum = DEMO_OVERLAY_STEP(sum, callback(i));
  const u32 start = *blanks;
  u32 n = 0;
  while (*blanks == start && n < DEMO_OVERLAY_SPIN_LIMIT) ++n;
  *spins = n;
  leaves[0] = overlay_rotmix;
  leaves[1] = overlay_stackmix;
  return sum;
}
