// Placeholders for overlay units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include "overlay/overlay_sljit.h"

// The compile tier's loader side: no fragment is compiled for the code
// provider and no shard folder is loaded.
uint32_t overlay_sljit_compile_fragment(uint32_t, const uint8_t*, uint32_t, uint32_t, CodeFragmentResult*) {
  return 0;
}
void overlay_sljit_scan_cache() {}

// Asynchronous return from exception: not built, no resume address is ever
// published.
uint32_t g_async_rfe_resume_pc = 0;
