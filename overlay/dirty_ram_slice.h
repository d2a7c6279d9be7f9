// Precise block slicing: generated game code checks interrupts only at its
// branches, so a block in which an interrupt becomes due is run here instead,
// one interpreted instruction at a time, and the interrupt is taken at the
// instruction where it is due. The same leader hook calls the lockstep
// checker's block-leader hook when its switch is on.
#pragma once

#include <cstdint>

struct CPUState;

// psx_slice_block is declared with the generated-code contract (core/psx_abi.h).

// An interrupt was deliverable when the last slice began; the last block
// sliced (address and first word) and the state at its interrupt check.
extern uint32_t g_slice_entry_deliverable;
extern uint32_t g_slice_last_block;
extern uint32_t g_slice_last_first_pc;
extern uint32_t g_slice_last_first_insn;
extern uint32_t g_slice_last_istat;
extern uint32_t g_slice_last_imask;
extern uint32_t g_slice_last_sr;
extern uint32_t g_slice_last_committed;

// Ways a slice ends (g_slice_exit_reason).
inline constexpr uint32_t kSliceExitNone = 0;
inline constexpr uint32_t kSliceExitDispatchable = 1;
inline constexpr uint32_t kSliceExitUnsupported = 2;
inline constexpr uint32_t kSliceExitBail = 3;
inline constexpr uint32_t kSliceExitCap = 4;

// Tests: counters back to 0, the switches read again at the next leader.
void dirty_ram_slice_reset();
