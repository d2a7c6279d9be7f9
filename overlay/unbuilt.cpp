// Placeholders for overlay units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include "overlay/overlay_sljit.h"

void overlay_sljit_init_helpers(CPUState*) {}
