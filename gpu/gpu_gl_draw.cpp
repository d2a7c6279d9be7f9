// The OpenGL renderer's drawing: state setters, untextured and textured
// primitives (textured ones gathered in batches), fills and copies, the four
// blend modes and the mask bit (alpha of the hi-res colour, mirrored in
// stencil bit 0 for the mask test). Without a pipeline every operation is
// the software renderer's.
#include <algorithm>

#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_sw_renderer.h"

// Draws primitives into a scaled copy of VRAM and reports the touched area, so the native copy can
// be brought up to date later. Untextured primitives, fills and copies first flush pending work
// and then draw at once. Textured triangles pass a hazard check, are queued in this array and
// reach the card when the batch key changes, the array fills up or another operation needs them
// drawn. The shared state is g_gl, whose tb_ fields hold the key of the queued vertices. Setters
// update it and the software renderer together, and flush first where a later flush would read the
// changed value.
TexVertex g_gl_tb[kGlBatchVerts];

namespace {

// Flush reasons.
enum : int {
  // The values index g_gl.batch_reason, and gl_renderer_batch_diag copies seven counters, so a new
  // reason needs room in both places.
  kReasonAlone = 0,
  kReasonClass = 1,
  kReasonMask = 2,
  kReasonFilter = 3,
  kReasonGate = 4,
  kReasonWindow = 5,
  kReasonFull = 6
};
// Classes 0 to 3 are the blend modes themselves, so these two values have to stay outside that
// range.
constexpr int kClassOpaqueChecked = -1;
constexpr int kClassCombined = 4;
constexpr int kCohFill = 2, kCohCopySrc = 3, kCohCopy = 4, kCohDraw = 5;

bool ready() { return g_gl.raster_ok != 0; }

// Scales by 8 without copying the high bits down, so 31 gives 248/255, about 0.973, and not 1.0.
float ch8(uint32_t c5) { return static_cast<float>(c5 * 8) / 255.0f; }

// With F the new colour and B the one in the target, the modes give B/2 + F/2, B + F, B - F and B
// + F/4. For B = 0.8 and F = 0.4 that is 0.6, 1.2, 0.4 and 0.9 before any clamping. Alpha uses
// GL_ONE, GL_ZERO throughout, because it holds the mask bit and must be replaced, not blended.
void apply_psx_blend(int mode) {
  glEnable(GL_BLEND);
  switch (mode & 3) {
    case 0:
      gl.BlendColor(0.5f, 0.5f, 0.5f, 0.5f);
      gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
      break;
    case 1:
      gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 2:
      // Reverse subtract takes the source from the destination. Alpha keeps GL_FUNC_ADD so that
      // the mask bit is still written as it is.
      gl.BlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
      gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    default:
      gl.BlendColor(0.25f, 0.25f, 0.25f, 0.25f);
      gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
      break;
  }
}

// The mask test: with checking, only pixels whose bit is clear are written
// (and inverted to 1 when the written pixel gets the bit); without it the
// written pixel's bit is stored.
void stencil_for(int check, int sets_bit) {
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  if (check) {
    glStencilFunc(GL_EQUAL, 0, 1);
    // The stencil write mask is 1, so inverting a tested 0 gives 1. Where two triangles of the
    // same draw overlap, the second is then rejected on pixels the first has marked.
    glStencilOp(GL_KEEP, GL_KEEP, sets_bit ? GL_INVERT : GL_KEEP);
  } else {
    glStencilFunc(GL_ALWAYS, sets_bit ? 1 : 0, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  }
}

// Clips the primitive's bounds to the drawing area, then to VRAM for the pack region, which is
// left alone if nothing remains. The coherence record gets the bounds clipped to the drawing area
// alone, so they may be inverted for a primitive wholly outside it. The primitive counter goes up
// in either case, which is why callers that split a rectangle take one off again.
void mark_changed(int x1, int y1, int x2, int y2) {
  ++g_gl.scene_prims;
  const int cx1 = std::max(x1, g_gl.area_x1), cy1 = std::max(y1, g_gl.area_y1);
  const int cx2 = std::min(x2, g_gl.area_x2), cy2 = std::min(y2, g_gl.area_y2);
  const int px1 = std::max(cx1, 0), py1 = std::max(cy1, 0);
  const int px2 = std::min(cx2, kGlVramW - 1), py2 = std::min(cy2, kGlVramH - 1);
  if (px1 <= px2 && py1 <= py2) gl_pack_extend(px1, py1, px2, py2);
  g_gl.gpu_dirty = 1;
  gl_coh_record(kCohDraw, cx1, cy1, cx2, cy2);
}

// Untextured: 2 vertices for a line, 3 for a triangle.
void gpu_geometry(const int* xs, const int* ys, const uint16_t* cs, int n) {
  // Queued textured triangles came earlier in the command order, so they must reach the target
  // before this primitive does.
  gl_flush_pending();
  int x1 = xs[0], x2 = xs[0], y1 = ys[0], y2 = ys[0];
  for (int i = 1; i < n; ++i) {
    x1 = std::min(x1, xs[i]);
    x2 = std::max(x2, xs[i]);
    y1 = std::min(y1, ys[i]);
    y2 = std::max(y2, ys[i]);
  }
  mark_changed(x1, y1, x2, y2);
  GeoVertex v[3];
  // Alpha is the mask bit of the written pixel. stencil_for gets the same mask_set below, which
  // keeps colour and stencil in step.
  const float a = g_gl.mask_set ? 1.0f : 0.0f;
  for (int i = 0; i < n; ++i) {
    v[i] = GeoVertex{static_cast<float>(xs[i]), static_cast<float>(ys[i]), ch8(cs[i] & 31u), ch8((cs[i] >> 5) & 31u),
                     ch8((cs[i] >> 10) & 31u), a};
  }
  gl_hr_begin(g_gl.semi_en ? g_gl.semi_mode : -1);
  stencil_for(g_gl.mask_check, g_gl.mask_set);
  gl.UseProgram(g_gl.geo_prog);
  gl.BindVertexArray(g_gl.geo_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, g_gl.geo_vbo);
  gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sizeof(GeoVertex) * n), v, GL_STREAM_DRAW);
  const auto draw = [n] {
    if (n == 2) {
      // A line is one native pixel thick, which is scale pixels in the enlarged target.
      glLineWidth(static_cast<float>(g_gl.scale));
      glDrawArrays(GL_LINES, 0, 2);
    } else {
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
  };
  draw();
  // The same vertices are drawn a second time for the wide surface. The program, vertex array and
  // buffer bound above must still be in place for that.
  if (gl_wide_replay_begin(g_gl.geo_prog, x1, x2, gl_wide_geo_gate(x1, x2), 0)) {
    if (gl_wide_replay_draws()) draw();
    gl_wide_replay_end(g_gl.geo_prog);
  }
  gl_end_draw();
}

// One triangle on its way to the batch. Rectangles arrive with has_bounds set and their texel
// limits filled in, while for free triangles gpu_textured_triangle derives the limits and may
// shift u and v by one.
struct TexPrim {
  int x[3], y[3];
  int u[3], v[3];
  float col[3][3];
  int raw;
  int mode;  // -1 opaque
  int tpage, clut_x, clut_y;
  bool has_bounds;
  GlTexBounds bu, bv;
};

// Both rectangles include their end coordinates, so sharing a single pixel column or row counts as
// an overlap.
bool overlaps(const GlPackDirty& p, int x1, int y1, int x2, int y2) {
  return p.valid && p.x1 <= x2 && x1 <= p.x2 && p.y1 <= y2 && y1 <= p.y2;
}

// A textured primitive that samples what the card drew since the last pack
// needs that drawing in the native copy first.
void resolve_texture_hazard(int depth, int page_x, int page_y, int clut_x, int clut_y) {
  if (!g_gl.pack.valid) return;
  // The page width is in 16-bit VRAM pixels: 256 texels take 64 pixels at 4 bits, 128 at 8 bits
  // and 256 at 16 bits.
  const int width = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
  bool hit = overlaps(g_gl.pack, page_x, page_y, page_x + width - 1, page_y + 255);
  if (!hit && depth < 2) {
    // A palette is one row of 16 or 256 entries. Depth 2 holds colours directly, so no palette is
    // checked for it.
    hit = overlaps(g_gl.pack, clut_x, clut_y, clut_x + (depth == 0 ? 15 : 255), clut_y);
  }
  if (hit) {
    // Queued triangles were added to the pack region when they were queued, not when they were
    // drawn. They have to be drawn before the pack, or it would copy their area without them and
    // drop it from the region.
    gl_flush_tex_batch();
    gl_pack_flush();
  }
}

int page_depth(int tpage) {
  const int depth = (tpage >> 7) & 3;
  // Depth value 3 is handled as 2, direct colour. For example, tpage 0x115 gives depth 2, page x
  // 320 and page y 256.
  return depth == 3 ? 2 : depth;
}
int page_x(int tpage) { return (tpage & 15) * 64; }
int page_y(int tpage) { return ((tpage >> 4) & 1) * 256; }

// Appends the triangle's three vertices to the pending batch.
void append_triangle(const TexPrim& p) {
  for (int i = 0; i < 3; ++i) {
    TexVertex& v = g_gl_tb[g_gl.tb_n++];
    v = TexVertex{{static_cast<float>(p.x[i]), static_cast<float>(p.y[i])},
                  {static_cast<float>(p.u[i]), static_cast<float>(p.v[i])},
                  {p.col[i][0], p.col[i][1], p.col[i][2], 1.0f},
                  {static_cast<float>(page_x(p.tpage)), static_cast<float>(page_y(p.tpage))},
                  {static_cast<float>(p.clut_x), static_cast<float>(p.clut_y)},
                  static_cast<float>(page_depth(p.tpage)),
                  static_cast<float>(p.raw),
                  {static_cast<float>(p.bu.lo), static_cast<float>(p.bv.lo), static_cast<float>(p.bu.hi),
                   static_cast<float>(p.bv.hi)},
                  static_cast<float>(p.mode + 1)};
  }
}

void gpu_textured_triangle(TexPrim& p) {
  ++g_gl.scene_prims_tex;
  // Rectangles skip this, since their limits and shifts are already worked out in rect_halves.
  if (!p.has_bounds) {
    p.bu = gl_tri_bounds(p.u, p.x, p.y);
    p.bv = gl_tri_bounds(p.v, p.x, p.y);
    for (int i = 0; i < 3; ++i) {
      p.u[i] += p.bu.bump;
      p.v[i] += p.bv.bump;
    }
  }
  if (g_gl.up.n > 0) gl_flush_cpu_upload();
  // This comes before mark_changed. Otherwise the triangle's own rectangle would already be in the
  // pack region, and a triangle drawing onto its own texture page would trigger a pack before its
  // pixels exist.
  resolve_texture_hazard(page_depth(p.tpage), page_x(p.tpage), page_y(p.tpage), p.clut_x, p.clut_y);
  mark_changed(std::min({p.x[0], p.x[1], p.x[2]}), std::min({p.y[0], p.y[1], p.y[2]}),
               std::max({p.x[0], p.x[1], p.x[2]}), std::max({p.y[0], p.y[1], p.y[2]}));

  const int gate = gl_wide_tex_gate(std::min({p.x[0], p.x[1], p.x[2]}), std::max({p.x[0], p.x[1], p.x[2]}));
  const GlBatchKey key{gl_batch_class(p.mode, g_gl.mask_check), g_gl.mask_set, g_gl.tex_filter, gate,
                       {g_gl.tw_mask_x, g_gl.tw_mask_y, g_gl.tw_off_x, g_gl.tw_off_y}};
  // Classes 0 to 3 need separate passes or their own blend equation, so such a triangle is drawn
  // by itself: whatever is queued goes out before it, and it is flushed right after being
  // appended.
  const bool alone = key.cls != kClassCombined && key.cls != kClassOpaqueChecked;
  const GlBatchKey batch{g_gl.tb_semi, g_gl.tb_mask, g_gl.tb_filter, g_gl.tb_gate,
                         {g_gl.tb_twin[0], g_gl.tb_twin[1], g_gl.tb_twin[2], g_gl.tb_twin[3]}};
  // A result of -1 means no flush is needed. For a triangle drawn alone, the reason is counted
  // only if something was waiting.
  const int reason = alone ? (g_gl.tb_n > 0 ? kReasonAlone : -1) : gl_batch_admission(batch, g_gl.tb_n, key);
  if (reason >= 0) {
    ++g_gl.batch_reason[reason];
    gl_flush_tex_batch();
  }
  // The first triangle of a batch sets its key. While the batch is empty the tb_ fields may hold
  // old values, and gl_batch_admission does not compare them then.
  if (g_gl.tb_n == 0) {
    g_gl.tb_semi = key.cls;
    g_gl.tb_mask = key.mask;
    g_gl.tb_filter = key.filter;
    g_gl.tb_gate = key.gate;
    std::copy(key.twin, key.twin + 4, g_gl.tb_twin);
  }
  append_triangle(p);
  if (alone) gl_flush_tex_batch();
}

void flat_modulation(TexPrim& p) {
  for (auto& c : p.col) {
    c[0] = static_cast<float>(g_gl.mod_r) / 255.0f;
    c[1] = static_cast<float>(g_gl.mod_g) / 255.0f;
    c[2] = static_cast<float>(g_gl.mod_b) / 255.0f;
  }
  p.raw = g_gl.mod_raw;
}

int current_mode() { return g_gl.semi_en ? g_gl.semi_mode : -1; }

// The two triangles of a rectangle sampling (u0, v0)..(u1, v1), with the
// current modulation and blend mode.
void rect_halves(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y, int tpage,
                 TexPrim out[2]) {
  TexPrim p{};
  p.has_bounds = true;
  // The limits come from the unshifted coordinates, because gl_rect_bounds itself recognises a
  // mirrored axis and drops the end that is not sampled.
  const GlTexBounds bu = gl_rect_bounds(u0, u1), bv = gl_rect_bounds(v0, v1);
  p.bu = bu;
  p.bv = bv;
  // A mirrored axis is moved up by one to match its limits. With u0 = 16, u1 = 0 and a width of
  // 16, u runs from 17 to 1. At the pixel centres it goes from 16.5 down to 1.5, so the whole
  // parts are 16 to 1, the range gl_rect_bounds returns.
  if (u1 < u0) {
    ++u0;
    ++u1;
  }
  if (v1 < v0) {
    ++v0;
    ++v1;
  }
  flat_modulation(p);
  p.mode = current_mode();
  p.tpage = tpage;
  p.clut_x = clut_x;
  p.clut_y = clut_y;
  // The halves share the diagonal from the top right to the bottom left corner with identical end
  // points. The rasteriser then gives a pixel on that edge to one half, so it is not blended
  // twice.
  const int tx[2][3] = {{x, x + w, x}, {x + w, x, x + w}};
  const int ty[2][3] = {{y, y, y + h}, {y, y + h, y + h}};
  const int tu[2][3] = {{u0, u1, u0}, {u1, u0, u1}};
  const int tv[2][3] = {{v0, v0, v1}, {v0, v1, v1}};
  for (int t = 0; t < 2; ++t) {
    out[t] = p;
    for (int i = 0; i < 3; ++i) {
      out[t].x[i] = tx[t][i];
      out[t].y[i] = ty[t][i];
      out[t].u[i] = tu[t][i];
      out[t].v[i] = tv[t][i];
    }
  }
}

void gpu_textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                       int tpage) {
  TexPrim q[2];
  rect_halves(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, tpage, q);
  for (int t = 0; t < 2; ++t) {
    gpu_textured_triangle(q[t]);
    // The two halves count as one primitive.
    if (t == 0) {
      --g_gl.scene_prims_tex;
      --g_gl.scene_prims;
    }
  }
}

// Pass 0 draws the batch in one go. Passes 1 and 2 split it, and pass 2 is the one that is blended
// or that sets the mask bit.
void draw_batch_pass(int semipass) {
  gl.Uniform1i(g_gl.tex_u_semipass, semipass);
  glDrawArrays(GL_TRIANGLES, 0, g_gl.tb_n);
}

void draw_batch_passes();

// The textured program with the pending batch's key and vertices.
void load_tex_batch() {
  GlState& s = g_gl;
  gl.UseProgram(s.tex_prog);
  gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s.raw_tex);
  gl.Uniform1i(s.tex_u_vram, 0);
  gl.Uniform4i(s.tex_u_twin, s.tb_twin[0], s.tb_twin[1], s.tb_twin[2], s.tb_twin[3]);
  gl.Uniform1i(s.tex_u_maskset, s.tb_mask);
  gl.Uniform1i(s.tex_u_filter, s.tb_filter);
  gl.BindVertexArray(s.tex_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, s.tex_vbo);
  gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sizeof(TexVertex)) * s.tb_n, g_gl_tb, GL_STREAM_DRAW);
  // The checked opaque class is -1 and is passed as 0. The combined class goes through as 4.
  gl.Uniform1i(s.tex_u_semimode, std::max(s.tb_semi, 0));
}

}  // namespace

// ---- Pure helpers

GlTexBounds gl_rect_bounds(int t0, int t1) {
  int lo = std::min(t0, t1), hi = std::max(t0, t1);
  if (t1 > t0 && lo < hi) --hi;
  if (t1 < t0 && lo < hi) ++lo;
  if ((lo >> 8) == (hi >> 8)) return GlTexBounds{lo & 255, hi & 255, 0};
  return GlTexBounds{0, 255, 0};
}

GlTexBounds gl_tri_bounds(const int t[3], const int x[3], const int y[3]) {
  int tmin = std::min({t[0], t[1], t[2]}), tmax = std::max({t[0], t[1], t[2]});
  // gx and gy are the texture coordinate's slopes along x and y, multiplied by the doubled signed
  // area. Their sign therefore has to be corrected by the sign of the area, which depends on the
  // winding.
  const int64_t gx = static_cast<int64_t>(t[0]) * (y[1] - y[2]) + static_cast<int64_t>(t[1]) * (y[2] - y[0]) +
                     static_cast<int64_t>(t[2]) * (y[0] - y[1]);
  const int64_t gy = static_cast<int64_t>(t[0]) * (x[2] - x[1]) + static_cast<int64_t>(t[1]) * (x[0] - x[2]) +
                     static_cast<int64_t>(t[2]) * (x[1] - x[0]);
  const int64_t area = static_cast<int64_t>(x[1] - x[0]) * (y[2] - y[0]) -
                       static_cast<int64_t>(x[2] - x[0]) * (y[1] - y[0]);
  int s = 0;
  if (area != 0) {
    int64_t g = 0;
    // A direction is set if the coordinate changes along exactly one screen axis. A rotated or
    // skewed mapping leaves s at 0 and keeps the full range from tmin to tmax.
    if (gy == 0 && gx != 0) g = gx;
    if (gx == 0 && gy != 0) g = gy;
    s = (g > 0 ? 1 : (g < 0 ? -1 : 0)) * (area > 0 ? 1 : -1);
    // For t = 16, 0, 16 at (0,0), (16,0), (0,16), gx is -256, gy is 0 and the area is 256. So s is
    // -1, the limits become 1..16 and the bump is 1, the same treatment rect_halves gives a
    // mirrored rectangle.
    if (tmin < tmax) {
      if (s > 0) --tmax;
      if (s < 0) ++tmin;
    }
  }
  GlTexBounds b = (tmin >> 8) == (tmax >> 8) ? GlTexBounds{tmin & 255, tmax & 255, 0} : GlTexBounds{0, 255, 0};
  b.bump = s < 0 ? 1 : 0;
  return b;
}

// Opaque and modes 0, 1 and 3 all amount to a source plus the destination times a factor, so one
// blend setup can serve them together as the combined class. Mode 2 subtracts and needs another
// equation. With mask checking on, opaque triangles still batch among themselves, while
// semi-transparent ones get their mode as class and are drawn alone.
int gl_batch_class(int mode, int mask_check) {
  if (mask_check) return mode < 0 ? kClassOpaqueChecked : mode & 3;
  return mode == 2 ? 2 : kClassCombined;
}

// Returns the first reason why the triangle cannot join, or -1 if it can. An empty batch accepts
// any key.
int gl_batch_admission(const GlBatchKey& batch, int batch_vertices, const GlBatchKey& prim) {
  if (batch_vertices > 0) {
    if (prim.cls != batch.cls) return kReasonClass;
    if (prim.mask != batch.mask) return kReasonMask;
    if (prim.filter != batch.filter) return kReasonFilter;
    if (prim.gate != batch.gate) return kReasonGate;
    if (!std::equal(prim.twin, prim.twin + 4, batch.twin)) return kReasonWindow;
  }
  // A batch of exactly kGlBatchVerts - 3 vertices still has room for one triangle, which fills it.
  if (batch_vertices > kGlBatchVerts - 3) return kReasonFull;
  return -1;
}

// ---- Shared with the other files

void gl_hr_begin(int blend_mode) {
  const int s = g_gl.scale;
  gl.BindFramebuffer(GL_FRAMEBUFFER, g_gl.hr_fbo);
  glViewport(0, 0, kGlVramW * s, kGlVramH * s);
  glEnable(GL_SCISSOR_TEST);
  // The drawing area includes its end coordinates, hence the + 1: 0 to 319 at scale 2 gives a
  // width of 640. An inverted area becomes size 0, as glScissor rejects negative sizes and would
  // keep the previous box.
  glScissor(g_gl.area_x1 * s, g_gl.area_y1 * s, std::max(g_gl.area_x2 - g_gl.area_x1 + 1, 0) * s,
            std::max(g_gl.area_y2 - g_gl.area_y1 + 1, 0) * s);
  if (blend_mode < 0) {
    glDisable(GL_BLEND);
  } else {
    apply_psx_blend(blend_mode);
  }
}

// Puts back the state that later code relies on, including the colour mask that some stencil
// passes switch off. The stencil write mask and the bound texture are not reset here.
void gl_end_draw() {
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.UseProgram(0);
  gl.BindVertexArray(0);
}

// Draws the queue into VRAM and then, if the replay applies, a second time into the wide surface.
// The scissor comes from the drawing area as it is now, which is why glb_set_draw_area flushes
// before changing it.
void gl_flush_tex_batch() {
  GlState& s = g_gl;
  if (s.tb_n == 0) return;
  ++s.batch_total;
  gl_hr_begin(-1);
  load_tex_batch();
  draw_batch_passes();
  float xmin = g_gl_tb[0].pos[0], xmax = xmin;
  for (int i = 1; i < s.tb_n; ++i) {
    xmin = std::min(xmin, g_gl_tb[i].pos[0]);
    xmax = std::max(xmax, g_gl_tb[i].pos[0]);
  }
  if (gl_wide_replay_begin(s.tex_prog, static_cast<int>(xmin), static_cast<int>(xmax), s.tb_gate, 1)) {
    if (gl_wide_replay_draws()) {
      // The first run may have ended with blending on, and draw_batch_passes expects it to be off.
      glDisable(GL_BLEND);
      draw_batch_passes();
    }
    gl_wide_replay_end(s.tex_prog);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_end_draw();
  // The count is cleared last, because the upload, the passes and the x range above all read it.
  s.tb_n = 0;
}

namespace {

// The passes of the pending batch on the bound target (blending starts off).
void draw_batch_passes() {
  GlState& s = g_gl;
  const int check = s.mask_check;
  if (s.tb_semi == kClassOpaqueChecked) {
    stencil_for(check, s.tb_mask);
    draw_batch_pass(0);
    if (check) {
      // Pixels drawn from semi-transparent texels carry the mask bit in
      // their colour; give them the stencil bit too.
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      stencil_for(1, 1);
      draw_batch_pass(2);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else if (!s.tb_mask) {
      s.stencil_valid = 0;
    }
  } else if (s.tb_semi == kClassCombined) {
    glEnable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // Dual-source blending: the second alpha output of the shader is the destination factor, so
    // opaque and additive texels can be mixed within one draw.
    gl.BlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    if (s.tb_mask) {
      stencil_for(check, 1);
    } else {
      glDisable(GL_STENCIL_TEST);
    }
    draw_batch_pass(0);
    // One draw has a single stencil reference and cannot follow a mask bit that differs from texel
    // to texel. The stencil is left behind and marked stale, and glb_set_mask_bits rebuilds it
    // from the colour's alpha once checking is turned on.
    if (!s.tb_mask) s.stencil_valid = 0;
  } else {
    // Pass 1 is unblended and stores the current mask setting. Pass 2 is blended and stores the
    // bit as 1, so the two need different stencil references. Blending stays on afterwards.
    stencil_for(check, s.tb_mask);
    draw_batch_pass(1);
    apply_psx_blend(s.tb_semi);
    stencil_for(check, 1);
    draw_batch_pass(2);
  }
}

}  // namespace

void gl_apply_blend(int mode) {
  if (mode < 0) {
    glDisable(GL_BLEND);
  } else {
    apply_psx_blend(mode);
  }
}

void gl_apply_stencil(int check, int sets_bit) { stencil_for(check, sets_bit); }

// Recreates stencil bit 0 from the colour image. The colour is copied to a scratch texture first,
// because sampling a texture that is attached to the bound framebuffer is undefined. The copy
// obeys the scissor, so callers must arrive with the scissor test off, as gl_end_draw leaves it.
void gl_rebuild_stencil(GLuint fbo, int width, int height) {
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.scratch_fbo);
  gl.BlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, width, height);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  // glClear obeys the scissor and the stencil write mask, so both have to be set before it.
  glStencilMask(1);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  // The reference is a constant 1, so the result depends on which fragments the program lets
  // through; all other pixels keep the cleared 0.
  glStencilFunc(GL_ALWAYS, 1, 1);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  gl.UseProgram(g_gl.stencil_prog);
  gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_gl.scratch_tex);
  gl.Uniform1i(g_gl.stencil_u_src, 0);
  gl_draw_fullscreen_triangle(g_gl.empty_vao);
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_end_draw();
}

// ---- State slots: kept here and always mirrored into the software renderer

void glb_set_texture_filter(int on) {
  // No flush is needed: queued triangles keep the filter in their key, and the next triangle with
  // another value starts a new batch. The texture window works the same way.
  g_gl.tex_filter = on != 0;
  sw_set_texture_filter(on);
}

int glb_texture_filter() { return g_gl.tex_filter; }

void glb_set_semi_transparency(int enabled, int mode) {
  g_gl.semi_en = enabled;
  g_gl.semi_mode = mode & 3;
  sw_set_semi_transparency(enabled, mode);
}

void glb_set_mask_bits(int set, int check) {
  // Turning the check on is the moment the stencil has to be right. The flush comes first, since
  // drawing the queue can itself mark the stencil stale, and the rebuild must also see those
  // pixels.
  if (check && !g_gl.mask_check && ready()) {
    gl_flush_pending();
    if (!g_gl.stencil_valid) {
      gl_rebuild_stencil(g_gl.hr_fbo, kGlVramW * g_gl.scale, kGlVramH * g_gl.scale);
    }
    g_gl.stencil_valid = 1;
  }
  g_gl.mask_check = check != 0;
  g_gl.mask_set = set != 0;
  sw_set_mask_bits(set, check);
}

void glb_set_texture_window(uint32_t value) {
  g_gl.tw_mask_x = static_cast<int>(value & 31);
  g_gl.tw_mask_y = static_cast<int>((value >> 5) & 31);
  g_gl.tw_off_x = static_cast<int>((value >> 10) & 31);
  g_gl.tw_off_y = static_cast<int>((value >> 15) & 31);
  sw_set_texture_window(value);
}

void glb_set_color_modulation(int r, int g, int b, int raw) {
  g_gl.mod_r = r;
  g_gl.mod_g = g;
  g_gl.mod_b = b;
  g_gl.mod_raw = raw;
  sw_set_color_modulation(r, g, b, raw);
}

void glb_set_draw_area(int x1, int y1, int x2, int y2) {
  // Queued triangles belong to the old area, but the scissor is read when they are flushed.
  if (ready()) gl_flush_tex_batch();
  sw_set_draw_area(x1, y1, x2, y2);
  // The area is read back from the software renderer, so both renderers work with the values it
  // actually kept.
  sw_get_draw_area(&g_gl.area_x1, &g_gl.area_y1, &g_gl.area_x2, &g_gl.area_y2);
}

void glb_get_draw_area(int* x1, int* y1, int* x2, int* y2) { sw_get_draw_area(x1, y1, x2, y2); }

void glb_set_draw_offset(int x, int y) {
  if (ready()) gl_flush_tex_batch();
  sw_set_draw_offset(x, y);
}

// ---- Fill and copy

void glb_fill_rect(int x, int y, int w, int h, uint16_t color) {
  if (!ready()) {
    sw_fill_rect(x, y, w, h, color);
    return;
  }
  if (w < 1 || h < 1) return;
  gl_flush_pending();
  int parts[4][4];
  // A rectangle that runs over the edge of VRAM continues on the opposite side, so it is cleared
  // in up to four parts.
  const int n = gl_wrap_split(x, y, w, h, parts);
  x &= kGlVramW - 1;
  y &= kGlVramH - 1;
  w = std::min(w, kGlVramW);
  h = std::min(h, kGlVramH);
  const int s = g_gl.scale;
  gl.BindFramebuffer(GL_FRAMEBUFFER, g_gl.hr_fbo);
  glViewport(0, 0, kGlVramW * s, kGlVramH * s);
  glEnable(GL_SCISSOR_TEST);
  // Colour alpha and stencil are cleared together, so the mask bit stays in step. A fill follows
  // neither the mask test nor the drawing area.
  glStencilMask(0xFF);
  glClearColor(ch8(color & 31u), ch8((color >> 5) & 31u), ch8((color >> 10) & 31u), 0.0f);
  glClearStencil(0);
  for (int i = 0; i < n; ++i) {
    const int* r = parts[i];
    glScissor(r[0] * s, r[1] * s, r[2] * s, r[3] * s);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl_pack_extend(r[0], r[1], r[0] + r[2] - 1, r[1] + r[3] - 1);
    gl_mark_present_dirty(r[0], r[1], r[0] + r[2] - 1, r[1] + r[3] - 1);
  }
  gl_end_draw();
  g_gl.gpu_dirty = 1;
  // The record gets the unsplit rectangle, whose end may lie beyond the VRAM edge when the fill
  // wraps.
  gl_coh_record(kCohFill, x, y, x + w - 1, y + h - 1);
}

void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (!ready()) {
    sw_copy_rect(sx, sy, dx, dy, w, h);
    return;
  }
  if (w < 1 || h < 1) return;
  gl_flush_pending();
  sx = std::max(sx, 0);
  sy = std::max(sy, 0);
  dx = std::max(dx, 0);
  dy = std::max(dy, 0);
  // The size is limited by both source and destination, so a copy is cut off at the VRAM edge
  // instead of wrapping like a fill.
  w = std::min({w, kGlVramW - sx, kGlVramW - dx});
  h = std::min({h, kGlVramH - sy, kGlVramH - dy});
  if (w < 1 || h < 1) return;
  const int s = g_gl.scale;
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.hr_fbo);
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.scratch_fbo);
  // The source goes through the scratch image, since the two rectangles may overlap and the target
  // cannot be sampled while it is being drawn to.
  gl.BlitFramebuffer(sx * s, sy * s, (sx + w) * s, (sy + h) * s, sx * s, sy * s, (sx + w) * s, (sy + h) * s,
                     GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.BindFramebuffer(GL_FRAMEBUFFER, g_gl.hr_fbo);
  glViewport(0, 0, kGlVramW * s, kGlVramH * s);
  glEnable(GL_SCISSOR_TEST);
  glScissor(dx * s, dy * s, w * s, h * s);
  glDisable(GL_BLEND);
  gl.UseProgram(g_gl.blit_prog);
  gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, g_gl.scratch_tex);
  gl.Uniform1i(g_gl.blit_u_src, 0);
  gl.Uniform1i(g_gl.blit_u_maskset, g_gl.mask_set);
  gl.Uniform1i(g_gl.blit_u_src_div, 1);
  // The offset leads from a target pixel to its source. At scale 2 with sx = 100 and dx = 40 it is
  // 120, so target column 80 reads column 200.
  gl.Uniform2i(g_gl.blit_u_src_off, s * (sx - dx), s * (sy - dy));
  const float x1 = static_cast<float>(dx), y1 = static_cast<float>(dy);
  const float x2 = static_cast<float>(dx + w), y2 = static_cast<float>(dy + h);
  const float quad[12] = {x1, y1, x2, y1, x1, y2, x2, y1, x1, y2, x2, y2};
  gl.BindVertexArray(g_gl.blit_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, g_gl.blit_vbo);
  gl.BufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
  // The copy is drawn twice because a draw has one stencil reference: the first pass stores the
  // current mask setting, the second stores 1.
  stencil_for(g_gl.mask_check, g_gl.mask_set);
  gl.Uniform1i(g_gl.blit_u_stp_pass, 1);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  stencil_for(g_gl.mask_check, 1);
  gl.Uniform1i(g_gl.blit_u_stp_pass, 2);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_end_draw();
  gl_pack_extend(dx, dy, dx + w - 1, dy + h - 1);
  g_gl.gpu_dirty = 1;
  gl_coh_record(kCohCopySrc, sx, sy, sx + w - 1, sy + h - 1);
  gl_coh_record(kCohCopy, dx, dy, dx + w - 1, dy + h - 1);
}

// ---- Untextured drawing

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color) {
  if (!ready()) {
    sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, color);
    return;
  }
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const uint16_t cs[3] = {color, color, color};
  gpu_geometry(xs, ys, cs, 3);
}

void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                               uint16_t c2) {
  if (!ready()) {
    sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    return;
  }
  const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  const uint16_t cs[3] = {c0, c1, c2};
  gpu_geometry(xs, ys, cs, 3);
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t color) {
  if (!ready()) {
    sw_draw_flat_rect(x, y, w, h, color);
    return;
  }
  if (w < 1 || h < 1) return;
  const uint16_t cs[3] = {color, color, color};
  const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
  const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
  // Covering the whole 4:3 part, it is the background: the wide surface gets
  // it across its full width in one go.
  const bool full = gl_wide_flat_rect_covers(x, w) != 0;
  // Suppression keeps the two triangles from being replayed into the wide surface, which would
  // apply a semi-transparent rectangle twice. It has to be lifted before the full-width rectangle
  // is drawn.
  if (full) gl_wide_set_suppress(1);
  gpu_geometry(xa, ya, cs, 3);
  gpu_geometry(xb, yb, cs, 3);
  --g_gl.scene_prims;  // one rectangle, two triangles
  if (full) {
    gl_wide_set_suppress(0);
    gl_wide_flat_rect(y, h, color, g_gl.semi_en ? g_gl.semi_mode : -1, g_gl.mask_check, g_gl.mask_set);
  }
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color) {
  if (!ready()) {
    sw_draw_line(x0, y0, x1, y1, color);
    return;
  }
  const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
  const uint16_t cs[2] = {color, color};
  gpu_geometry(xs, ys, cs, 2);
}

void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (!ready()) {
    sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
    return;
  }
  const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
  const uint16_t cs[2] = {c0, c1};
  gpu_geometry(xs, ys, cs, 2);
}

// ---- Textured drawing

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                                int v2, int clut_x, int clut_y, int texpage) {
  if (!ready()) {
    sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
    return;
  }
  TexPrim p{{x0, x1, x2}, {y0, y1, y2}, {u0, u1, u2}, {v0, v1, v2}, {}, 0, current_mode(), texpage, clut_x, clut_y,
            false, {}, {}};
  flat_modulation(p);
  gpu_textured_triangle(p);
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                       int clut_y, int texpage, int raw) {
  if (!ready()) {
    sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                     texpage, raw);
    return;
  }
  TexPrim p{{x0, x1, x2}, {y0, y1, y2}, {u0, u1, u2}, {v0, v1, v2}, {}, raw, current_mode(), texpage, clut_x, clut_y,
            false, {}, {}};
  const uint32_t cs[3] = {c0, c1, c2};
  for (int i = 0; i < 3; ++i) {
    // The first component is the lowest byte, so 0x0000FF gives (1, 0, 0). The colours are per
    // vertex and raw comes from the argument, so flat_modulation is not used here.
    for (int k = 0; k < 3; ++k) p.col[i][k] = static_cast<float>((cs[i] >> (8 * k)) & 255u) / 255.0f;
  }
  gpu_textured_triangle(p);
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage) {
  if (!ready()) {
    sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
    return;
  }
  if (w < 1 || h < 1) return;
  // One texel per pixel; the end coordinates u + w and v + h are themselves not sampled.
  gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage);
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                   int texpage) {
  if (!ready()) {
    sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    return;
  }
  if (w < 1 || h < 1) return;
  gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

void glb_wide_emit_tile(int top_y, int x, int y, int u, int v, int clut_x, int clut_y, int texpage, uint32_t color,
                        int semi_enabled, int semi_mode, int raw) {
  if (!ready() || !gl_wide_tile_target()) return;
  // The tile leaves the drawing state as its own, as the software tile does.
  glb_set_color_modulation(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                           static_cast<int>((color >> 16) & 0xFF), raw != 0);
  glb_set_semi_transparency(semi_enabled != 0, semi_mode & 3);
  constexpr int kTile = 16;
  TexPrim q[2];
  // Must follow the two setters above, because rect_halves reads the modulation and blend mode
  // from g_gl.
  rect_halves(x, y, kTile, kTile, u, v, u + kTile, v + kTile, clut_x, clut_y, texpage, q);
  // The tile reuses the queue and its key fields, so anything waiting has to be drawn before they
  // are overwritten.
  gl_flush_tex_batch();
  if (g_gl.up.n > 0) gl_flush_cpu_upload();
  resolve_texture_hazard(page_depth(texpage), page_x(texpage), page_y(texpage), clut_x, clut_y);
  // A batch of its own, drawn into the wide surface only: the margins have
  // no place in VRAM.
  GlState& s = g_gl;
  s.tb_semi = gl_batch_class(q[0].mode, s.mask_check);
  s.tb_mask = s.mask_set;
  s.tb_filter = s.tex_filter;
  s.tb_gate = 0;
  const int twin[4] = {s.tw_mask_x, s.tw_mask_y, s.tw_off_x, s.tw_off_y};
  std::copy(twin, twin + 4, s.tb_twin);
  append_triangle(q[0]);
  append_triangle(q[1]);
  load_tex_batch();
  gl_wide_tile_begin(s.tex_prog, top_y);
  glDisable(GL_BLEND);
  draw_batch_passes();
  gl_wide_replay_end(s.tex_prog);
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_end_draw();
  // Emptying the queue keeps the tile from being drawn into VRAM by the next flush. mark_changed
  // is not called either, as no VRAM pixel has changed.
  s.tb_n = 0;
}

void gl_renderer_batch_diag(GlBatchDiag* out) {
  if (out == nullptr) return;
  out->batches = g_gl.batch_total;
  std::copy(g_gl.batch_reason, g_gl.batch_reason + 7, out->reasons);
}
