// Placeholders for start-up state that is not built yet. Each answers as
// "absent"; the unit that builds it removes its placeholder from this file.
#include "core/psx_abi.h"

// Set to 1 by the generated dispatch units' static constructors; 0 while no
// generated code is linked.
int g_psx_cps_mode = 0;
