// Thread-switch parity trace: follows BIOS thread switches and the last
// writers of up to six watched guest words.
#pragma once

#include <cstdint>

// Notes the writer of a store overlapping a watched word; no emulation effect.
void parity_trace_note_write(uint32_t address, uint32_t width, uint32_t pc);

struct CPUState;
// Reads one guest word for the trace (the context is the CPU record).
using ParityWordReader = uint32_t (*)(CPUState* ctx, uint32_t address);
// 1 while the trace is armed.
int parity_trace_is_armed();
// 1 once a record reached the trigger; only a reset ends it.
int parity_trace_is_frozen();
// Records ever written.
uint64_t parity_trace_total();
// Appends a record when armed (kind: 0 dispatch, 3 yield; the record that
// reaches the trigger becomes kind 6 and freezes the trace).
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                         ParityWordReader reader, CPUState* reader_ctx);

// Settings of the trace: TCB filter, trigger PC, two TCB word offsets and up to
// six watched guest words.
void parity_trace_config(uint32_t tcb_filter, uint32_t trigger_pc, uint32_t tcb_word0, uint32_t tcb_word1,
                         const uint32_t* watch, int watch_count);
void parity_trace_arm(int on);
// Empties the ring and the watch state and unfreezes; settings and arming stay.
void parity_trace_reset();

inline constexpr int kParityWatchMax = 6;
struct ParityRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;
  uint64_t cycle;
  uint32_t cur_tcb;
  uint32_t pc;
  uint32_t ra;
  uint32_t sp;
  uint32_t epc;
  uint32_t state;
  uint32_t target;
  uint32_t w[kParityWatchMax];
  uint32_t wwpc[kParityWatchMax];
  uint64_t wwcy[kParityWatchMax];
  uint32_t wwf[kParityWatchMax];
  uint32_t wwt[kParityWatchMax];
};
inline constexpr uint32_t kParityRingSize = 131072;
// Copies the last min(count, total, ring size) records, oldest first; returns
// how many.
int parity_trace_get(ParityRecord* out, int count);
// "dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"; "?".
const char* parity_kind_str(uint32_t kind);
