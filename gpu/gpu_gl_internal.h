// State shared by the OpenGL renderer's files (context and presentation,
// drawing, coherence, interpolation): one record, the GL entry points beyond
// OpenGL 1.1, and the internal operations one file offers the others.
#pragma once

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdint>

#include "gpu/gpu_gl_renderer.h"

// Entry points loaded through SDL_GL_GetProcAddress; every one must be found.
#define VGL_REQUIRED(X)                                               \
  X(PFNGLCREATESHADERPROC, CreateShader)                              \
  X(PFNGLSHADERSOURCEPROC, ShaderSource)                              \
  X(PFNGLCOMPILESHADERPROC, CompileShader)                            \
  X(PFNGLGETSHADERIVPROC, GetShaderiv)                                \
  X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                      \
  X(PFNGLDELETESHADERPROC, DeleteShader)                              \
  X(PFNGLCREATEPROGRAMPROC, CreateProgram)                            \
  X(PFNGLATTACHSHADERPROC, AttachShader)                              \
  X(PFNGLLINKPROGRAMPROC, LinkProgram)                                \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                              \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                    \
  X(PFNGLUSEPROGRAMPROC, UseProgram)                                  \
  X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                  \
  X(PFNGLUNIFORM1IPROC, Uniform1i)                                    \
  X(PFNGLUNIFORM1FPROC, Uniform1f)                                    \
  X(PFNGLUNIFORM2IPROC, Uniform2i)                                    \
  X(PFNGLUNIFORM4IPROC, Uniform4i)                                    \
  X(PFNGLUNIFORM4FPROC, Uniform4f)                                    \
  X(PFNGLBLENDCOLORPROC, BlendColor)                                  \
  X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)                    \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate)            \
  X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                        \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                        \
  X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                            \
  X(PFNGLGENBUFFERSPROC, GenBuffers)                                  \
  X(PFNGLBINDBUFFERPROC, BindBuffer)                                  \
  X(PFNGLBUFFERDATAPROC, BufferData)                                  \
  X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)                \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)        \
  X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, BindFragDataLocationIndexed) \
  X(PFNGLFENCESYNCPROC, FenceSync)                                    \
  X(PFNGLWAITSYNCPROC, WaitSync)                                      \
  X(PFNGLDELETESYNCPROC, DeleteSync)                                  \
  X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                        \
  X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                        \
  X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                  \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)              \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)          \
  X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                        \
  X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers)                      \
  X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers)                \
  X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer)                      \
  X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage)                \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer)

struct GlApi {
#define VGL_MEMBER(type, name) type name;
  VGL_REQUIRED(VGL_MEMBER)
#undef VGL_MEMBER
};
extern GlApi gl;

inline constexpr int kGlVramW = 1024;
inline constexpr int kGlVramH = 512;
inline constexpr int kGlMaxUploads = 16;
inline constexpr int kGlBatchVerts = 8190;

struct TexVertex {
  float pos[2];
  float uv[2];
  float col[4];
  float tpage[2];
  float clut[2];
  float depth;
  float raw;
  float limits[4];
  float semi;
};
static_assert(sizeof(TexVertex) == 76, "the textured program's vertex stride");

struct GeoVertex {
  float x, y, r, g, b, a;
};
static_assert(sizeof(GeoVertex) == 24, "the untextured program's vertex stride");

struct GlPackDirty {
  int32_t x1, y1, x2, y2, valid;
};

struct GlState {
  SDL_Window* win;
  SDL_GLContext ctx;
  int swap_interval = 1;
  int aspect_num = 4, aspect_den = 3;
  int req_scale = 1, scale = 1;
  int raster_ok;
  uint16_t* vram;  // the CPU copy
  uint32_t* conv;  // staging for uploads, 1024 x 512 words
  // Read-back staging of the hi-res picture: the whole target, (1024 x 512) x
  // scale^2 RGBA pixels, made with the context when the scale is above 1.
  uint8_t* hires_rgba;
  uint64_t present_dirty[32];
  int last_present_path = -1;
  int last_dx, last_dy, last_dw, last_dh;
  GLuint present_tex;
  int present_w, present_h;
  // internal: GL objects
  GLuint hr_tex, hr_rb, hr_fbo, raw_tex, raw_fbo, scratch_tex, scratch_fbo, up_tex;
  GLuint interp_tex[3];
  GLuint present_prog, interp_prog, geo_prog, tex_prog, blit_prog, pack_prog, stencil_prog;
  GLuint geo_vao, geo_vbo, tex_vao, tex_vbo, blit_vao, blit_vbo, empty_vao, present_vao;
  // uniform locations
  GLint present_u_tex, present_u_uv_rect, present_u_gain;
  GLint interp_u_prev, interp_u_curr, interp_u_alpha, interp_u_uv_rect, interp_u_gain;
  GLint tex_u_vram, tex_u_semipass, tex_u_semimode, tex_u_twin, tex_u_maskset, tex_u_filter;
  GLint blit_u_src, blit_u_stp_pass, blit_u_maskset, blit_u_src_div, blit_u_src_off;
  GLint pack_u_hr, pack_u_scale, stencil_u_src;
  // drawing state
  int area_x1 = 0, area_y1 = 0, area_x2 = kGlVramW - 1, area_y2 = kGlVramH - 1;
  int semi_en, semi_mode;
  int mask_set, mask_check;
  int tw_mask_x, tw_mask_y, tw_off_x, tw_off_y;
  int mod_r = 128, mod_g = 128, mod_b = 128, mod_raw = 0;
  int tex_filter;
  int stencil_valid = 1;
  int gpu_dirty;
  uint64_t scene_prims, scene_prims_tex;
  // texture batch
  int tb_n;
  int tb_semi = -2;  // BatchBlendClass, -2 before the first batch
  int tb_mask, tb_filter, tb_gate;
  int tb_twin[4];
  uint64_t batch_total;
  uint64_t batch_reason[7];
  // coherence
  GlUploadQueue up;  // CPU-written rectangles not yet on the card
  GlPackDirty pack;
  GlUploadDiag up_diag;
  int perf_diag = -1;  // -1 until read
  // presentation
  int probe = -1;  // -1 until read
  int main_interval;  // the swap interval last asked of the main context
};
extern GlState g_gl;
extern TexVertex g_gl_tb[kGlBatchVerts];

// The state as it is before any context (pointers null, defaults in place).
void gl_state_defaults();

// ---- Letterbox (pure)
struct GlViewport {
  int x, y, w, h;
};
GlViewport gl_letterbox(int dw, int dh, int num, int den, int force_4_3);

// ---- Programs (context file)
// Asks the main context (current) for a swap interval; 0 when it took it.
int gl_main_swap_interval(int interval);
void gl_draw_fullscreen_triangle(GLuint vao);

// ---- The slots (one file each by concern)
void glb_init(uint16_t* vram);
void glb_set_scale(int scale);
int glb_scale();
void glb_set_texture_filter(int on);
int glb_texture_filter();
void glb_set_semi_transparency(int enabled, int mode);
void glb_set_mask_bits(int set, int check);
void glb_set_texture_window(uint32_t value);
void glb_set_color_modulation(int r, int g, int b, int raw);
void glb_fill_rect(int x, int y, int w, int h, uint16_t color);
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void glb_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2);
void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                                int v2, int clut_x, int clut_y, int texpage);
void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                       int clut_y, int texpage, int raw);
void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                   int texpage);
void glb_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void glb_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int glb_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
int glb_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
// Rows of RGBA bytes read from the card (w pixels a row, h rows) as display
// pixels: each channel back to 5 bits and widened as the native readout
// does, alpha opaque.
void gl_rgba_to_display(const uint8_t* rgba, int w, int h, uint32_t* out, int pitch);
void glb_vram_write(int x, int y, uint16_t pixel);
uint16_t glb_vram_read(int x, int y);
void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels);
void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* out);
void glb_set_draw_area(int x1, int y1, int x2, int y2);
void glb_get_draw_area(int* x1, int* y1, int* x2, int* y2);
void glb_set_draw_offset(int x, int y);

// ---- Drawing (draw file)
void gl_flush_tex_batch();
void gl_hr_begin(int blend_mode);
void gl_end_draw();
void gl_rebuild_stencil(GLuint fbo, int width, int height);
// The console's blend mode (-1 off) and mask test on the bound target.
void gl_apply_blend(int mode);
void gl_apply_stencil(int check, int sets_bit);

// ---- Native-wide surfaces (wide file)
void glb_wide_configure(int width, int margin);
void glb_wide_set_target(int base);
void glb_wide_disable_target();
void glb_wide_clear(int base, int y, int h, uint16_t color);
void glb_wide_clear_margins(int base, int y, int h, uint16_t color, int sides);
int glb_render_wide_display(uint32_t* out, int pitch, int base, int y, int h);
int glb_wide_dump_full(uint32_t* out, int capacity, int* out_width, int* out_height, int base);
// A background tile into the current surface only (drawing file).
void glb_wide_emit_tile(int top_y, int x, int y, int u, int v, int clut_x, int clut_y, int texpage, uint32_t color,
                        int semi_enabled, int semi_mode, int raw);
// Backdrop gate of a primitive spanning x xmin..xmax: untextured ones (geo)
// also pass with the flat-backdrop setting.
int gl_wide_geo_gate(int xmin, int xmax);
int gl_wide_tex_gate(int xmin, int xmax);
// Sets the current surface up for the replay of a draw already made into the
// hi-res picture (program prog in use); 0 when the draw is not replayed.
// Then the caller draws again when gl_wide_replay_draws() and ends with
// gl_wide_replay_end.
int gl_wide_replay_begin(GLuint prog, int xmin, int xmax, int gate, int textured);
int gl_wide_replay_draws();
void gl_wide_replay_end(GLuint prog);
// 1 when a surface is current and wide drawing is not ablated.
int gl_wide_tile_target();
// Sets the current surface up for a background tile (program prog in use):
// rows top_y .. top_y + 239 within VRAM, every column; end with
// gl_wide_replay_end.
void gl_wide_tile_begin(GLuint prog, int top_y);
// A flat rectangle over the whole 4:3 part of the current surface is drawn
// into it across its full width (its triangles are then not replayed).
int gl_wide_flat_rect_covers(int x, int w);
void gl_wide_set_suppress(int on);
void gl_wide_flat_rect(int y, int h, uint16_t color, int blend_mode, int mask_check, int mask_set);
// Copies the hi-res picture's 4:3 area at base into the surface (fast path).
void gl_wide_blit_center(GLuint fbo, int base);
// Base's surface: its colour texture and framebuffer and the wide width in
// native pixels; 0 (nothing stored) when there is none. The 4:3 part is not
// brought in (gl_wide_blit_center does that).
int gl_wide_surface_of(int base, int* width, GLuint* tex, GLuint* fbo);
// The context is gone with every GL object: the surfaces are forgotten (and
// the debug settings with settings_too).
void gl_wide_forget(int settings_too);
// The per-present backdrop snapshot for the debug server (g_bdg_*): the
// stretched replays and marked primitives since the last present, and the
// current target; then the debug selection's frame snapshot. Every VRAM and
// wide present takes it, also one that skips.
void gl_perf_present_enter();

// ---- Coherence (coherence file)
// The rectangle at (x & 1023, y & 511), at most 1024 x 512, split where it
// wraps at the VRAM edges: up to four (x, y, w, h); returns how many.
int gl_wrap_split(int x, int y, int w, int h, int out[4][4]);
void gl_up_add(int x1, int y1, int x2, int y2);
void gl_flush_cpu_upload();
void gl_flush_pending();  // the batch, then the uploads when any are pending
void gl_pack_flush();
void gl_pack_extend(int x1, int y1, int x2, int y2);
void gl_ensure_cpu();
void gl_coh_record(int kind, int x1, int y1, int x2, int y2);
void gl_coh_reset();
void gl_mark_present_dirty(int x1, int y1, int x2, int y2);

// ---- Presentation (present file)
void gl_pres_record(int path, int sx, int sy, int sw, int sh, const GlViewport& vp);
void gl_pres_reset();

// ---- Interpolation (interp file)
int gl_interp_active();  // enabled and not suspended
int interp_capture(GLuint fbo, int x, int y, int w, int h, int linear, int force_4_3, int source_path);
void gl_interp_reset_history();
void gl_interp_stop();
// The main thread is about to present itself: puts back the swap interval
// that interpolation turned off.
void gl_interp_main_presents();
// Tests: the next thread behaves as one whose context cannot be made current.
void gl_interp_fail_thread_for_tests(int on);
