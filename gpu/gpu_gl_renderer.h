// The OpenGL 3.3 presenter.
#pragma once

#include <cstdint>

struct SDL_Window;
struct RenderBackend;

// The OpenGL renderer table, or null when OpenGL cannot be used.
const RenderBackend* gl_backend_get();

// Makes the context and the presenter's resources; 0 on failure.
int gl_renderer_init_context(SDL_Window* window);
// Letterbox aspect (4:3 when either value is 0 or less).
void gl_renderer_set_display_aspect(int num, int den);
// Frame interpolation; needs a host refresh of at least 90 Hz.
void gl_renderer_set_interpolation(int on, int host_refresh_hz, int target_fps);
// -1 (adaptive) falls back to 1 when refused.
void gl_renderer_set_swap_interval(int vsync);
// Stops the interpolation thread and releases the presenter.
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

// Upload counters (the times in performance-counter ticks).
struct GlUploadDiag {
  uint64_t flushes;
  uint64_t rects;
  uint64_t pixels;
  uint64_t convert_ticks;
  uint64_t texture_ticks;
  uint64_t blit_ticks;
};
void gl_renderer_runtime_diag(GlUploadDiag* out);
