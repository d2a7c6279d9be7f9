// The active renderer table and its forwarders. The forwarders of slots 1-29
// assume the slot is filled (every table fills them); the wide forwarders test
// theirs, since a backend may have no wide surfaces.
#include "gpu/gpu_render.h"

#include <cstdio>

#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vk_renderer.h"

namespace {

// Routes each gr_ call through one function table, held in s_render together with the renderer
// kind it belongs to. gr_set_backend picks the table by kind and gr_install_backend takes one
// directly; both replace pointer and kind together, so gr_backend agrees with the table in use.
// The forwarders fetch the table through b() on each call and pass arguments and results on
// unchanged. They keep no drawing state, so whatever was set before a switch stays with the
// earlier backend.
struct RenderState {
  const RenderBackend* active;
  RendererKind effective;
};

// Starts on the software table, so the forwarders have a valid target even before a backend is
// chosen.
RenderState s_render = {&SW_BACKEND, kRendererSoftware};

// Dereferences without a test; both functions that assign s_render replace a null table with the
// software one.
const RenderBackend& b() { return *s_render.active; }

}  // namespace

// Switches the table only: init and the current settings are not sent to the new backend here. A
// kind other than OpenGL or Vulkan selects software without a message.
void gr_set_backend(RendererKind kind) {
  if (kind == kRendererOpenGl) {
    // A null table means the backend is unavailable; control then drops to the software assignment
    // at the end.
    if (const RenderBackend* table = gl_backend_get()) {
      s_render = {table, kRendererOpenGl};
      std::printf("vantrel: renderer = opengl (%s)\n", table->name);
      return;
    }
    std::printf("vantrel: renderer = opengl requested but unavailable — falling back to software\n");
  } else if (kind == kRendererVulkan) {
    if (const RenderBackend* table = vk_backend_get()) {
      s_render = {table, kRendererVulkan};
      std::printf("vantrel: renderer = vulkan (%s)\n", table->name);
      return;
    }
    std::printf("vantrel: renderer = vulkan requested but unavailable — falling back to software\n");
  }
  s_render = {&SW_BACKEND, kRendererSoftware};
}

// May differ from the kind last requested: after a failed Vulkan request this returns 0.
RendererKind gr_backend() { return s_render.effective; }

// Keeps the pointer without copying the table, so it must outlive its use. With a null table the
// given kind is ignored.
void gr_install_backend(const RenderBackend* table, RendererKind kind) {
  s_render = table ? RenderState{table, kind} : RenderState{&SW_BACKEND, kRendererSoftware};
}

// Judged by the presenting slot alone; the other wide slots are tested one by one in their
// forwarders.
int gr_wide_supported() { return b().render_wide_display ? 1 : 0; }

void gr_init(uint16_t* vram) { b().init(vram); }
void gr_set_scale(int scale) { b().set_scale(scale); }
int gr_scale() { return b().scale(); }
void gr_set_texture_filter(int on) { b().set_texture_filter(on); }
int gr_texture_filter() { return b().texture_filter(); }
void gr_set_semi_transparency(int enabled, int mode) { b().set_semi_transparency(enabled, mode); }
void gr_set_mask_bits(int set, int check) { b().set_mask_bits(set, check); }
void gr_set_texture_window(uint32_t value) { b().set_texture_window(value); }
// The blue parameter is named b_ because b would hide the function b() called in the body.
void gr_set_color_modulation(int r, int g, int b_, int raw) { b().set_color_modulation(r, g, b_, raw); }
void gr_fill_rect(int x, int y, int w, int h, uint16_t color) { b().fill_rect(x, y, w, h, color); }
void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h) { b().copy_rect(sx, sy, dx, dy, w, h); }

void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  b().draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
}

void gr_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  b().draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int texpage) {
  b().draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
}

void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                      int clut_y, int texpage, int raw) {
  b().draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                    texpage, raw);
}

void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t color) { b().draw_flat_rect(x, y, w, h, color); }

void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage) {
  b().draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
}

void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u_start, int v_start, int u_end, int v_end,
                                  int clut_x, int clut_y, int texpage) {
  b().draw_textured_rect_scaled(x, y, w, h, u_start, v_start, u_end, v_end, clut_x, clut_y, texpage);
}

void gr_draw_line(int x0, int y0, int x1, int y1, uint16_t color) { b().draw_line(x0, y0, x1, y1, color); }

void gr_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  b().draw_shaded_line(x0, y0, c0, x1, y1, c1);
}

int gr_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  return b().render_display(out, pitch, x, y, w, h);
}

int gr_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  return b().render_display_hires(out, pitch, x, y, w, h);
}

void gr_vram_write(int x, int y, uint16_t pixel) { b().vram_write(x, y, pixel); }
// Called for each uploaded pixel while mask checking is on, up to twice per GP0 word, so its cost
// matters there.
uint16_t gr_vram_read(int x, int y) { return b().vram_read(x, y); }

// Expects w x h pixels row after row without padding. The GP0 port passes a buffer that its next
// upload overwrites, so the pointer must not be relied on after that.
void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels) {
  b().vram_transfer_in(x, y, w, h, pixels);
}

void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* out) { b().vram_transfer_out(x, y, w, h, out); }

// E3 and E4 each trigger this call, so between the two a backend holds one new corner and one old
// one.
void gr_set_draw_area(int left, int top, int right, int bottom) { b().set_draw_area(left, top, right, bottom); }

void gr_get_draw_area(int* left, int* top, int* right, int* bottom) { b().get_draw_area(left, top, right, bottom); }

// Line coordinates from the GP0 port already include this offset; a backend that added it again
// would shift them twice.
void gr_set_draw_offset(int x, int y) { b().set_draw_offset(x, y); }

// Without the slot the request is dropped silently, so the GP0 port can call this on any backend.
void gr_wide_configure(int width, int margin) {
  if (b().wide_configure) b().wide_configure(width, margin);
}

void gr_wide_set_target(int base_x) {
  if (b().wide_set_target) b().wide_set_target(base_x);
}

void gr_wide_disable_target() {
  if (b().wide_disable_target) b().wide_disable_target();
}

void gr_wide_clear(int base_x, int y, int h, uint16_t color) {
  if (b().wide_clear) b().wide_clear(base_x, y, h, color);
}

void gr_wide_clear_margins(int base_x, int y, int h, uint16_t color, int sides) {
  if (b().wide_clear_margins) b().wide_clear_margins(base_x, y, h, color, sides);
}

// Without the slot the result is 0 and out is left untouched.
int gr_render_wide_display(uint32_t* out, int pitch, int x, int y, int h) {
  return b().render_wide_display ? b().render_wide_display(out, pitch, x, y, h) : 0;
}

// When the slot is missing, out_width and out_height are not written either, so check the result
// before reading them.
int gr_wide_dump_full(uint32_t* out, int capacity, int* out_width, int* out_height, int base_x) {
  return b().wide_dump_full ? b().wide_dump_full(out, capacity, out_width, out_height, base_x) : 0;
}

// With no slot nothing is called, so modulation and semi-transparency also stay as they were
// instead of taking the tile's values.
void gr_wide_emit_tile(int top_y, int x, int y, int u, int v, int clut_x, int clut_y, int texpage, uint32_t color,
                       int semi_enabled, int semi_mode, int raw) {
  if (b().wide_emit_tile) {
    b().wide_emit_tile(top_y, x, y, u, v, clut_x, clut_y, texpage, color, semi_enabled, semi_mode, raw);
  }
}
