// Native compile tier for runtime-loaded code.
#pragma once

#include <cstdint>

struct CPUState;
struct CodeFragmentResult;

// Stores the tier's service entry points (memory, COP2, call) and the three
// widened screen tests into the CPU record.
void overlay_sljit_init_helpers(CPUState* cpu);
// 1 when the tier can compile on this machine.
int overlay_sljit_available();
// Compiles one function from a window of guest code; the body length.
uint32_t overlay_sljit_compile_fragment(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t base,
                                        CodeFragmentResult* result);
// Reloads the shard folder of compiled functions.
void overlay_sljit_scan_cache();
