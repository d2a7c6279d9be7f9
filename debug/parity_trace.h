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
// Appends a record when armed.
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                         ParityWordReader reader, CPUState* reader_ctx);

// Settings of the trace: TCB filter, trigger PC, two TCB word offsets and up to
// six watched guest words.
void parity_trace_config(uint32_t tcb_filter, uint32_t trigger_pc, uint32_t tcb_word0, uint32_t tcb_word1,
                         const uint32_t* watch, int watch_count);
void parity_trace_arm(int on);
