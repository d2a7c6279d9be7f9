// The dispatcher: the only way into generated code. It turns a MIPS address
// into the execution of native code, in a loop over the continuation that
// each generated function leaves in `pc`, so guest calls cost no native stack.
// Guest calls made from native code (interpreter, overlay code, BIOS hooks)
// and exception entries nest by native recursion.
#pragma once

#include <cstdint>

struct CPUState;

// ---- State shared with the interrupt controller, run loop and tiers

// Nesting depth of psx_dispatch_impl (0 = no dispatch running). A level left
// by a longjmp does not decrement it; whoever catches the longjmp restores it.
extern int32_t g_psx_dispatch_depth;
// 1 while a guest call is being unwound because it came back to an
// unexpected place.
extern int32_t g_psx_call_bail;
// Call-return mismatches detected, unwinds resolved at the expecting level,
// unwinds absorbed at the outermost level, unwinds pending at exception entry.
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;
extern uint64_t g_psx_bail_flattened;
extern uint64_t g_psx_bail_anomaly;

// The BIOS high-level hook, offered every target first (physical address);
// nonzero: handled natively, the dispatcher continues at the caller's ra.
using PsxBiosHleHook = int (*)(CPUState* ctx, uint32_t phys);
extern PsxBiosHleHook g_psx_bios_hle_hook;

// ---- Entry points

// Runs from `target` until the code leaves nothing to continue (pc 0).
void psx_dispatch(CPUState* ctx, uint32_t target);
// Runs a guest call from native code; returns once control comes back to
// `expect` (nonzero) with the stack pointer the call started with, unwinding
// when the guest broke the call-return protocol.
void psx_dispatch_call(CPUState* ctx, uint32_t target, uint32_t expect);
// The shared body (expect 0 for psx_dispatch). The result means nothing.
int psx_dispatch_impl(CPUState* ctx, uint32_t target, uint32_t expect);

// A target that no table or tier has code for: follows a jump stub at the
// target, drops the call or stops the run. Outcome in `pc`.
void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t key);

// ---- Runaway nesting

// "PSX_RECURSION_LIMIT", read once: 256 when unset or empty, else the number
// it begins with, at least 32.
int32_t psx_dispatch_recursion_limit();
// Stops the run with the recursion report once the dispatch depth exceeds the
// limit. The runtime-loaded tier makes this check each time it is offered a
// target.
void psx_dispatch_recursion_guard();

// ---- Game-table lookups (whole 32-bit KSEG0 addresses)

// 1 when (addr & 0x1FFFFFFF) lies in the game text 0x101000-0x1BFFFF.
int psx_game_address_in_text(uint32_t addr);
// 1 when the game table has a row (function entry or resume point) for addr.
int psx_game_is_function_entry(uint32_t addr);
// 1 when addr has a row whose game text is still the text it was compiled from.
int psx_game_text_native_ok(uint32_t addr);
// 1 when the BIOS table has a row under `key` (a physical ROM address, or the
// RAM address of kernel code), as the dispatcher looks it up.
int psx_bios_table_has_key(uint32_t key);
// Runs the compiled game function of addr's row when its text is unchanged
// and returns 1 (continuation in `pc`); 0 when it cannot.
int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr);
// The same for a caller that has just had 1 from psx_game_text_native_ok(addr)
// with nothing run since: the text is not compared a second time.
int psx_dispatch_game_compiled_checked(CPUState* ctx, uint32_t addr);

// ---- Tests

// Depth, bail flag and counters back to 0, hook cleared, latched switches
// forgotten (the unknown-target handler's included).
void psx_dispatch_reset();
void psx_unknown_dispatch_reset();

// ---- Diagnostics

// Dispatches of the sentinel EPC outside a handler, and those that resumed an
// asynchronous return from exception.
uint64_t psx_unknown_dispatch_sentinel_hits();
uint64_t psx_unknown_dispatch_async_rfe_resumes();
