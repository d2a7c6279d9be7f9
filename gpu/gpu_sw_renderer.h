// The software renderer: draws every primitive on the CPU straight into the
// GPU's video memory and, above scale 1, into a scaled replica of it (the
// high-resolution surface). It is also the CPU-side model of video memory
// for the OpenGL backend, which passes state and transfers through to it.
#pragma once

#include <cstdint>

#include "gpu/gpu_render.h"

// The table of this backend, name "software".
extern const RenderBackend SW_BACKEND;

// ---- Binding, scale and state (slots 1-9, 27-29)

// Binds to `vram` (1024 x 512) and returns the drawing state to its defaults;
// the scale and its surface are kept.
void sw_renderer_init(uint16_t* vram);
// 1..4 (below 1 gives 1, above 4 gives 4); a surface that cannot be
// allocated leaves scale 1. Frees the previous surfaces.
void sw_renderer_set_scale(int scale);
int sw_renderer_scale();
void sw_set_texture_filter(int on);
int sw_texture_filter();
void sw_set_semi_transparency(int enabled, int mode);
void sw_set_mask_bits(int set, int check);
void sw_set_texture_window(uint32_t value);
void sw_set_color_modulation(int r, int g, int b, int raw);
// Clamped to 0..1023 and 0..511, inclusive.
void sw_set_draw_area(int x1, int y1, int x2, int y2);
void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2);
// Nothing: vertices already carry the offset.
void sw_set_draw_offset(int x, int y);

// ---- VRAM fill, copy and transfers (slots 10-11, 23-26), wrapping at the edges

void sw_fill_rect(int x, int y, int w, int h, uint16_t color);
void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void sw_vram_write(int x, int y, uint16_t pixel);
uint16_t sw_vram_read(int x, int y);
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* out);

// ---- Drawing (slots 12-20)

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int texpage);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                      int clut_y, int texpage, int raw);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                  int texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);

// ---- Display readout (slots 21-22) as 0xFFRRGGBB, pitch in bytes

int sw_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
// From the high-resolution surface: (w x scale) x (h x scale) pixels; the
// native readout at scale 1.
int sw_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);

// ---- Native-wide surfaces (slots 30-37)

void sw_wide_configure(int width, int margin);
void sw_wide_set_target(int base_x);
void sw_wide_disable_target();
void sw_wide_clear(int base_x, int y, int h, uint16_t color);
void sw_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides);
int sw_render_wide_display(uint32_t* out, int pitch, int base_x, int y, int h);
int sw_wide_dump_full(uint32_t* out, int capacity, int* out_width, int* out_height, int base_x);
// The surface of base_x, created when needed (null when wide is off, all four
// slots hold other bases, or memory runs out); the target is unchanged.
uint16_t* wide_surf_for(int base_x);
// The surface width in native pixels (0 = wide off).
int sw_wide_width();
// Draws one 16 x 16 background tile (slot 37) into the current wide target at
// VRAM (x, y), cut to the 240-line display window from top_y. Leaves the
// modulation, raw and semi-transparency state as the tile set them.
void sw_wide_emit_tile(int top_y, int x, int y, int u, int v, int clut_x, int clut_y, int texpage, uint32_t color,
                       int semi_enabled, int semi_mode, int raw);
