// The renderer interface: one table of operations per backend, the active
// table, and the gr_ forwarders through which the GPU core and every other
// caller reach it. The GPU core never rasterises and no backend reads GPU
// registers: every setting arrives as an argument.
//
// Value conventions shared by every slot:
// - coordinates are VRAM pixels at scale 1 with the draw offset already added;
// - colour15 is RGB555 (red bits 0-4, green 5-9, blue 10-14, bit 15 mask);
// - colour24 is 0xBBGGRR in the low 24 bits;
// - texpage is the nine-bit texture-page value (x base / 64 in bits 0-3,
//   y base / 256 in bit 4, blend mode in bits 5-6, texel depth in bits 7-8);
// - clut_x is a multiple of 16 (0..1008), clut_y 0..511.
#pragma once

#include <cstdint>

// 0 software, 1 OpenGL, 2 Vulkan (no table: falls back to software).
using RendererKind = int;
inline constexpr RendererKind kRendererSoftware = 0;
inline constexpr RendererKind kRendererOpenGl = 1;
inline constexpr RendererKind kRendererVulkan = 2;

// The slots in their fixed order. A backend leaves the wide slots (from
// wide_configure on) null when it has no wide surfaces.
struct RenderBackend {
  const char* name;
  // 1-5: binding, scale and filter.
  void (*init)(uint16_t* vram);
  void (*set_scale)(int scale);
  int (*scale)();
  void (*set_texture_filter)(int on);
  int (*texture_filter)();
  // 6-9: state for the following primitives.
  void (*set_semi_transparency)(int enabled, int mode);
  void (*set_mask_bits)(int set, int check);
  void (*set_texture_window)(uint32_t value);
  void (*set_color_modulation)(int r, int g, int b, int raw);
  // 10-11: VRAM fill and copy.
  void (*fill_rect)(int x, int y, int w, int h, uint16_t color);
  void (*copy_rect)(int sx, int sy, int dx, int dy, int w, int h);
  // 12-20: drawing.
  void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
  void (*draw_gouraud_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                uint16_t c2);
  void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                 int u2, int v2, int clut_x, int clut_y, int texpage);
  void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                        uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                        int clut_y, int texpage, int raw);
  void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t color);
  void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
  void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u_start, int v_start, int u_end, int v_end,
                                    int clut_x, int clut_y, int texpage);
  void (*draw_line)(int x0, int y0, int x1, int y1, uint16_t color);
  void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
  // 21-22: the picture as 0xFFRRGGBB, pitch in bytes; the pixels written.
  int (*render_display)(uint32_t* out, int pitch, int x, int y, int w, int h);
  int (*render_display_hires)(uint32_t* out, int pitch, int x, int y, int w, int h);
  // 23-26: VRAM pixels and rectangles, wrapping at the edges.
  void (*vram_write)(int x, int y, uint16_t pixel);
  uint16_t (*vram_read)(int x, int y);
  void (*vram_transfer_in)(int x, int y, int w, int h, const uint16_t* pixels);
  void (*vram_transfer_out)(int x, int y, int w, int h, uint16_t* out);
  // 27-29: drawing area (inclusive) and offset.
  void (*set_draw_area)(int left, int top, int right, int bottom);
  void (*get_draw_area)(int* left, int* top, int* right, int* bottom);
  void (*set_draw_offset)(int x, int y);
  // 30-36: native-wide surfaces.
  void (*wide_configure)(int width, int margin);
  void (*wide_set_target)(int base_x);
  void (*wide_disable_target)();
  void (*wide_clear)(int base_x, int y, int h, uint16_t color);
  void (*wide_clear_margins)(int base_x, int y, int h, uint16_t color, int sides);
  int (*render_wide_display)(uint32_t* out, int pitch, int x, int y, int h);
  int (*wide_dump_full)(uint32_t* out, int capacity, int* out_width, int* out_height, int base_x);
  // 37: one 16 x 16 background tile into the current wide surface only, at
  // VRAM (x, y), cut to the 240 display rows from top_y; colour24 modulates
  // unless raw. Leaves modulation and semi-transparency as the tile set them.
  void (*wide_emit_tile)(int top_y, int x, int y, int u, int v, int clut_x, int clut_y, int texpage,
                         uint32_t color, int semi_enabled, int semi_mode, int raw);
};
static_assert(sizeof(RenderBackend) == 38 * sizeof(void*), "a name and 37 slots");

// ---- Choice of backend

// Makes the table of `kind` active; an unavailable kind falls back to software
// with a line on stdout. Never fails.
void gr_set_backend(RendererKind kind);
// The kind in force.
RendererKind gr_backend();
// Tests: makes `table` active as `kind` (null: the software table, kind 0).
void gr_install_backend(const RenderBackend* table, RendererKind kind);
// 1 when the active table can present a wide picture.
int gr_wide_supported();

// ---- Forwarders to the active table (same arguments and results as the slots)

void gr_init(uint16_t* vram);
// Internal resolution factor; the backend clamps it to 1..4.
void gr_set_scale(int scale);
// The factor in force (1 when the larger surface could not be set up).
int gr_scale();
// 0 nearest, nonzero bilinear.
void gr_set_texture_filter(int on);
int gr_texture_filter();
void gr_set_semi_transparency(int enabled, int mode);
void gr_set_mask_bits(int set, int check);
// The 20-bit E2 value.
void gr_set_texture_window(uint32_t value);
// Modulation bytes 0..255 for textured primitives without vertex colours;
// raw nonzero draws texels unmodulated.
void gr_set_color_modulation(int r, int g, int b, int raw);
void gr_fill_rect(int x, int y, int w, int h, uint16_t color);
void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int texpage);
// Vertex colours are colour24 and modulate the texels unless raw is nonzero.
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                      int clut_y, int texpage, int raw);
void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
// The texel span (u_start, v_start)..(u_end, v_end) stretched over w x h;
// an end below its start mirrors (and may lie below 0: texels wrap at 256).
// A rectangle under E1's flip bits arrives here as its mirrored span.
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u_start, int v_start, int u_end, int v_end,
                                  int clut_x, int clut_y, int texpage);
void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int gr_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
// At the internal scale: (w x scale) x (h x scale) pixels.
int gr_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
void gr_vram_write(int x, int y, uint16_t pixel);
uint16_t gr_vram_read(int x, int y);
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* out);
void gr_set_draw_area(int left, int top, int right, int bottom);
void gr_get_draw_area(int* left, int* top, int* right, int* bottom);
void gr_set_draw_offset(int x, int y);

// ---- Wide forwarders: nothing (or 0) when the active table lacks the slot

void gr_wide_configure(int width, int margin);
void gr_wide_set_target(int base_x);
void gr_wide_disable_target();
void gr_wide_clear(int base_x, int y, int h, uint16_t color);
// sides: bit 0 the left margin, bit 1 the right.
void gr_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides);
int gr_render_wide_display(uint32_t* out, int pitch, int x, int y, int h);
int gr_wide_dump_full(uint32_t* out, int capacity, int* out_width, int* out_height, int base_x);
void gr_wide_emit_tile(int top_y, int x, int y, int u, int v, int clut_x, int clut_y, int texpage, uint32_t color,
                       int semi_enabled, int semi_mode, int raw);
