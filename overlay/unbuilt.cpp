// Placeholders for overlay units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include "overlay/overlay_sljit.h"

void overlay_sljit_init_helpers(CPUState*) {}
int overlay_sljit_available() { return 0; }
uint32_t overlay_sljit_compile_fragment(uint32_t, const uint8_t*, uint32_t, uint32_t, CodeFragmentResult*) {
  return 0;
}
void overlay_sljit_scan_cache() {}

// The compile worker: not built, nothing is ever queued.
#include "overlay/overlay_compile_worker.h"

void overlay_compile_worker_start() {}
void overlay_compile_worker_stop() {}

// Asynchronous return from exception: not built, no resume address is ever
// published.
uint32_t g_async_rfe_resume_pc = 0;

