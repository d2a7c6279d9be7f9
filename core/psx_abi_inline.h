// Generated units built for the real machine core (VANTREL_INLINE_STEP) map
// the two calls they make most, the per-instruction step and the interrupt
// check point, onto their inline forms; the effect is identical to the call.
// Included by core/psx_abi.h after its declarations, only under the define, so
// a test runtime that stands in for the core still receives real calls.
#pragma once

#include "core/interrupts_inline.h"
#include "core/psx_cycles_inline.h"

#define psx_cyc_step(ctx, mask) psx_cyc_step_inline((ctx), (mask))
#define psx_check_interrupts_at(ctx, resume_pc) psx_check_interrupts_at_inline((ctx), (resume_pc))
