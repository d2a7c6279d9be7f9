// State shared by the GPU's files (gpu.cpp: registers, GP1, status, blank and
// display; gpu_gp0.cpp: the GP0 port; gpu_draw.cpp: drawing packets;
// gpu_diag.cpp: rings and histories; gpu_snapshot.cpp: save states).
#pragma once

#include <cstdint>
#include <type_traits>

inline constexpr int kVramWidth = 1024;
inline constexpr int kVramHeight = 512;
inline constexpr uint32_t kVramXMask = 0x3FF;
inline constexpr uint32_t kVramYMask = 0x1FF;
inline constexpr int kGp0BufWords = 16;
inline constexpr int kWsFbBases = 4;
inline constexpr uint32_t kUnknownSource = 0xFFFFFFFF;

// GP0 port states.
enum Gp0State : int32_t {
  kGp0Idle = 0,
  kGp0Collect = 1,
  kGp0PixelStream = 2,
  kGp0MonoPolyline = 3,
  kGp0ShadedPolyline = 4,
};

struct GpuState {
  // Registers (reported through GPUSTAT or the GP1 info commands).
  int32_t texpage_x, texpage_y, semi_transparency, texpage_colors;
  int32_t dither_enabled, draw_to_display, texture_disable;
  uint32_t texture_window_value;
  int32_t set_mask_bit, check_mask_bit, interlace_field, reverse_flag;
  int32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
  int32_t draw_offset_x, draw_offset_y;
  int32_t hres1, hres2, vres, video_mode, display_depth, vertical_interlace;
  int32_t display_disabled, irq1_flag, dma_direction, lcf;
  int32_t display_area_x, display_area_y;
  int32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
  uint32_t gpuread_latch;
  // E1 bits 12 and 13: textured rectangles drawn mirrored in X and in Y.
  // Drawing state that neither GPUSTAT nor the info commands report.
  int32_t texrect_flip_x, texrect_flip_y;

  // GP0 port.
  int32_t gp0_state;
  uint32_t gp0_cmd_buf[kGp0BufWords];
  int32_t gp0_words_collected, gp0_words_needed;
  uint32_t gp0_next_source_addr, gp0_cmd_source_addr;
  uint16_t polyline_color;
  int32_t polyline_prev_x, polyline_prev_y;
  uint16_t polyline_prev_c;
  int32_t polyline_semi_trans, polyline_has_prev;
  uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col, vram_write_row;
  uint32_t vram_write_remaining;
  int32_t vram_read_active;
  uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;

  // internal
  uint32_t gpustat_poll_count;
};
static_assert(std::is_trivially_copyable_v<GpuState>);

extern GpuState s_gpu;
extern uint16_t g_vram[kVramHeight][kVramWidth];

// Display bases recorded by GP1(05) for the native-wide surfaces; GP1(00)
// keeps them.
extern int32_t ws_fb_base[kWsFbBases];
extern int32_t ws_fb_n;

// Packet counters of the port.
struct Gp0Counters {
  uint64_t write_count;
  uint64_t nop, fill, draw, env, copy;
  uint32_t opcode[256];
};
extern Gp0Counters s_gp0_count;

// Draw-offset statistics of this frame and the last one (read by diagnostics).
extern int32_t g_doff_cnt_this, g_doff_min_this, g_doff_max_this;
extern int32_t g_doff_cnt_last, g_doff_min_last, g_doff_max_last;

// ---- gpu.cpp
// Puts every register and the port to their reset values (not VRAM).
void gpu_reset_registers();
bool gpu_is_display_base(int x);
// The display width, `fallback` when the geometry gives 0.
int gpu_display_width_or(int fallback);
int gpu_display_height_or(int fallback);

// ---- gpu_gp0.cpp
void gp0_reset_port();
void gp0_execute_command();
void gp0_commit_cpu_to_vram();
// Vertex fields of a packet word: signed 11-bit X and Y.
inline int gp0_vertex_x(uint32_t w) { return static_cast<int>(static_cast<int32_t>(w << 21) >> 21); }
inline int gp0_vertex_y(uint32_t w) { return static_cast<int>(static_cast<int32_t>(w << 5) >> 21); }
// RGB555 of a 24-bit colour word.
inline uint16_t gp0_rgb555(uint32_t w) {
  return static_cast<uint16_t>(((w >> 3) & 0x1F) | (((w >> 11) & 0x1F) << 5) | (((w >> 19) & 0x1F) << 10));
}
// Packet length of a command byte: 0 for a polyline start, 1 for one-word
// packets, -1 for the unknown F0-FE.
int gp0_packet_words(uint32_t command);

// ---- gpu_draw.cpp
void gp0_draw_packet(uint32_t command);
void gp0_exec_textured_quad();
// Starts the backdrop phase of a new frame; every executed packet passes here.
void gpu_draw_frame_phase(uint32_t command);

// ---- gpu_diag.cpp
void gp0_ring_record(const uint32_t* words, int count);
void gpu_a0_history_open();
void gpu_a0_history_word(uint32_t word);
void gpu_a0_history_close();
void gpu_c0_history_open();
void gpu_c0_history_word(uint32_t word);
void gpu_c0_history_close();
// One census row for the drawing packet in the command buffer.
void gpu_census_record(uint32_t command, int x, int y, int xmin, int xmax, int tagged);
bool gpu_census_on();
