// The emulated GPU: the GP0 command/data port, the GP1 control port, GPUREAD
// and GPUSTAT, video memory and the vertical blank.
#pragma once

#include <cstdint>

// ---- Ports (0x1F801810 GP0 / GPUREAD, 0x1F801814 GP1 / GPUSTAT)

// Next word of an active VRAM-to-CPU transfer, else the latched GP1 info value.
uint32_t gpu_read_gpuread();
uint32_t gpu_read_gpustat();
// Guest address the next GP0 word comes from (port address or RAM address).
void gpu_set_gp0_source(uint32_t address);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);

// ---- Widescreen services used by the GTE projection

// Nonzero while widescreen is configured but this frame is shown as plain 4:3.
int gpu_ws_present_native_43();
// Counts projected vertices for the frame (1 per RTPS, 3 per RTPT).
void psx_ws_note_gte_project(uint32_t count);

// ---- DMA channel 2

// Called when a GPU linked-list transfer starts; empty in this system.
void gpu_ws_begin_linked_list();

// ---- Vertical blank

// The per-blank step: status toggle, statistics, interrupt line 0, then the
// registered host frame loop, synchronously.
void gpu_vblank_tick();

// ---- Start-up
// Clears video memory, initialises the renderer backend on it and resets the
// GPU ports and registers.
void gpu_init();
// The function the vertical-blank step calls (the host frame loop).
using GpuVblankCallback = void (*)();
void gpu_set_vblank_callback(GpuVblankCallback callback);
// Display colour model: 0 raw, 1 crt, 2 composite, 3 trinitron; 4 or more counts as 0.
void gpu_set_screen_kind(int kind);
// Test support: forgets the callback and the latched switches, then gpu_init.
void gpu_reset_for_tests();

// ---- Display

// The displayed picture: its VRAM origin, size and depth.
struct GpuDisplayInfo {
  int display_x, display_y;
  int width, height;
  int depth24;
  int disabled;
};
// Fills `out` (may be null) and returns the height.
int gpu_get_display_info(GpuDisplayInfo* out);
// Displayed pixel (x, y) of the picture `info` describes, read straight from
// VRAM; 15-bit pictures go through the display colour model.
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b);
// The same pixel as 0xFFRRGGBB.
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int x, int y);

// ---- Video memory
// The GPU's own 1024 x 512 array, row-major.
uint16_t* gpu_get_vram();
// The backend's view of pixel (x, y); 0 outside VRAM.
uint16_t gpu_vram_peek(int x, int y);

// ---- Save-state section (280 bytes)
// The registers and the port (276 bytes), then a u32 of the textured-rectangle
// flips (bit 0 X, bit 1 Y). Files written before the flips were kept carry
// the 276 bytes alone; they load with both flips off.
inline constexpr int kGpuSnapshotBytes = 280;
inline constexpr int kGpuSnapshotBytesNoFlips = 276;
int gpu_snapshot_bytes();
void gpu_snapshot_write(uint8_t* out);
// 1 when `length` is one of the two section sizes and the state was
// restored, else 0 with nothing changed.
int gpu_snapshot_read(const uint8_t* in, int length);
// Video memory's own section: 1024 x 512 16-bit pixels, little-endian, row
// by row, through the backend. The reader returns 1 when `length` is the
// section's, else 0 with nothing changed.
uint32_t gpu_vram_snapshot_bytes();
void gpu_vram_snapshot_write(uint8_t* out);
int gpu_vram_snapshot_read(const uint8_t* in, uint32_t length);

// ---- Widescreen configuration (from the game configuration)
void gpu_ws_set_full_2d(int on);
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_struct_stride, uint32_t packet_cap);
void gpu_ws_set_gte_game_mode(int on);
void gpu_ws_set_nw_hud_corners(int on);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_nw_backdrop(int on);
void gpu_ws_set_nw_flat_backdrop(int on);
void gpu_ws_set_nw_phase_backdrop(int on);
void gpu_ws_set_clear_reveal(int on);
void gpu_ws_set_cull_guard_pixels(int pixels);
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias_sites, int bias_count, const uint32_t* slti_sites,
                                    int slti_count);
void gpu_ws_set_auto_hooks(int auto_screen_x, int auto_backdrop);
void gpu_ws_set_cull_imms(const uint32_t* w_imms, int w_count, const uint32_t* h_imms, int h_count);
// Keeps at most 16 sites; returns the count it was given.
int psx_ws_set_backdrop_sites(const uint32_t* sites, int count);

// ---- Widescreen engagement and status (the host frame loop and presentation)
// Engages widescreen for the display aspect num:den; mode 1 stretch, 2 native wide.
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, bool hud_sprt, int mode);
// 1 when native wide is configured and this frame is not shown as 4:3.
int ws_native_wide_active();
// Extra width of a native-wide frame (both margins), else 0.
int ws_nw_extra();
struct GpuWsDebugInfo {
  int32_t configured;
  int32_t active;
  int32_t game_mode;
  int32_t present_43;
  int32_t x_margin;
  int32_t squash_num;
  int32_t squash_den;
  int32_t mode;
  int32_t nw_extra;
  uint64_t frame;
  uint32_t last_tag_frame;
  uint32_t last_3d_frame;
  uint32_t gte_vertices_prev;
  uint32_t last_sustained_3d_frame;
  uint32_t overhang_prev;
  uint32_t last_sustained_overhang_frame;
};
// Fills `out`; nothing for null.
void gpu_ws_get_debug(GpuWsDebugInfo* out);

// ---- Diagnostic counters (read by the debug server)

// Vertical blanks raised by the GPU-status poll workaround.
extern uint64_t g_pollhack_vblank_count;
// Drawing-offset commands of the last frame that set one: their count and
// the smallest and largest Y.
extern int32_t g_doff_cnt_last, g_doff_min_last, g_doff_max_last;
