/* The demo's second runtime-loaded code: OVERLAY2.BIN, loaded over the first
   overlay at DEMO_OVERLAY_ADDR, with the same entry and leaf places but
   other code in them, as games swap overlays in one area. */
#include "../demo_result.h"
#include "overlay_leaves.h"

typedef unsigned int u32;
typedef u32 (*OverlayLeaf)(u32 a, u32 b);

__attribute__((noipa, section(".text.leaf0"), aligned(DEMO_OVERLAY_LEAF_OFFSET))) u32 overlay2_mulfold(u32 a,
                                                                                                     u32 b) {
  return demo_leaf_mulfold(a, b);
}

__attribute__((noipa, section(".text.leaf1"), aligned(DEMO_OVERLAY_LEAF_OFFSET))) u32 overlay2_bytes(u32 a, u32 b) {
  return demo_leaf_bytes(a, b);
}

/* Folds DEMO_OVERLAY2_ROUNDS rounds through both leaves; no callback and no
   wait. */
__attribute__((section(".text.start"))) u32 overlay2_entry(u32 (*callback)(u32), volatile u32* blanks, u32* spins,
                                                            OverlayLeaf* leaves) {
  (void)callback;
  (void)blanks;
  u32 sum = DEMO_OVERLAY2_SEED;
  for (u32 i = 0; i < DEMO_OVERLAY2_ROUNDS; ++i) sum = overlay2_bytes(overlay2_mulfold(sum, i), i);
  *spins = 0;
  leaves[0] = overlay2_mulfold;
  leaves[1] = overlay2_bytes;
  return sum;
}
