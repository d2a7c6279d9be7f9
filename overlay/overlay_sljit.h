// Native compile tier for runtime-loaded code.
#pragma once

struct CPUState;

// Stores the tier's service entry points (memory, COP2, call) and the three
// widened screen tests into the CPU record.
void overlay_sljit_init_helpers(CPUState* cpu);
