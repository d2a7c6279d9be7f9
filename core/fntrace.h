// Function trace and game-start detection: every dispatched target passes
// through here first. The hook feeds the text translation and parity traces,
// notices flattened call-return unwinds, detects the moment the game proper
// starts, freezes the diagnostics logs on a jump into the first 64 bytes, and
// keeps a ring of call records for the targets armed for tracing.
#pragma once

#include <cstdint>

struct CPUState;

// One call record: the presented frame, the target as dispatched, ra, a0-a3,
// s3 and sp at the moment of the dispatch.
struct FntraceRecord {
  uint32_t frame;
  uint32_t target;
  uint32_t ra;
  uint32_t a0;
  uint32_t a1;
  uint32_t a2;
  uint32_t a3;
  uint32_t s3;
  uint32_t sp;
};
static_assert(sizeof(FntraceRecord) == 36, "call records are nine words");

inline constexpr uint32_t kFntraceRingSize = 0x400000;  // records; a power of two
inline constexpr int kFntraceMaxArmed = 32;

// Record n lives in slot n & (kFntraceRingSize - 1); the oldest is overwritten.
extern FntraceRecord g_fntrace_ring[kFntraceRingSize];
// Records written since the last fntrace_clear.
extern uint64_t g_fntrace_seq;

// The per-dispatch hook, called before the dispatcher clears `pc`.
void fntrace_record(CPUState* ctx, uint32_t target);
// The game's entry PC (the second argument is not used); clears the started flag.
void fntrace_set_game_range(uint32_t entry_pc, uint32_t unused);

// 1 once the game's start has been detected, else 0.
int fntrace_is_game_started();

// ---- Armed targets

// 0 empties the list and clears record-all; 0xFFFFFFFF records every target;
// any other address is added unless already armed or 32 are armed.
void fntrace_arm(uint32_t address);
void fntrace_arm_clear();
int fntrace_arm_count();
// The armed address at index, 0 beyond the count.
uint32_t fntrace_arm_get(int index);
// Arms from an environment variable: tokens separated by blanks, tabs, line
// ends, ',' or ';'; "ALL" (any case) records everything, numbers (decimal,
// 0x hex, 0 octal) go through fntrace_arm; tokens without digits are skipped.
void fntrace_arm_from_env(const char* name);
// Restarts the sequence at 0; the ring's contents stay.
void fntrace_clear();

// ---- Reader and stamps handed to the parity trace

// One guest word through the record's read_word entry.
uint32_t parity_rw_cb(CPUState* ctx, uint32_t address);
// Low 32 bits of the presented-frame count.
uint32_t parity_host_frame();
uint64_t parity_host_cycle();

// ---- Stepping interpreter control: inert, nothing in this system steps

void interp_init();
void interp_break_clear_all();
void interp_trace_enable(int on);
int interp_step(CPUState* ctx);
int interp_run(CPUState* ctx, uint32_t max_steps);
int interp_hit_breakpoint();
int interp_break_add(uint32_t address);  // -1: no breakpoints
int interp_break_remove(uint32_t address);
int interp_trace_count();
uint32_t interp_trace_get(int index);

// ---- Tests

// Armed list, started flag, entry, sequence and latched switch back to the
// start (the ring's contents stay).
void fntrace_reset();
