// The OpenGL 3.3 renderer: the `GL_BACKEND` table (drawing on the graphics
// card at an internal scale of 1 to 4) and its presentation. Until a context
// exists every slot forwards to the software renderer.
#pragma once

#include <cstdint>

struct SDL_Window;
struct RenderBackend;

// The OpenGL renderer table ("opengl").
const RenderBackend* gl_backend_get();

// Makes the context and the drawing pipeline on a window created for
// OpenGL 3.3 core; 0 on failure (the caller then runs the software backend).
int gl_renderer_init_context(SDL_Window* window);
// Letterbox aspect (4:3 when either value is 0 or less).
void gl_renderer_set_display_aspect(int num, int den);
// Frame interpolation; needs a host refresh of at least 90 Hz.
void gl_renderer_set_interpolation(int on, double host_hz, double target_fps);
// -1 (adaptive) falls back to 1 when refused.
void gl_renderer_set_swap_interval(int vsync);
// Stops the interpolation thread, brings the CPU copy of VRAM up to date and
// releases the context.
void gl_renderer_shutdown();

// ---- Presentation (main thread, once per paced frame)
// The VRAM rectangle, letterboxed to 4:3 when force_4_3 is set.
void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3);
// The native-wide surface of base_x; 0 when it cannot (the caller falls back
// to a CPU image).
int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear);
// A CPU image of w x h 0xAARRGGBB pixels, rows top first.
void gl_renderer_present(const uint32_t* pixels, int w, int h, int linear, int force_4_3);
// Clears the window to black and swaps.
void gl_renderer_present_blank();
// Brings the CPU copy of VRAM up to date before a CPU-side readout.
void gl_renderer_sync_cpu();
void gl_renderer_set_interpolation_suspended(int suspended);

// ---- Diagnostics

// Native-wide debug settings: the fast path (the 4:3 part copied, not
// redrawn) and the ablation mode 0..3 (other values store 0).
void gl_renderer_set_wide_fast(int on);
int gl_renderer_get_wide_fast();
void gl_renderer_set_ws_ablate(int mode);
int gl_renderer_get_ws_ablate();
// Wide replays drawn with a backdrop stretch so far.
int gl_renderer_wide_bd_applied();

// 0 "vram", 1 "wide", 2 "cpu", 3 "blank", 4 "interp".
struct GlPresentEvent {
  uint32_t frame;
  uint32_t ticks;
  uint8_t path;
  uint8_t probe_rgb[3];
  uint16_t gl_error;
  int16_t src[4];
  int16_t viewport[4];
  uint8_t vram_probe_rgb[3];
  uint8_t vram_probe_valid;
};
uint64_t gl_renderer_pres_total();
int gl_renderer_pres_get(uint64_t n, GlPresentEvent* out);

// Kinds: 1 flush, 2 fill, 3 copy_src, 4 copy, 5 draw, 6 pack, 7 ensure,
// 8 present, 9 upload, 10 peek, 11 diff.
struct CoherenceEvent {
  uint32_t frame;
  uint8_t kind;
  int16_t x1, y1, x2, y2;
};
uint64_t gl_renderer_coh_total();
int gl_renderer_coh_get(uint64_t n, CoherenceEvent* out);

// Upload counters (the times in performance-counter ticks), kept only with
// PSX_RUNTIME_PERF_DIAG on.
struct GlUploadDiag {
  uint64_t flushes;
  uint64_t rects;
  uint64_t pixels;
  uint64_t convert_ticks;
  uint64_t texture_ticks;
  uint64_t blit_ticks;
};
void gl_renderer_runtime_diag(GlUploadDiag* out);

// Batches drawn and why: 0 a primitive drawn alone, 1 blend class, 2 set-mask,
// 3 filter, 4 backdrop gate, 5 texture window, 6 batch full.
struct GlBatchDiag {
  uint64_t batches;
  uint64_t reasons[7];
};
void gl_renderer_batch_diag(GlBatchDiag* out);

struct GlRectSummary {
  int32_t a;  // pending uploads: their count; pack: the valid flag
  int32_t x1, y1, x2, y2;
};
void gl_renderer_diag(int* gpu_dirty, GlRectSummary* uploads, GlRectSummary* pack);
// The native GPU copy of a rectangle (rows of w); 0 without a pipeline or
// for a rectangle outside VRAM.
int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out);
// Compares the GPU copy with the CPU copy; 1 + the samples written, 0
// without a pipeline.
int gl_renderer_vram_diff(uint32_t* count, int32_t box[4], int32_t sample_xy[16], uint32_t sample_val[8]);
// Primitives drawn since start and the textured share.
uint64_t gl_renderer_perf_prim_split(double* textured_fraction);
void gl_renderer_interpolation_diag(uint32_t* enabled, uint32_t* suspended, int32_t* history, double* host_hz,
                                    double* target_hz, uint64_t* swaps);

// ---- Pure helpers (tested without a display)

// The inclusive texel bounds of a primitive on one axis: lo, hi.
struct GlTexBounds {
  int lo, hi;
  int bump;  // 1 when every vertex coordinate is drawn one higher
};
// Rectangle axis from its start and end coordinate.
GlTexBounds gl_rect_bounds(int t0, int t1);
// Triangle axis: the three coordinates t and the vertex positions.
GlTexBounds gl_tri_bounds(const int t[3], const int x[3], const int y[3]);
// The flush reason a textured primitive with this key causes against the
// pending batch: -1 none (it joins), 0..6 as in GlBatchDiag.
struct GlBatchKey {
  int cls, mask, filter, gate;
  int twin[4];
};
int gl_batch_admission(const GlBatchKey& batch, int batch_vertices, const GlBatchKey& prim);
// The blend class: -1 opaque under mask check, 0..3 a mode drawn alone, 4
// the combined class.
int gl_batch_class(int mode, int mask_check);
// The pending upload rectangles after queueing (x1, y1)-(x2, y2) with the
// merge rules; `ready` says whether a full queue may be uploaded (then
// `*flushed` is set and the queue restarts with the new rectangle).
struct GlUploadQueue {
  int32_t r[16][4];
  int n;
};
void gl_upload_queue_add(GlUploadQueue& q, int x1, int y1, int x2, int y2, int ready, int* flushed);
