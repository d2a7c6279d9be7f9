// Widescreen state and placement hooks that the GPU front end consults while
// it decodes packets. The widescreen units own them; with widescreen off they
// answer as a plain 4:3 screen.
#pragma once

#include <cstdint>

// ---- Mode and ratios
// 0 off, 1 stretch, 2 native wide.
extern int32_t ws_mode;
// Stretch squash ratio for 2D (1:1 except in stretch mode).
extern int32_t ws_xnum;
extern int32_t ws_xden;
// Guest address of the sprite anchor halfword; 0 for none.
extern int32_t ws_anchor_addr;
extern int32_t ws_hud_sprt;
extern int32_t ws_nw_backdrop;
// Clear the wide margins when the display is switched off.
extern int32_t ws_clear_reveal;

// ---- Activity stamps written by the drawing packets (frame = low word of s_frame_count)
extern uint32_t ws_last_3d_stamp;
extern uint32_t ws_last_ovh_stamp;
extern uint32_t ws_sust_ovh_stamp;
extern uint32_t ws_ovh_frame;
extern uint32_t ws_ovh_count;
extern uint32_t ws_ovh_prev;
extern uint32_t s_bg_phase_frame;
extern int32_t s_bg_phase_over;

// ---- Margins and placement
// The native-wide margin per side, 0 when native wide is not active.
int ws_nw_offset();
// Horizontal shift for a HUD primitive starting at x, w wide.
int ws_nw_hud_shift(int x, int w);
// Widens a full-screen backdrop quad (x rewritten in place).
void ws_nw_backdrop_stretch_quad(int32_t x[4], int32_t y[4]);
// Widens a full-screen rectangle (x and width rewritten in place).
void ws_expand_fullscreen_rect(int32_t* x, int32_t y, int32_t* width, int32_t height);
// 1 and the anchor x when the current packet is a tagged sprite to squash.
int ws_tagged_anchor(int32_t* anchor);
// Moves a fixed-size sprite of size s; the new width, 0 when it does not apply.
int ws_sprt_fixed_transform(int32_t* x, int32_t size);
// 1 when widescreen is on and the current packet is tagged.
int psx_ws_prim_is_tagged();

// ---- Wide background
// 1 while the host-side background tiles are captured and drawn.
int zorv_hostside_active();
// Draws the margin tiles after a fill cleared the wide surface at base_x.
void gpu_ws_zorv_emit_reveal(int base_x, int y);

// Tile sprite table filled by GP0 7C-7F while the host-side background is
// active (32768 entries, allocated at first use; null before).
struct ZorvClutEntry {
  uint16_t texpage;
  uint16_t pad;
  uint32_t color;
  uint8_t semi_mode;
  uint8_t flags;  // bit 0 recorded, bit 1 raw texture
  uint8_t pad2[2];
};
static_assert(sizeof(ZorvClutEntry) == 12);
inline constexpr int kZorvClutEntries = 32768;
extern ZorvClutEntry* g_zorv_clut;

// ---- Interpreter widening: sites and values for interpreted game code
// Set by the interpreter before it asks for a backdrop value (that value is
// then not logged again); cleared by psx_ws_backdrop_value.
extern int32_t g_ws_bd_from_interp;
// The backdrop span the interpreter's last backdrop rewrite saw.
extern uint32_t g_ws_backdrop_lo;
extern uint32_t g_ws_backdrop_hi;
int psx_ws_backdrop_preload();
// The widened backdrop coordinate (x unchanged while the wide view is off).
int32_t psx_ws_backdrop_value(int32_t x, int right_edge, int magnitude);
void psx_ws_backdrop_ring_note(uint32_t pc, int kind, int magnitude, int32_t x, int32_t value, int32_t n,
                               uint32_t cam, uint32_t b3, uint32_t r20, uint32_t r16);
uint32_t psx_ws_backdrop_x(int16_t x, uint16_t raw);
int psx_ws_is_backdrop_site(uint32_t pc);
int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_x_margin();
int psx_ws_auto_cull_on();
int psx_ws_is_cull_w_imm(uint16_t imm);
int psx_ws_cull_slti(int32_t x, int32_t imm);
int psx_ws_cull_sltiu(uint32_t x, uint32_t imm);
int psx_ws_cull_bltz(int32_t x);
// Whether the words hold both a width and a height screen test.
bool psx_ws_func_has_screen_cull(const uint32_t* words, int count);
// Whether word `index` is a BLTZ guarding a screen-X test.
bool psx_ws_cull_bltz_at(const uint32_t* words, int count, int index);
