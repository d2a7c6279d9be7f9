// Machine snapshot file: the boot capture and the sections that save states
// are built from.
#pragma once

struct CPUState;

// Takes the boot capture at game start.
void boot_state_trigger_capture(CPUState* ctx);
