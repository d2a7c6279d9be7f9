// Placeholders for GPU units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "gpu/gpu.h"

// GPU ports: no GPU yet; reads give 0 and words written are dropped.
uint32_t gpu_read_gpuread() { return 0; }
uint32_t gpu_read_gpustat() { return 0; }
void gpu_set_gp0_source(uint32_t) {}
void gpu_write_gp0(uint32_t) {}
void gpu_write_gp1(uint32_t) {}

// Widescreen: not configured, so no frame is "plain 4:3" and projections are
// not counted.
int gpu_ws_present_native_43() { return 0; }
void psx_ws_note_gte_project(uint32_t) {}

// Linked-list start hook of the widescreen layer: nothing to prepare yet.
void gpu_ws_begin_linked_list() {}

// Vertical blank: no GPU state and no frame loop yet, so the blank only
// raises its line (done by the caller).
void gpu_vblank_tick() {}

// Start-up of the GPU and the OpenGL presenter: nothing is built, so there is
// no OpenGL table and no presenter ever starts.
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"

void gpu_init() {}
void gpu_set_vblank_callback(GpuVblankCallback) {}
void gpu_set_screen_kind(int) {}
const RenderBackend* gl_backend_get() { return nullptr; }
int gl_renderer_init_context(SDL_Window*) { return 0; }
void gl_renderer_set_display_aspect(int, int) {}
void gl_renderer_set_interpolation(int, int, int) {}
void gl_renderer_set_swap_interval(int) {}
void gl_renderer_shutdown() {}

#include "gpu/gpu_sw_renderer.h"

// Software wide surfaces: none, so every frame is presented as plain 4:3.
void sw_wide_configure(int, int) {}
void sw_wide_set_target(int) {}
void sw_wide_disable_target() {}
void sw_wide_clear(int, int, int, uint16_t) {}
void sw_wide_clear_margins(int, int, int, uint16_t, int) {}
int sw_render_wide_display(uint32_t*, int, int, int, int) { return 0; }
int sw_wide_dump_full(uint32_t*, int, int*, int*, int) { return 0; }

// Widescreen configuration: nothing to configure yet.
void gpu_ws_set_full_2d(int) {}
void gpu_ws_bg2d_configure(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void gpu_ws_set_gte_game_mode(int) {}
void gpu_ws_set_nw_hud_corners(int) {}
void gpu_ws_set_nw_left_hud_packet_range(uint32_t, uint32_t) {}
void gpu_ws_set_nw_backdrop(int) {}
void gpu_ws_set_nw_flat_backdrop(int) {}
void gpu_ws_set_nw_phase_backdrop(int) {}
void gpu_ws_set_clear_reveal(int) {}
void gpu_ws_set_cull_guard_pixels(int) {}
void gpu_ws_set_explicit_cull_sites(const uint32_t*, int, const uint32_t*, int) {}
void gpu_ws_set_auto_hooks(int, int) {}
void gpu_ws_set_cull_imms(const uint32_t*, int, const uint32_t*, int) {}
int psx_ws_set_backdrop_sites(const uint32_t*, int) { return 0; }
