// The geometry coprocessor (COP2): its register file, its 22 commands, the
// widescreen adjustment of projected X, and the diagnostic rings the debug
// server reads.
//
// The 64 registers live only in CPUState::gte_data and CPUState::gte_ctrl as
// plain words. Every transfer and every command unpacks them into a GTEState,
// works on that, and rewrites all 64 words in one normal form (16-bit
// registers zero- or sign-extended, ORGB and LZCR computed, RES1 zero).
// Generated code may store a register word directly between such rewrites;
// unpacking reads only each register's own bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cpu_state.h"

namespace Vantrel::GTE {

// The unpacked register file, built zeroed for each operation and never kept.
struct GTEState {
  int16_t VX0, VY0, VZ0;
  int16_t VX1, VY1, VZ1;
  int16_t VX2, VY2, VZ2;
  uint32_t SXY0, SXY1, SXY2, SXYP;  // SX in bits 0-15, SY in 16-31
  uint16_t SZ0, SZ1, SZ2, SZ3;
  uint32_t RGBC;                    // R 0-7, G 8-15, B 16-23, CODE 24-31
  uint32_t RGB0, RGB1, RGB2;
  int16_t RT11, RT12, RT13, RT21, RT22, RT23, RT31, RT32, RT33;
  int32_t TRX, TRY, TRZ;
  int16_t L11, L12, L13, L21, L22, L23, L31, L32, L33;
  int32_t RBK, GBK, BBK;
  int16_t LR1, LR2, LR3, LG1, LG2, LG3, LB1, LB2, LB3;
  int32_t RFC, GFC, BFC;
  int32_t OFX, OFY;                 // 16.16 fixed point
  uint16_t H;
  int16_t DQA;
  int32_t DQB;
  int16_t ZSF3, ZSF4;
  int16_t IR0, IR1, IR2, IR3;
  int32_t MAC0, MAC1, MAC2, MAC3;
  uint16_t OTZ;
  uint32_t LZCS, LZCR;
  uint32_t FLAG;                    // bit 31 = summary of the error bits
};

// ---- Register file --------------------------------------------------------

// Builds the state from the stored words (FLAG taken unchanged).
void gte_unpack(const CPUState* ctx, GTEState* state);
// Rewrites all 64 stored words in normal form.
void gte_pack(const GTEState* state, CPUState* ctx);

// Data register n (0-255): the write and read columns of the register table.
// Numbers without an entry do nothing / read 0.
void gte_mtc2(GTEState* state, uint32_t n, uint32_t value);
uint32_t gte_mfc2(const GTEState* state, uint32_t n);
// Control register n (0-255).
void gte_ctc2(GTEState* state, uint32_t n, uint32_t value);
uint32_t gte_cfc2(const GTEState* state, uint32_t n);

// ---- Commands (each takes the 25-bit command word) ------------------------

void gte_rtps(GTEState* state, uint32_t command);
void gte_rtpt(GTEState* state, uint32_t command);
void gte_nclip(GTEState* state, uint32_t command);
void gte_avsz3(GTEState* state, uint32_t command);
void gte_avsz4(GTEState* state, uint32_t command);
void gte_ncs(GTEState* state, uint32_t command);
void gte_nct(GTEState* state, uint32_t command);
void gte_nccs(GTEState* state, uint32_t command);
void gte_ncct(GTEState* state, uint32_t command);
void gte_ncds(GTEState* state, uint32_t command);
void gte_ncdt(GTEState* state, uint32_t command);
void gte_cdp(GTEState* state, uint32_t command);
void gte_cc(GTEState* state, uint32_t command);
void gte_dpcs(GTEState* state, uint32_t command);
void gte_dpct(GTEState* state, uint32_t command);
void gte_dpcl(GTEState* state, uint32_t command);
void gte_intpl(GTEState* state, uint32_t command);
void gte_mvmva(GTEState* state, uint32_t command);
void gte_op(GTEState* state, uint32_t command);
void gte_sqr(GTEState* state, uint32_t command);
void gte_gpf(GTEState* state, uint32_t command);
void gte_gpl(GTEState* state, uint32_t command);

// Per-vertex steps; `vector` is 0, 1 or 2.
void gte_rtps_internal(GTEState* state, int vector, bool last);
void gte_ncs_internal(GTEState* state, int vector, uint32_t command);
void gte_nccs_internal(GTEState* state, int vector, uint32_t command);
void gte_ncds_internal(GTEState* state, int vector, uint32_t command);

// Lighting stages: light matrix times vector, light colour matrix plus
// background, depth cue of IR1-IR3 towards the far colour, and the product
// with RGBC pushed into the colour FIFO.
void light_transform(GTEState* state, int vector, uint32_t command);
void light_color(GTEState* state, uint32_t command);
void depth_cue_from_ir(GTEState* state, uint32_t command);
void color_output(GTEState* state, uint32_t command);

}  // namespace Vantrel::GTE

// ---- Register transfers (MFC2/CFC2/MTC2/CTC2 and LWC2/SWC2) ----------------
// Declared for generated code in core/psx_abi.h as well. The register number
// is taken modulo 256; 32-255 read 0 and change no register.

uint32_t gte_read_data(CPUState* ctx, uint32_t n);
uint32_t gte_read_ctrl(CPUState* ctx, uint32_t n);
// Returns the FLAG word, unchanged by the write.
uint32_t gte_write_data(CPUState* ctx, uint32_t n, uint32_t value);
void gte_write_ctrl(CPUState* ctx, uint32_t n, uint32_t value);

// ---- Commands -------------------------------------------------------------

// Runs one command (the low 25 bits of the COP2 instruction word) and charges
// its latency. An undefined function code ends the process with status 1.
void gte_execute(CPUState* ctx, uint32_t command);
// Commands started since the process began (or the last gte_reset).
uint64_t gte_get_exec_count();
// Tests: clears the command count and the caller address. The division
// table is a constant of the process and stays built.
void gte_reset();

// ---- Widescreen projection ------------------------------------------------

// Display aspect num:den; narrows projected X by 4*den : 3*num. Either not
// positive (or a ratio too large to hold) means no narrowing.
void gte_set_display_aspect(int32_t num, int32_t den);
// Call sites (physical addresses of the calling instruction) whose projections
// are never narrowed; at most 32 are kept.
void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t n);
// Widening of far geometry by 3*num : 4*den on displays wider than 4:3.
void gte_ws_set_dome_expand(int32_t on, int32_t num, int32_t den);
void gte_ws_set_far_threshold(int32_t v);
int32_t gte_ws_get_far_threshold();
// Projected-depth statistics since the last read; each pointer may be null.
// Reading resets them.
void gte_ws_get_sz_stats(int32_t* min, int32_t* max, int32_t* n, int32_t* far);
int32_t gte_ws_set_suppress(int32_t on);
// Probe of the call sites that project far geometry (SZ3 >= thr).
void gte_dome_probe(int32_t on, int32_t thr);
// Copies the used probe entries; returns how many (null arrays are skipped).
int32_t gte_dome_probe_dump(uint32_t* sites, uint32_t* hits, int32_t* maxes, int32_t count);
// Tests: every widescreen setting, statistic and probe entry to its start value.
void gte_ws_reset();

// ---- Diagnostics ----------------------------------------------------------

uint64_t gte_rtp_ring_total();
uint64_t gte_latch_total();
uint64_t gte_intpl_ring_total();
// JSON objects separated by ",", no brackets, zero-terminated; each returns
// the number of records written and never writes past `size` bytes.
// `frame` < 0 selects every frame.
int gte_rtp_ring_dump_json(char* buf, size_t size, int count, int newest_first, int64_t frame);
int gte_latch_dump_json(char* buf, size_t size, int count);
int gte_intpl_ring_dump_json(char* buf, size_t size, int count, int newest_first, int64_t frame,
                             int skip);
int gte_fstat_dump_json(char* buf, size_t size, int count);
// Tests: frees the rings and clears the frame statistics and sequence counts.
void gte_diag_reset();
