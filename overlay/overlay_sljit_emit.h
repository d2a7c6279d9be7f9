// The per-instruction half of the native compile tier: control sorting, the
// register cache and the emitters, recording into one SljitProgram. Used by
// the compile loop only, under its lock.
#pragma once

#include <cstdint>

#include "overlay/overlay_sljit_ops.h"

// 0 plain, 1 JR ra, 2 conditional branch, 3 J, 4 JAL/JALR, 5 JR rs, 6 an
// unsupported REGIMM. *target receives the branch or J target as a byte
// offset from the entry.
int classify_control(uint32_t word, int32_t offset, uint32_t phys_entry, int32_t* target);

// Starts recording into `program` with `slots` cache slots, cache empty.
void sljit_emit_begin(SljitProgram* program, int slots, bool ws_cull);
// 0 emitted, 1 the word is JR ra, 2 not supported.
int emit_one(uint32_t word, int backdrop_kind, int backdrop_magnitude);
// The branch register = the condition of a conditional branch (0 or 1),
// through the widened screen test when `widened` is set and the branch is
// BLTZ.
void sljit_emit_branch_condition(uint32_t word, bool widened);
// The branch register = guest register r.
void sljit_emit_branch_register(unsigned r);
// Guest register r = a constant (links).
void sljit_emit_set_constant(unsigned r, uint32_t value);
// Every dirty cached register back to CPUState; the cache keeps its values.
void sljit_emit_write_back();
// Forgets every cached register (after write-back).
void sljit_emit_cache_empty();
void sljit_emit_op(const SljitOp& op);
