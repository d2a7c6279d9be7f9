// Interrupt check points of native overlay code (host-table slots 1 and 2)
// and the pump after each native call.
#pragma once

#include <cstdint>

struct CPUState;

// 1 while a check point that finds no enabled line pending changes nothing
// (no thinning switch on): native code may then skip the call.
extern int32_t g_overlay_checks_plain;

void overlay_ci_wrapper(CPUState* ctx);
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc);
// After each native call: one check when the pump switch is on.
void overlay_post_dispatch_irq_pump(CPUState* ctx);

// Thinning: on with rate limit 0 suppresses every check, N keeps every N-th.
// Returns the stored flag.
int overlay_loader_set_irq_suppress(int on, uint32_t ratelimit);
void overlay_loader_get_irq_suppress(int* on, uint32_t* ratelimit, uint64_t* suppressed);

// Set-up: the "PSX_OVERLAY_IRQ_*" switches, each keeping its loader message.
void overlay_irq_read_switches();
// Tests: switches and counts back to their defaults.
void overlay_irq_reset();
