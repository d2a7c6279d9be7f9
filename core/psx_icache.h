// Instruction cache model of the timing layer.
#pragma once

#include <cstdint>

struct CPUState;

// Invalidates every cache line.
void psx_icache_reset();
