// The OpenGL renderer's native-wide surfaces: up to four framebuffers beside
// the hi-res picture, one per display base, each the display plus a margin on
// both sides and as tall as VRAM. Draws are replayed into the current surface
// shifted by the margin and unclipped at the 4:3 edges; in the fast path the
// 4:3 part is copied from the hi-res picture instead, so only draws reaching
// into a margin (or stretched backdrops) are drawn twice.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_ws.h"

int32_t g_ws_bd_phase_mode = 1;
int32_t g_ws_bd_phase_thresh = 24;
int32_t g_bdg_applied = 0, g_bdg_prims = 0, g_bdg_cur = 0, g_bdg_base = 0, g_bdg_w = 0, g_bdg_off = 0;

namespace {

constexpr int kSlots = 4;
constexpr int kDisplayRows = 240;  // a background tile is cut here, not at the drawing area

struct GlWide {
  int w;         // surface width in native pixels (display + both margins); 0 = none
  int off;       // margin per side
  GLuint cur;    // framebuffer of the current target, 0 = no replay
  int cur_base;  // VRAM column of the current target's 4:3 area
  GLuint fbo[kSlots], tex[kSlots], rb[kSlots];
  int base[kSlots];
  int fast = 1;
  int ablate;
  int suppress;
  int bd_gate;
  int bdg_applied;            // stretched replays since the last present
  uint64_t prims_at_present;  // the marked-primitive count at the last present
  int bdg_total;              // stretched replays since the context began
};
GlWide s_wide = {0, 0, 0, 0, {}, {}, {}, {-1, -1, -1, -1}, 1, 0, 0, 0, 0, 0, 0};

bool ready() { return g_gl.raster_ok != 0; }
int inner() { return s_wide.w - 2 * s_wide.off; }
float ch8(uint32_t c5) { return static_cast<float>(c5 * 8) / 255.0f; }

void free_all() {
  for (int i = 0; i < kSlots; ++i) {
    if (s_wide.fbo[i] != 0) gl.DeleteFramebuffers(1, &s_wide.fbo[i]);
    if (s_wide.tex[i] != 0) glDeleteTextures(1, &s_wide.tex[i]);
    if (s_wide.rb[i] != 0) gl.DeleteRenderbuffers(1, &s_wide.rb[i]);
    s_wide.fbo[i] = s_wide.tex[i] = s_wide.rb[i] = 0;
    s_wide.base[i] = -1;
  }
  s_wide.cur = 0;
}

int slot_of(int base) {
  for (int i = 0; i < kSlots; ++i) {
    if (s_wide.fbo[i] != 0 && s_wide.base[i] == base) return i;
  }
  return -1;
}

// The surface of base, made in the first free slot; 0 when wide is off, all
// slots are taken (none is reused) or the surface cannot be completed.
GLuint fbo_for(int base) {
  if (s_wide.w <= 0) return 0;
  const int have = slot_of(base);
  if (have >= 0) return s_wide.fbo[have];
  for (int i = 0; i < kSlots; ++i) {
    if (s_wide.fbo[i] != 0) continue;
    const int sw = s_wide.w * g_gl.scale, sh = kGlVramH * g_gl.scale;
    glGenTextures(1, &s_wide.tex[i]);
    glBindTexture(GL_TEXTURE_2D, s_wide.tex[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sw, sh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl.GenRenderbuffers(1, &s_wide.rb[i]);
    gl.BindRenderbuffer(GL_RENDERBUFFER, s_wide.rb[i]);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, sw, sh);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    gl.GenFramebuffers(1, &s_wide.fbo[i]);
    gl.BindFramebuffer(GL_FRAMEBUFFER, s_wide.fbo[i]);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_wide.tex[i], 0);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s_wide.rb[i]);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
      gl.DeleteFramebuffers(1, &s_wide.fbo[i]);
      glDeleteTextures(1, &s_wide.tex[i]);
      gl.DeleteRenderbuffers(1, &s_wide.rb[i]);
      s_wide.fbo[i] = s_wide.tex[i] = s_wide.rb[i] = 0;
      return 0;
    }
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, sw, sh);
    glStencilMask(0xFF);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    s_wide.base[i] = base;
    return s_wide.fbo[i];
  }
  return 0;
}

void set_x_uniforms(GLuint prog, float xoff, float xhalf, float xscale, float xcenter) {
  gl.Uniform1f(gl.GetUniformLocation(prog, "u_xoff"), xoff);
  gl.Uniform1f(gl.GetUniformLocation(prog, "u_xhalf"), xhalf);
  gl.Uniform1f(gl.GetUniformLocation(prog, "u_xscale"), xscale);
  gl.Uniform1f(gl.GetUniformLocation(prog, "u_xcenter"), xcenter);
}

// Drawing into base's surface changes its picture even where VRAM stays as
// it was (a margin): rows y .. y + h - 1 are marked at the base's column,
// enough for the wide present, which looks at whole rows.
void mark_rows(int base, int y, int h) { gl_mark_present_dirty(base, y, base, y + h - 1); }

// The colour clear of rows [y0, y1) at the internal scale, columns [x0, x1).
void clear_box(GLuint fbo, int x0, int x1, int y0, int y1, uint16_t color) {
  gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, s_wide.w * g_gl.scale, kGlVramH * g_gl.scale);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0, y0, x1 - x0, y1 - y0);
  glStencilMask(0xFF);
  glClearColor(ch8(color & 31u), ch8((color >> 5) & 31u), ch8((color >> 10) & 31u), (color & 0x8000u) ? 1.0f : 0.0f);
  glClearStencil((color & 0x8000u) ? 1 : 0);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  gl_end_draw();
}

// Reads rows [y0, y0 + n) of the surface of slot i as display pixels (each
// channel back to 5 bits and widened as the native readout does, alpha
// opaque); 0 when the staging cannot be had.
int read_rows(int i, uint32_t* out, int pitch, int y0, int n) {
  const int sw = s_wide.w * g_gl.scale;
  std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[static_cast<size_t>(sw) * n * 4]);
  if (!rgba) return 0;
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_wide.fbo[i]);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, y0, sw, n, GL_RGBA, GL_UNSIGNED_BYTE, rgba.get());
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl_rgba_to_display(rgba.get(), sw, n, out, pitch);
  return n * sw;
}

// Flushes the drawing and brings the surface's 4:3 part in; the slot of base
// or -1.
int prepare_read(int base) {
  if (!ready() || g_gl.ctx == nullptr || s_wide.w < 1) return -1;
  const int i = slot_of(base);
  if (i < 0) return -1;
  gl_flush_pending();
  gl_wide_blit_center(s_wide.fbo[i], base);
  glFinish();
  return i;
}

}  // namespace

// ---- Shared with the drawing and presentation files

int gl_wide_tex_gate(int xmin, int xmax) {
  if (s_wide.cur == 0 || g_ws_bd_stretch_on == 0 || s_wide.w <= 0) return 0;
  if (g_ws_bd_phase_mode) return psx_ws_prim_in_backdrop() != 0;
  const int b = s_wide.cur_base, in = inner();
  return in > 0 && psx_ws_prim_is_tagged() == 0 && xmin >= b - g_ws_bd_phase_thresh &&
         xmax <= b + in + g_ws_bd_phase_thresh;
}

int gl_wide_geo_gate(int xmin, int xmax) {
  if (s_wide.cur == 0 || g_ws_bd_stretch_on == 0 || s_wide.w <= 0) return 0;
  if (gpu_ws_nw_flat_backdrop_enabled()) return 1;
  return gl_wide_tex_gate(xmin, xmax);
}

int gl_wide_replay_begin(GLuint prog, int xmin, int xmax, int gate, int textured) {
  if (s_wide.cur == 0 || s_wide.ablate == 1) return 0;
  if (!textured && s_wide.suppress) return 0;
  const int b = s_wide.cur_base, in = inner();
  const bool inside = in > 0 && xmin >= b && xmax <= b + in - 1;
  if (s_wide.fast && inside && (textured ? gate == 0 : g_ws_bd_stretch_on == 0)) return 0;
  const int s = g_gl.scale;
  if (s_wide.ablate != 3) gl.BindFramebuffer(GL_FRAMEBUFFER, s_wide.cur);
  glViewport(0, 0, s_wide.w * s, kGlVramH * s);
  glEnable(GL_SCISSOR_TEST);
  const int y0 = std::max(g_gl.area_y1, 0);
  const int rows = std::max(std::min(g_gl.area_y2 + 1, kGlVramH) - y0, 0);
  glScissor(0, y0 * s, s_wide.w * s, rows * s);
  mark_rows(b, y0, rows);
  s_wide.bd_gate = gate;
  float factor = 1.0f, centre = 0.0f;
  if (gate && g_ws_bd_stretch_on && s_wide.w > 0 && in > 0) {
    factor = g_ws_bd_stretch_pct > 0 ? static_cast<float>(g_ws_bd_stretch_pct) / 100.0f
                                     : static_cast<float>(s_wide.w) / static_cast<float>(in);
    centre = static_cast<float>(b) + static_cast<float>(in) / 2.0f;
    if (factor != 1.0f) {
      ++s_wide.bdg_applied;
      ++s_wide.bdg_total;
    }
  }
  set_x_uniforms(prog, static_cast<float>(s_wide.off - b), static_cast<float>(s_wide.w) / 2.0f, factor, centre);
  return 1;
}

int gl_wide_replay_draws() { return s_wide.ablate != 2; }

int gl_wide_tile_target() { return s_wide.cur != 0 && s_wide.ablate != 1 && s_wide.ablate != 2; }

void gl_wide_tile_begin(GLuint prog, int top_y) {
  const int s = g_gl.scale;
  gl.BindFramebuffer(GL_FRAMEBUFFER, s_wide.cur);
  glViewport(0, 0, s_wide.w * s, kGlVramH * s);
  glEnable(GL_SCISSOR_TEST);
  const int y0 = std::max(top_y, 0);
  const int rows = std::max(std::min(top_y + kDisplayRows, kGlVramH) - y0, 0);
  glScissor(0, y0 * s, s_wide.w * s, rows * s);
  mark_rows(s_wide.cur_base, y0, rows);
  set_x_uniforms(prog, static_cast<float>(s_wide.off - s_wide.cur_base), static_cast<float>(s_wide.w) / 2.0f, 1.0f,
                 0.0f);
}

void gl_wide_replay_end(GLuint prog) {
  set_x_uniforms(prog, 0.0f, 512.0f, 1.0f, 0.0f);
  if (s_wide.ablate != 3) gl.BindFramebuffer(GL_FRAMEBUFFER, g_gl.hr_fbo);
}

int gl_wide_flat_rect_covers(int x, int w) {
  const int b = s_wide.cur_base, in = inner();
  return s_wide.cur != 0 && in > 0 && x <= b && x + w >= b + in;
}

void gl_wide_set_suppress(int on) { s_wide.suppress = on; }

void gl_wide_flat_rect(int y, int h, uint16_t color, int blend_mode, int mask_check, int mask_set) {
  if (s_wide.cur == 0 || s_wide.ablate == 1) return;
  const int s = g_gl.scale;
  gl.BindFramebuffer(GL_FRAMEBUFFER, g_gl.hr_fbo);
  gl.BindFramebuffer(GL_FRAMEBUFFER, s_wide.cur);
  glViewport(0, 0, s_wide.w * s, kGlVramH * s);
  glDisable(GL_SCISSOR_TEST);
  gl_apply_blend(blend_mode);
  gl_apply_stencil(mask_check, mask_set);
  gl.UseProgram(g_gl.geo_prog);
  set_x_uniforms(g_gl.geo_prog, 0.0f, static_cast<float>(s_wide.w) / 2.0f, 1.0f, 0.0f);
  const float r = ch8(color & 31u), g = ch8((color >> 5) & 31u), b = ch8((color >> 10) & 31u);
  const float a = mask_set ? 1.0f : 0.0f;
  const float x0 = 0.0f, x1 = static_cast<float>(s_wide.w);
  const float y0 = static_cast<float>(y), y1 = static_cast<float>(y + h);
  mark_rows(s_wide.cur_base, y, h);
  const GeoVertex v[6] = {{x0, y0, r, g, b, a}, {x1, y0, r, g, b, a}, {x0, y1, r, g, b, a},
                          {x1, y0, r, g, b, a}, {x0, y1, r, g, b, a}, {x1, y1, r, g, b, a}};
  gl.BindVertexArray(g_gl.geo_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, g_gl.geo_vbo);
  gl.BufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  set_x_uniforms(g_gl.geo_prog, 0.0f, 512.0f, 1.0f, 0.0f);
  gl.BindFramebuffer(GL_FRAMEBUFFER, g_gl.hr_fbo);
  gl_end_draw();
}

void gl_wide_blit_center(GLuint fbo, int base) {
  const int in = inner();
  if (!s_wide.fast || s_wide.w <= 0 || in <= 0) return;
  const int s = g_gl.scale;
  glDisable(GL_SCISSOR_TEST);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.hr_fbo);
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  gl.BlitFramebuffer(base * s, 0, (base + in) * s, kGlVramH * s, s_wide.off * s, 0, (s_wide.off + in) * s,
                     kGlVramH * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

int gl_wide_surface_of(int base, int* width, GLuint* tex, GLuint* fbo) {
  const int i = s_wide.w > 0 ? slot_of(base) : -1;
  if (i < 0) return 0;
  *width = s_wide.w;
  *tex = s_wide.tex[i];
  *fbo = s_wide.fbo[i];
  return 1;
}

void gl_wide_forget(int settings_too) {
  const int fast = s_wide.fast, ablate = s_wide.ablate;
  s_wide = GlWide{0, 0, 0, 0, {}, {}, {}, {-1, -1, -1, -1}, 1, 0, 0, 0, 0, 0, 0};
  if (!settings_too) {
    s_wide.fast = fast;
    s_wide.ablate = ablate;
  }
}

void gl_perf_present_enter() {
  // Every primitive the drawing marks counts in scene_prims; the share since
  // the last present is this present's.
  if (g_gl.scene_prims < s_wide.prims_at_present) s_wide.prims_at_present = 0;
  g_bdg_applied = s_wide.bdg_applied;
  g_bdg_prims = static_cast<int32_t>(g_gl.scene_prims - s_wide.prims_at_present);
  s_wide.bdg_applied = 0;
  s_wide.prims_at_present = g_gl.scene_prims;
  g_bdg_cur = s_wide.cur != 0 ? 1 : 0;
  g_bdg_base = s_wide.cur_base;
  g_bdg_w = s_wide.w;
  g_bdg_off = s_wide.off;
  psx_ws_dbg_gate_frame_snapshot();
}

// ---- The wide slots

void glb_wide_configure(int width, int margin) {
  if (!ready()) return;
  gl_flush_tex_batch();
  if (width <= 0) {
    free_all();
    s_wide.w = s_wide.off = 0;
    return;
  }
  if (width != s_wide.w) free_all();
  s_wide.w = width;
  s_wide.off = margin;
}

void glb_wide_set_target(int base) {
  if (!ready()) {
    s_wide.cur = 0;
    return;
  }
  gl_flush_tex_batch();
  s_wide.cur = fbo_for(base);
  s_wide.cur_base = base;
}

void glb_wide_disable_target() {
  if (ready()) gl_flush_tex_batch();
  s_wide.cur = 0;
}

void glb_wide_clear(int base, int y, int h, uint16_t color) {
  if (!ready() || s_wide.ablate == 1) return;
  gl_flush_tex_batch();
  const GLuint fbo = fbo_for(base);
  if (fbo == 0) return;
  const int s = g_gl.scale;
  const int y0 = std::max(y * s, 0), y1 = std::min((y + h) * s, kGlVramH * s);
  if (y0 >= y1) return;
  clear_box(fbo, 0, s_wide.w * s, y0, y1, color);
  mark_rows(base, y, h);
}

void glb_wide_clear_margins(int base, int y, int h, uint16_t color, int sides) {
  if (!ready() || s_wide.ablate == 1 || s_wide.off <= 0) return;
  gl_flush_tex_batch();
  const GLuint fbo = fbo_for(base);
  if (fbo == 0) return;
  const int s = g_gl.scale, sw = s_wide.w * s, m = s_wide.off * s;
  const int y0 = std::max(y * s, 0), y1 = std::min((y + h) * s, kGlVramH * s);
  if (y0 >= y1 || 2 * m >= sw) return;
  if (sides & 1) clear_box(fbo, 0, m, y0, y1, color);
  if (sides & 2) clear_box(fbo, sw - m, sw, y0, y1, color);
  mark_rows(base, y, h);
}

int glb_render_wide_display(uint32_t* out, int pitch, int base, int y, int h) {
  if (out == nullptr) return 0;
  const int i = prepare_read(base);
  if (i < 0) return 0;
  const int s = g_gl.scale;
  const int y0 = std::max(y * s, 0), n = std::min(h * s, kGlVramH * s - y0);
  if (n <= 0) return 0;
  return read_rows(i, out, pitch, y0, n);
}

int glb_wide_dump_full(uint32_t* out, int capacity, int* out_width, int* out_height, int base) {
  if (out == nullptr) return 0;
  const int i = prepare_read(base);
  if (i < 0) return 0;
  const int w = s_wide.w * g_gl.scale;
  int h = kGlVramH * g_gl.scale;
  if (capacity > 0 && capacity < w * h) h = capacity / w;
  if (h < 1) return 0;
  const int n = read_rows(i, out, w * 4, 0, h);
  if (n == 0) return 0;
  if (out_width != nullptr) *out_width = w;
  if (out_height != nullptr) *out_height = h;
  return n;
}

// ---- Debug settings

void gl_renderer_set_wide_fast(int on) { s_wide.fast = on != 0; }
int gl_renderer_get_wide_fast() { return s_wide.fast; }
void gl_renderer_set_ws_ablate(int mode) { s_wide.ablate = mode >= 0 && mode <= 3 ? mode : 0; }
int gl_renderer_get_ws_ablate() { return s_wide.ablate; }
int gl_renderer_wide_bd_applied() { return s_wide.bdg_total; }
