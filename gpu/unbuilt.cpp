// Placeholders for GPU units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "gpu/gpu.h"

// The OpenGL presenter: nothing is built, so there is no OpenGL table and no
// presenter ever starts.
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"

const RenderBackend* gl_backend_get() { return nullptr; }
int gl_renderer_init_context(SDL_Window*) { return 0; }
void gl_renderer_set_display_aspect(int, int) {}
void gl_renderer_set_interpolation(int, int, int) {}
void gl_renderer_set_swap_interval(int) {}
void gl_renderer_shutdown() {}

// OpenGL presentation: no presenter is ever active, so nothing is presented.
void gl_renderer_present_vram(int, int, int, int, int, int) {}
int gl_renderer_present_wide_fbo(int, int, int, int) { return 0; }
void gl_renderer_present(const uint32_t*, int, int, int, int) {}
void gl_renderer_present_blank() {}
void gl_renderer_sync_cpu() {}
void gl_renderer_set_interpolation_suspended(int) {}
void gl_renderer_runtime_diag(GlUploadDiag* out) {
  if (out != nullptr) *out = GlUploadDiag{};
}
