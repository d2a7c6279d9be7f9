// Runtime-loaded code: the dispatcher's fallback for guest code the generated
// tables do not serve (interpreter, native overlay code), and the lockstep
// checker that compares generated code with the interpreter.
#pragma once

#include <cstdint>

// Lowest physical address treated as overlay region (0x98000 until start-up
// sets it to the end of the game text).
extern uint32_t g_overlay_region_floor;

// ---- Lockstep checker

// 0 off, 1 record, 2 replay.
extern int32_t g_ls_mode;
// Record-suppress depth; the bus records nothing while it is above 0.
extern int32_t g_ls_suppress_record;
// Record mode: appends a read record and returns value. Replay mode: returns
// the recorded value (0 on a divergence).
uint32_t ls_read_hook(uint32_t address, uint32_t size, uint32_t value);
// Record mode: appends a write record. Replay mode: compares with the next
// record. Never stores.
void ls_write_hook(uint32_t address, uint32_t size, uint32_t value);

// Non-zero while the checker replays; cycle advance and instruction-cache
// timing then do nothing.
extern int32_t g_ls_replay_active;
// Precise-slice mode of the interpreter; idle skip is off while it is set.
extern int32_t g_precise_mode;

// ---- Interpreter and native-tier state around exceptions and thread switches

// Execution phase: 1 interpreter, 2 native overlay code, 3 generated code,
// 4 GPU command processing.
extern int32_t g_exec_phase;
// 1 while the interpreter loop runs; cleared for exception handlers and by
// thread switches.
extern int32_t g_dirty_interp_active;
// The interpreter's resume address at a safe point for interrupt delivery, 0
// when none.
extern uint32_t g_dirty_safe_resume_pc;
// Nonzero while the interpreter pumps interrupts from one of its sites.
extern uint32_t g_cosim_dirty_pump_site;
// Nesting depth of native overlay call units.
extern int32_t g_call_unit_depth;
// When a lockstep recording is open, marks that an exception was entered.
void ls_note_exception_entry();

// ---- Dispatcher fallback

struct CPUState;

// Runs code for a target the BIOS table does not serve (compiled game code
// whose text is unchanged, native overlay code, the interpreter); nonzero
// when it ran something, continuation in `pc`. `expect` is the return address
// of the nested call, 0 for none.
int dirty_ram_dispatch(CPUState* ctx, uint32_t target, uint32_t expect);
// Resume address of the latest asynchronous return from exception, 0 when none.
extern uint32_t g_async_rfe_resume_pc;
// Set by the function trace on a dispatch into the first 64 bytes of memory;
// the instruction logs stop growing.
extern int32_t g_insn_log_frozen;

// ---- Precise-slice counters, printed at the end of a run
extern uint64_t g_slice_fired;
extern uint64_t g_slice_irq_taken;
extern uint64_t g_dirty_ram_insns_run;
extern uint32_t g_slice_exit_pc;
extern uint32_t g_slice_exit_reason;
extern uint32_t g_slice_exit_iter;
extern uint32_t g_slice_exit_dispatchable;
extern uint32_t g_slice_exit_dirty;
extern uint32_t g_slice_exit_in_text;
extern uint32_t g_slice_exit_want;
