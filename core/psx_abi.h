// The contract between generated code and the machine core: every runtime
// call a generated function makes, the globals it touches, and the rows of the
// tables the recompiler emits beside the functions.
//
// Generated units include this header and nothing else of the core. The core
// implements the calls; a test runtime may stand in for them at link time, so
// everything here is a plain extern declaration with no inline body.
//
// Addresses are u32 guest addresses. BIOS code passes run addresses to the
// instruction-cache and interrupt calls and ROM-numbered addresses
// (0xBFC00000 + image offset) to the store, trap and probe calls; game code
// passes its KSEG0 addresses everywhere.
#pragma once

#include <cstdint>

#include "core/cpu_state.h"

// A generated BIOS function or resume stub. Its native result is never read:
// the outcome is the continuation it leaves in `pc`.
using PsxBiosFunc = void (*)(CPUState* ctx);
// A generated game function; it returns the result of its last runtime call,
// which no caller reads either.
using PsxGameFunc = int (*)(CPUState* ctx);

// ---- Dispatch tables (emitted by the recompiler, searched by the dispatcher)

// One row of `dispatch_table`. Key: RAM address for kernel code, physical ROM
// address (0x1FCxxxxx) for ROM-resident and shell code.
struct BiosDispatchEntry {
  uint32_t key;
  PsxBiosFunc function;
};

// One row of `k_psx_game_dispatch`, keyed by KSEG0 address. `resume_token` is
// 0 for a function entry and the key itself for a resume point.
struct GameDispatchEntry {
  uint32_t key;
  uint32_t resume_token;
  uint32_t first_range;  // index into k_psx_game_code_ranges
  uint32_t range_count;  // 0: no usable native code (never emitted)
  PsxGameFunc function;
};

// One game function's MIPS text, checked for changes before its code runs.
struct GameCodeRange {
  uint32_t start;   // KSEG0 address of the function's first instruction
  uint32_t length;  // bytes, a multiple of 4
};

// One dispatchable kernel entry and the RAM body of the function holding it,
// for the check that the kernel copy in RAM still equals the ROM image.
struct KernelBody {
  uint32_t entry;
  uint32_t body_start;
  uint32_t body_end;  // one past the last byte
};

// All tables are sorted by key (ranges by start), strictly ascending.
extern const BiosDispatchEntry dispatch_table[];
extern const uint32_t dispatch_table_count;
extern const GameDispatchEntry k_psx_game_dispatch[];
extern const uint32_t k_psx_game_dispatch_count;
extern const GameCodeRange k_psx_game_code_ranges[];
extern const uint32_t k_psx_game_code_range_count;
// One row per kernel dispatch row (keys below 0x10000), in the same order.
extern const KernelBody psx_bios_kernel_bodies[];
extern const uint32_t psx_bios_kernel_body_count;

// ---- Globals

// Guest address of the store in progress, written before every store's bus
// write (ROM numbering in BIOS code).
extern uint32_t g_debug_last_store_pc;
// Set to 1 by a static constructor in each generated dispatch unit: the linked
// generated code leaves through `pc`.
extern int g_psx_cps_mode;

// ---- Instruction timing

// Instruction-cache probe for the word at `pc` (run address); called at every
// block leader and at every instruction on a 16-byte line start.
void psx_icache_fetch(CPUState* ctx, uint32_t pc);
// The step of one instruction; `mask` has bit r set for every general register
// the encoding names. Returns the committed register & 31 (ignored).
uint32_t psx_cyc_step(CPUState* ctx, uint32_t mask);
// A whole load instruction (its step included): timing, load-delay record for
// `rt`, and the bus read. Half and byte return 16 and 8 significant bits; the
// caller extends them.
uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t address, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_half(CPUState* ctx, uint32_t address, uint32_t rt, uint32_t mask);
uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t address, uint32_t rt, uint32_t mask);

// ---- Multiply and divide timing

// HI and LO become ready `cycles` from now.
void psx_muldiv_set(CPUState* ctx, uint32_t cycles);
// The wait of MFHI and MFLO for the ready time.
void psx_muldiv_stall(CPUState* ctx);
// Latency of a multiply by the operand in rs.
uint32_t psx_mult_latency_s(int32_t x);
uint32_t psx_mult_latency_u(uint32_t x);

// ---- Coprocessor 2 (GTE)

// The wait of MFC2 and CFC2 and their load-like commit into register `rt`.
void psx_gte_read(CPUState* ctx, uint32_t rt);
// The wait before MTC2, CTC2, LWC2 and SWC2.
void psx_gte_stall(CPUState* ctx);
// The memory part of LWC2 (the caller has made the step): wait states and the
// word read.
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t address);
uint32_t gte_read_data(CPUState* ctx, uint32_t n);
uint32_t gte_read_ctrl(CPUState* ctx, uint32_t n);
// Returns the FLAG word, unchanged.
uint32_t gte_write_data(CPUState* ctx, uint32_t n, uint32_t value);
void gte_write_ctrl(CPUState* ctx, uint32_t n, uint32_t value);
// Runs one command: the low 25 bits of the COP2 instruction word.
void gte_execute(CPUState* ctx, uint32_t command);

// ---- Interrupts and escapes

// The check point on every path out of a branch or jump and before every
// leave; `resume_pc` is the run address at which execution continues. May not
// return (an exception escape or a thread switch); the result means nothing.
int psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// The check point at the back-edge of a pure polling loop (loads, ALU and
// branches only) that goes back to `resume_pc`: the plain check, and the
// runtime may apply further identical iterations of the loop at once.
// `counter_reg` is the loop's count-down register (written only by
// ADDIU r, r, -1, otherwise read only by branches against zero), -1 for none.
int psx_check_interrupts_spin(CPUState* ctx, uint32_t resume_pc, int32_t counter_reg);
// The check point on an edge out of such a loop: the plain check, after which
// the runtime observes the loop afresh.
int psx_check_interrupts_spin_exit(CPUState* ctx, uint32_t resume_pc);
// RFE; returns whether an exception handler is running.
int psx_rfe_mark_escape();
// Last act of the BIOS context-restore routines; inside a handler it restarts
// the handler's dispatch at `pc` and does not return, outside it returns 0.
int psx_restore_state_escape();

// ---- System calls and guest traps

// Misaligned load or store (BIOS code only); ends the run.
void psx_unaligned_access(CPUState* ctx, uint32_t address, uint32_t pc);
// Overflowing ADD, ADDI or SUB (BIOS code only); reports the address in `pc`.
void psx_arith_overflow(CPUState* ctx);
// BREAK with its 20-bit code; ends the run. Game code returns its result.
int psx_break(CPUState* ctx, uint32_t code, uint32_t pc);
// SYSCALL, function number in gpr[4]; the second argument is not read.
// Nonzero: the caller must leave through `pc`.
int psx_syscall(CPUState* ctx, uint32_t unused);

// ---- Dispatch and runtime-loaded code

// The BIOS placeholder for a ROM address without a generated body: follows a
// jump stub at `target`, drops the call or stops the run; outcome in `pc`.
void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t key);
// Start of every game block. Nonzero: the block ran elsewhere and `pc` holds
// the continuation; the generated function returns that value at once.
int psx_slice_block(CPUState* ctx, uint32_t leader, uint32_t count, int force);

// ---- Diagnostics

// Entry probe with the function's key; result ignored.
int debug_server_log_call_entry(uint32_t key);
// Fixed kernel probe points (ROM-numbered address).
void debug_server_log_probe(uint32_t address, CPUState* ctx);

// Opt-in for units built against the real core only: the step and the
// interrupt check become inline forms with the same effect.
#ifdef VANTREL_INLINE_STEP
#include "core/psx_abi_inline.h"
#endif
