// Placeholders for overlay units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

// Asynchronous return from exception: not built, no resume address is ever
// published.
uint32_t g_async_rfe_resume_pc = 0;
