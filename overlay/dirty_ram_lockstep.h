// The lockstep checker: generated code against the interpreter. While
// generated code runs, its bus accesses are recorded; the interpreter then
// replays the same code from a copy of the registers taken before, answering
// its reads from the recording and comparing its writes (and, for whole
// functions, the final registers). The first divergence is kept.
//
// The mode flag, the bus hooks and the function hooks are declared with the
// dispatcher's fallback (overlay/dirty_ram_interp.h), which the core includes.
#pragma once

#include <cstdint>

struct CPUState;

// Block checker: frames [lo, hi] (hi 0 = off); record-only counts blocks
// without replaying them.
void ls_set_window(int lo, int hi);
void ls_set_record_only(int on);
// Function checker: the same for generated game functions.
void ls_func_set_window(int lo, int hi);
void ls_func_set_record_only(int on);

// The block-leader hook; returns ctx. Generated code reaches it through its
// leader call when "PSX_LOCKSTEP_LEADERS" is 1 (overlay/dirty_ram_slice).
CPUState* ls_at_leader(uint32_t leader, CPUState* ctx);

// The reports as JSON objects; each returns its length.
int ls_get_diverge_json(char* buffer, int size);
int ls_get_func_json(char* buffer, int size);

// Tests: windows, recordings, divergences and counters cleared.
void dirty_ram_lockstep_reset();
