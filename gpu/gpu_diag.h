// The GPU's diagnostics: the GP0 packet ring, the VRAM transfer histories,
// the shaded-quad capture, the primitive census and the counters. The debug
// server is their reader; the records are kept whether or not anybody reads.
#pragma once

#include <cstdint>
#include <string>

// ---- GP0 packet ring (one entry per executed packet, 104 bytes)
struct Gp0RingEntry {
  uint32_t frame, seq, src, pc, func, ra;
  uint8_t opcode, words;
  uint16_t zero;
  uint32_t w[12];
  uint32_t callers[6];  // opcode 80: return addresses found on the guest stack
  uint32_t csp;         // opcode 80: the guest stack pointer scanned
};
static_assert(sizeof(Gp0RingEntry) == 104);

uint64_t gpu_gp0_ring_total();
int gpu_gp0_ring_capacity();
int gpu_gp0_ring_max_words();
// Entries of `frame`, oldest first, at most `max`; the count copied.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* items, int max);
// Frames of the oldest and newest entry held (0 and 0 when empty).
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last);

// ---- Transfer histories (the first 128 uploads and 32 reads)
int gpu_get_a0_count();
int gpu_get_a0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0,
                       uint32_t* word1, uint32_t* count);
int gpu_get_a0_extra(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stack[10]);
int gpu_get_a0_src(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
int gpu_get_c0_count();
int gpu_get_c0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func, uint32_t* sp,
                       uint32_t* s1, uint32_t* word0, uint32_t* word1, uint32_t* count);

// ---- Shaded-quad capture (offset and shifts applied)
struct ShadedQuadCapture {
  int32_t x[4], y[4];
  uint32_t colour[4];
};
static_assert(sizeof(ShadedQuadCapture) == 48);
inline constexpr int kShadedQuadCaptures = 32;
void gpu_arm_shaded_quad_capture();
// Disarms and hands out the buffer; the number captured (0..32).
int gpu_get_shaded_quad_capture(const ShadedQuadCapture** out);

// ---- Counters and drawing state
uint32_t gpu_get_opcode_count(int command);
uint64_t gpu_get_gp0_count();
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy);
struct GpuDrawArea {
  int left, top, right, bottom, offset_x, offset_y;
};
void gpu_get_draw_area(GpuDrawArea* out);

// ---- Primitive census
int gpu_ws_census_set(int on);
uint64_t gpu_ws_census_seq();
// Writes the rows of frames first..last as CSV to `name`, a plain file name
// in the runtime's folder. Rows written; 0 without a census; -1 when the
// name is refused or the file cannot be written.
int gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* name);
// The same rows as CSV text with its header line in `text`; -1 (text
// untouched) without a census.
int gpu_ws_census_csv(uint32_t first_frame, uint32_t last_frame, std::string* text);

// ---- Video memory and co-simulation image
uint16_t* gpu_get_vram_ptr();
int gpu_get_vram_bytes();
inline constexpr int kGpuCosimSnapshotBytes = 268;
int gpu_cosim_snapshot_bytes();
void gpu_cosim_snapshot_write(uint8_t* out);
// The state as " name value" text.
void gpu_cosim_dump(char* buffer, unsigned size);

// Test support: drops every record and re-enables the census.
void gpu_diag_reset_for_tests();
