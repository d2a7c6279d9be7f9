// Placeholders for device units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

// The SPU's high-quality shadow mix: not built, so it is never on.
#include "devices/spu_shadow.h"

void spu_shadow_set_enabled(int) {}
// No high-quality mix yet: it is never on, so the SPU's output stands.
int spu_shadow_enabled() { return 0; }
int spu_shadow_reset() { return 0; }
void spu_shadow_process(int16_t*, int) {}
