// Shadow diff: a candidate under trial runs both ways from one machine state.
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"

int32_t g_shadow_mmio_watch = 0;

namespace {

struct ShadowState {
  int32_t in_shadow;
  int32_t cand = -1;
  uint64_t epoch;
};
ShadowState s_shadow;

}  // namespace

int ol_shadow_running() { return s_shadow.in_shadow; }
int ol_shadow_candidate() { return s_shadow.cand; }

int ol_run_shadow_diff(CPUState*, int, uint32_t) {
  ++s_ol.diffgate_interp;
  ++s_ol.disp_interp;
  return 0;
}

void ol_shadow_escape(uint64_t epoch) {
  if (s_shadow.in_shadow == 0 || s_shadow.epoch < epoch) return;
  s_shadow = {};
}

void ol_shadow_reset() { s_shadow = {}; }
