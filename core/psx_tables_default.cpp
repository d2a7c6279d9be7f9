// Empty stand-ins for the tables the recompiler emits beside the generated
// functions, so that a binary without generated code (most unit tests, the
// tools) still links: every target then misses the tables and no kernel
// function is vouched for. They are weak: the generated dispatch units define
// the real tables, which take their place at link time.
#include "core/psx_abi.h"

__attribute__((weak)) extern const BiosDispatchEntry dispatch_table[1] = {};
__attribute__((weak)) extern const uint32_t dispatch_table_count = 0;
__attribute__((weak)) extern const GameDispatchEntry k_psx_game_dispatch[1] = {};
__attribute__((weak)) extern const uint32_t k_psx_game_dispatch_count = 0;
__attribute__((weak)) extern const GameCodeRange k_psx_game_code_ranges[1] = {};
__attribute__((weak)) extern const uint32_t k_psx_game_code_range_count = 0;
__attribute__((weak)) extern const KernelBody psx_bios_kernel_bodies[1] = {};
__attribute__((weak)) extern const uint32_t psx_bios_kernel_body_count = 0;
