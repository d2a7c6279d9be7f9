// The OpenGL 3.3 presenter.
#pragma once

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
