// The R3000A interpreter of the runtime-loaded-code tier: one guest
// instruction at a time, straight on CPUState, with the timing model that
// generated code uses (the same core calls in the same order), so a stretch
// of guest code costs the same cycles interpreted or compiled.
#pragma once

#include <cstdint>

struct CPUState;

// ---- Unsupported-instruction latch (cleared by the dispatch loop at entry)

extern int32_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;
// Unsupported instructions met.
extern uint64_t g_dirty_ram_aborts;

// ---- Executed-instruction table (copied by the overlay capture)

struct ExecPcRow {
  uint32_t pc;  // physical address, 0 = empty
  uint32_t pad0;
  uint64_t executions;
  uint64_t pad1[2];  // rows are 32 bytes apart
};
static_assert(sizeof(ExecPcRow) == 32);
inline constexpr uint32_t kExecPcRows = 262144;
extern ExecPcRow g_dirty_ram_exec_pc_table[kExecPcRows];

// ---- Execution

// Executes the instruction at `pc` (a RAM address). Sets *next = pc + 4
// first. 0: continue at *next (a completed call may have changed it). 1:
// control was transferred and `pc` holds the new address (an untaken branch
// gives pc + 8), or an unsupported instruction was latched (`pc` unchanged;
// the caller checks the latch).
int exec_one(CPUState* ctx, uint32_t pc, uint32_t* next);
// Runs the delay-slot instruction at `address`; a control transfer there is
// latched as unsupported.
void exec_delay_slot(CPUState* ctx, uint32_t address);
// The little-endian RAM word at a physical address (wrapped into the 2 MiB).
uint32_t fetch_word(uint32_t phys);
// Whether exec_one executes the word (the hand-off asks before it lets a
// callee be interpreted in the same loop).
bool exec_word_supported(uint32_t word);
// Forgets the straight-line memo of the cache probe: the next instruction is
// probed (after code ran on another register copy, as a lockstep replay).
void exec_forget_sequence();
// The fatal stop for the latched unsupported instruction, with its address,
// word and reason.
[[noreturn]] void exec_unsupported_halt();

// The call hand-off for JAL, JALR and the linking branches' callees: link
// already written, delay slot run. Returns what exec_one returns; *next is
// the link when the call completed here.
int interp_call(CPUState* ctx, uint32_t pc, uint32_t target, uint32_t link, uint32_t word, uint32_t* next);

// ---- Widescreen sites (dirty_ram_ws)

// Detected screen-cull site: the function around pc holds both screen tests.
int ws_cull_site(uint32_t pc);
// Whether the BLTZ at pc guards a screen-X test.
int ws_bltz_site(uint32_t pc);
// Backdrop kind of the site at pc (0 none, 1 or 2) and its magnitude.
int ws_backdrop_site(uint32_t pc, int* magnitude);
// The backdrop pattern scan over `count` words from `start` (physical), for
// the site at physical address p.
int psx_ws_backdrop_kind_at(int count, uint32_t start, uint32_t p, int* magnitude);
// The same pattern over the given words (from physical `start`): up to
// `limit` (at most 32) sites, their addresses, kinds and magnitudes.
int psx_ws_backdrop_sites(const uint32_t* words, int count, uint32_t start, int limit, uint32_t* addresses,
                          int* kinds, int* magnitudes);
// Pattern scans made since the last reset (the caches keep one per site and
// code generation).
extern uint64_t g_ws_site_scans;

// Tests: latch, counters and table back to empty; the site caches and their
// scan count.
void dirty_ram_exec_reset();
void dirty_ram_ws_reset();
