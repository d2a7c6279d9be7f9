// Placeholders for GPU units that are not built yet. Each answers as
// "absent" (does nothing, returns 0); the unit that builds the real function
// removes its placeholder from this file.
#include <cstdint>

#include "gpu/gpu.h"

// Widescreen: not configured, so no frame is "plain 4:3" and projections are
// not counted.
int gpu_ws_present_native_43() { return 0; }
void psx_ws_note_gte_project(uint32_t) {}

// Linked-list start hook of the widescreen layer: nothing to prepare yet.
void gpu_ws_begin_linked_list() {}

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

// Widescreen state and placement hooks: widescreen is off, so every frame is
// plain 4:3, no primitive is tagged, moved or widened, and no margin exists.
#include "gpu/gpu_ws.h"

int32_t ws_mode = 0;
int32_t ws_xnum = 1;
int32_t ws_xden = 1;
int32_t ws_anchor_addr = 0;
int32_t ws_hud_sprt = 0;
int32_t ws_nw_backdrop = 0;
int32_t ws_clear_reveal = 0;
uint32_t ws_last_3d_stamp = static_cast<uint32_t>(-1000);
uint32_t ws_last_ovh_stamp = static_cast<uint32_t>(-1000);
uint32_t ws_sust_ovh_stamp = static_cast<uint32_t>(-1000);
uint32_t ws_ovh_frame = 0xFFFFFFFF;
uint32_t ws_ovh_count = 0;
uint32_t ws_ovh_prev = 0;
uint32_t s_bg_phase_frame = 0xFFFFFFFF;
int32_t s_bg_phase_over = 0;
int ws_nw_offset() { return 0; }
int ws_nw_hud_shift(int, int) { return 0; }
void ws_nw_backdrop_stretch_quad(int32_t*, int32_t*) {}
void ws_expand_fullscreen_rect(int32_t*, int32_t, int32_t*, int32_t) {}
int ws_tagged_anchor(int32_t*) { return 0; }
int ws_sprt_fixed_transform(int32_t*, int32_t) { return 0; }
int psx_ws_prim_is_tagged() { return 0; }
int zorv_hostside_active() { return 0; }
void gpu_ws_zorv_emit_reveal(int, int) {}

// Widescreen engagement: not built, so it stays off and every frame is 4:3.
void gpu_ws_configure(int, int, uint32_t, bool, int) {}
int ws_native_wide_active() { return 0; }
int ws_nw_extra() { return 0; }
void gpu_ws_get_debug(GpuWsDebugInfo* out) {
  if (out != nullptr) *out = GpuWsDebugInfo{};
}

// Interpreter widening: widescreen is off, so no site is designated or
// detected and every value stays as the guest computed it.
int32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0;
uint32_t g_ws_backdrop_hi = 0;
int psx_ws_backdrop_preload() { return 0; }
int32_t psx_ws_backdrop_value(int32_t x, int, int) {
  g_ws_bd_from_interp = 0;
  return x;
}
void psx_ws_backdrop_ring_note(uint32_t, int, int, int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t psx_ws_backdrop_x(int16_t, uint16_t raw) { return raw; }
int psx_ws_is_backdrop_site(uint32_t) { return 0; }
int psx_ws_is_cull_bias_site(uint32_t) { return 0; }
int psx_ws_is_cull_slti_site(uint32_t) { return 0; }
int psx_ws_x_margin() { return 0; }
int psx_ws_auto_cull_on() { return 0; }
int psx_ws_is_cull_w_imm(uint16_t) { return 0; }
int psx_ws_cull_slti(int32_t x, int32_t imm) { return x < imm ? 1 : 0; }
int psx_ws_cull_sltiu(uint32_t x, uint32_t imm) { return x < imm ? 1 : 0; }
int psx_ws_cull_bltz(int32_t x) { return x < 0 ? 1 : 0; }
bool psx_ws_func_has_screen_cull(const uint32_t*, int) { return false; }
bool psx_ws_cull_bltz_at(const uint32_t*, int, int) { return false; }
