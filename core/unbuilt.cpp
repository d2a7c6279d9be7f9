// Placeholders for core units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.

// Kernel-body table of the generated BIOS: until the recompiler's output is
// linked there are no rows, so no kernel function is ever vouched for. Weak,
// so the generated table replaces it without an edit here.
#include "core/psx_abi.h"

__attribute__((weak)) extern const KernelBody psx_bios_kernel_bodies[1] = {};
__attribute__((weak)) extern const uint32_t psx_bios_kernel_body_count = 0;

// Save-state slots: not built, so no request is ever pending.
#include "core/savestate.h"

void savestate_poll(CPUState*, uint32_t) {}

// Boot capture: snapshots are not built, nothing is captured.
#include "core/boot_state.h"

void boot_state_trigger_capture(CPUState*) {}


// Dispatch tables of the generated code: until the recompiler's output is
// linked there are no rows, so every target misses the tables. Weak, so the
// generated tables replace them without an edit here.
__attribute__((weak)) extern const BiosDispatchEntry dispatch_table[1] = {};
__attribute__((weak)) extern const uint32_t dispatch_table_count = 0;
__attribute__((weak)) extern const GameDispatchEntry k_psx_game_dispatch[1] = {};
__attribute__((weak)) extern const uint32_t k_psx_game_dispatch_count = 0;
__attribute__((weak)) extern const GameCodeRange k_psx_game_code_ranges[1] = {};
__attribute__((weak)) extern const uint32_t k_psx_game_code_range_count = 0;

// Save-state slots are not built: configuring them keeps nothing.
void savestate_configure(const char*, uint32_t, uint32_t) {}
