// Runtime-loaded code: the dispatcher's fallback for guest code the generated
// tables do not serve (interpreter, native overlay code), and the lockstep
// checker that compares generated code with the interpreter.
#pragma once

#include <cstdint>

struct CPUState;

// Lowest physical address treated as overlay region (0x98000 until start-up
// sets it to the end of the game text).
extern uint32_t g_overlay_region_floor;

// ---- Lockstep checker

// 0 off, 1 record, 2 replay.
extern int32_t g_ls_mode;
// Record-suppress depth; the bus records nothing while it is above 0.
extern int32_t g_ls_suppress_record;
// Raise and lower the record-suppress depth around work that must not be
// recorded (debug commands); each returns the new depth, never below 0.
int ls_suppress_begin();
int ls_suppress_end();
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
// Around every generated game function run from the dispatcher's fallback or
// the interpreter (ran: whether it ran).
void ls_func_enter(uint32_t address, CPUState* ctx);
void ls_func_exit(uint32_t address, CPUState* ctx, int ran);

// ---- Boundary probe: crossings between interpreted and compiled code

// Kind 4 is a dispatcher entry (sub-kind 1, site = the caller's ra, word 0).
inline constexpr int kXprobeKindDispatch = 4;
void xprobe_event(uint32_t site, int kind, int sub_kind, uint32_t target, uint32_t word, uint32_t sp,
                  uint32_t ra, int force);
// The probe's report as JSON; returns its length.
int dirty_ram_xprobe_json(char* buffer, int size);

// ---- Block log: one record per interpreter entry, a fixed zeroed ring

struct DirtyBlockLogEntry {
  uint64_t seq;
  uint32_t target;  // the dispatched address
  uint32_t ra, a0, a1, a2, a3, t0, t1, t2, sp;
  uint32_t frame;   // low 32 bits of s_frame_count
};
inline constexpr uint32_t kDirtyBlockLogSize = 4194304;
extern DirtyBlockLogEntry g_dirty_ram_block_log[kDirtyBlockLogSize];
// Records ever written; record n sits at index n % kDirtyBlockLogSize.
extern uint64_t g_dirty_ram_block_log_seq;

// ---- Dispatcher fallback

// Runs code for a target the BIOS table does not serve (compiled game code
// whose text is unchanged, native overlay code, the interpreter); nonzero
// when it ran something, continuation in `pc`. `expect` is the return address
// of the nested call, 0 for none.
int dirty_ram_dispatch(CPUState* ctx, uint32_t target, uint32_t expect);
// The interrupt check at an interpreter boundary (site: 1 transfer, 2 return
// address reached, 3 fall-through into clean code, 4 instruction guard, 5
// return from a call, 6 exit). 0 with `pc` = address when execution may go on
// there; 1 when a bail or another continuation was chosen.
int dirty_ram_pump_boundary(CPUState* ctx, uint32_t address, int site);
// Notes an interrupt check made elsewhere (a precise slice) as the latest
// boundary check, so the exit's rationed check counts from it.
void dirty_ram_note_boundary_check();
// 1 while a dirty_ram_dispatch call is active.
int dirty_ram_interp_is_active();
// The current g_exec_phase.
int psx_exec_phase();
// Generated game functions running that were entered from here or from the
// interpreter.
extern int32_t g_mixed_depth;
// Resume address of the latest asynchronous return from exception, 0 when none.
extern uint32_t g_async_rfe_resume_pc;
// Set by the function trace on a dispatch into the first 64 bytes of memory;
// the instruction logs stop growing.
extern int32_t g_insn_log_frozen;

// ---- Dispatch statistics (read by diagnostics)

// Where the last interpreter run left; an entry there continues the chain and
// is not counted as a fresh entry (0 once counted).
extern uint32_t g_dirty_interp_chain_target;
// Interpreter runs ended, runs stopped by the instruction guard, transfers
// that native overlay code took over, runs stopped by an unsupported
// instruction after the first, and entries into the kernel area, the overlay
// region or a written page.
extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint64_t g_dirty_window_dispatches;
// The last stopped run: its target, ra, sp and instructions run, and the
// offending address, word and reason ("instruction guard" for the guard).
extern uint32_t g_dirty_ram_last_unsupported_entry;
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;
extern uint32_t g_dirty_ram_last_unsupported_insns;
extern uint32_t g_dirty_ram_last_unsupported_pc;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern const char* g_dirty_ram_last_unsupported_reason;

// Interpreter entries by physical address (hashed, 0 = empty row).
struct DirtyPcRow {
  uint32_t pc;
  uint64_t hits;     // entries
  uint64_t insns;    // instructions run by runs that began here
  uint64_t entries;  // fresh entries (not continuing a chain)
};
inline constexpr uint32_t kDirtyPcRows = 262144;
extern DirtyPcRow g_dirty_ram_pc_table[kDirtyPcRows];
// Fresh entries into game text that is not a function entry, by the class of
// the address (pristine, modified, runtime, other).
struct StaticTextMissRow {
  uint32_t pc;
  uint64_t pristine, modified, runtime, unknown;
};
inline constexpr uint32_t kStaticTextMissRows = 32768;
extern StaticTextMissRow g_static_text_miss_table[kStaticTextMissRows];
extern uint64_t g_static_text_miss_dropped;

// Interrupt checks made on the way out after a long interpreted stretch, and
// the largest number of instructions seen between two boundary checks.
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
// Boundary checks after which `pc` was 0 and execution resumed at the boundary.
extern uint64_t g_async_rfe_fire_count;
// Dispatches of the exception sentinel EPC: all, those outside a handler, and
// the asynchronous resume address seen at the last one.
extern uint64_t g_sentinel_reach_dirty;
extern uint64_t g_sentinel_reach_traps;
extern uint32_t g_sentinel_reach_async;
// Handled dispatches that left `pc` 0; the first one is latched.
extern uint64_t g_pczero_count;
extern uint32_t g_pczero_latched;
extern uint32_t g_pczero_addr;
extern uint32_t g_pczero_ra;
extern uint32_t g_pczero_in_exc;
extern uint32_t g_pczero_async_rfe;
extern uint32_t g_pczero_dirty_safe;

// Per-frame dispatch counts of one watched address.
struct DispatchSiteStats {
  struct Entry {
    uint32_t frame;
    uint32_t count;
    uint64_t cycle;
  };
  static constexpr uint32_t kHistory = 32;
  Entry history[kHistory];
  uint64_t history_seq;
  uint32_t cur_count;
  uint32_t cur_frame;  // 0xFFFFFFFF: none yet
  uint32_t max_per_frame;
};
// Dispatches of 0x8001A954 and 0x80046264, and interpreter re-entries at
// 0x8001A954.
extern DispatchSiteStats g_site_dd954;
extern DispatchSiteStats g_site_dd264;
extern DispatchSiteStats g_site_interp;
// Counts one dispatch of the record's address in the current frame.
void dispatch_site_count(DispatchSiteStats* s);
// The three records as JSON object members (the caller adds the braces);
// returns the bytes written.
int dirty_ram_re954_json(char* buffer, int size);

// printf output appended to a report at len, which stays at most size - 1
// when the text is cut (the reports stop early rather than overflow).
void dirty_ram_json_put(char* buf, int size, int& len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// Tests: flags, counters, latches and site records back to their start values
// (the overlay floor included).
void dirty_ram_interp_reset();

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
