// The hand-off from interpreted code into its callees: a call made by
// interpreted code runs the callee natively (generated game code, native
// overlay code, or a nested dispatch), nested on the host stack, and the
// interpreter resumes at the link once the call kept its contract.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;

// Runs the generated game function at target natively: 1 when it ran (or the
// host-stack guard raised the bail, `pc` = target), 0 when target has no
// usable generated function.
int interp_enter_compiled(CPUState* ctx, uint32_t target);
// After a native callee: 0 when interpretation may resume at link (stack
// pointer back to sp0, ra at link); 1 when control goes elsewhere (`pc` set,
// the bail raised for a broken contract).
int psx_call_contract(CPUState* ctx, uint32_t link, uint32_t sp0);
// A nested dispatch of target until it returns to link: 0 to continue
// interpreting at *next (= link), 1 to transfer to `pc`.
int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t link, uint32_t* next);

// One past the highest address of the host stack this code runs on: the
// current fiber's own stack, else the thread's (0 when unknown).
uintptr_t dirty_ram_host_stack_high();

// Tests: the switches are read again at the next hand-off.
void dirty_ram_handoff_reset();
