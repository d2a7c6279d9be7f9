// Native compile tier for runtime-loaded code: leaf guest functions in RAM
// recorded as operation records and lowered to host code.
#pragma once

#include <cstdint>

struct CPUState;
struct CodeFragmentResult;

struct SljitCompileResult {
  void (*function)(CPUState*);
  uint32_t region_start;  // physical entry
  uint32_t region_length;
  uint32_t instruction_count;
  uint8_t* serialized;  // released with overlay_sljit_free_serialized
  uint32_t body_length;
};

// 1 unless "PSX_NO_SLJIT" is set, non-empty and does not begin with '0'.
int overlay_sljit_available();
// Records, body and lowering checked once on a tiny function; 1 passed.
int overlay_sljit_selftest();
// Stores the tier's service entry points (memory, COP2, call) and the three
// widened screen tests into the CPU record.
void overlay_sljit_init_helpers(CPUState* cpu);
// Compiles the function at `entry` from a window of guest bytes starting at
// `window_start`; 1 compiled, 0 refused (the result is then all zero).
int overlay_sljit_try_compile(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t window_start,
                              SljitCompileResult* out);
// As overlay_sljit_try_compile with at most `max_slots` cache slots (0-5).
int overlay_sljit_try_compile_slots(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t window_start,
                                    SljitCompileResult* out, int max_slots);
// Host code again from a serialized body; null when it is damaged.
void (*overlay_sljit_deserialize(const uint8_t* body, uint32_t length))(CPUState*);
void overlay_sljit_free_serialized(uint8_t* body);
void overlay_sljit_free_code(void (*function)(CPUState*));
// Null outputs are skipped; the self-test is -1 before it has run.
void overlay_sljit_get_status(int* available, int* selftest, uint64_t* compiles, uint64_t* declines,
                              uint64_t* bytes);
// Counters and the cached switches back to their start (tests).
void overlay_sljit_reset();

// Host routines reached from compiled code through CPUState.
int psx_sljit_call(CPUState* cpu, uint32_t target, uint32_t return_address, int check);
void psx_sljit_cop2(CPUState* cpu, uint32_t word);
void psx_sljit_memx(CPUState* cpu, uint32_t word);
// The code provider's fragment compiler: compiles one function from a window
// of guest code; the body length.
uint32_t overlay_sljit_compile_fragment(uint32_t entry, const uint8_t* bytes, uint32_t length, uint32_t base,
                                        CodeFragmentResult* result);
// Reloads the shard folder of compiled functions.
void overlay_sljit_scan_cache();
