// Widescreen state and placement hooks that the GPU front end consults while
// it decodes packets. The widescreen units own them; with widescreen off they
// answer as a plain 4:3 screen.
#pragma once

#include <cstdint>

struct CPUState;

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

// Backdrop stretch of both renderers' wide passes: on/off, and the factor in
// percent (0 = automatic, the wide width over the 4:3 width).
extern int32_t g_ws_bd_stretch_on;
extern int32_t g_ws_bd_stretch_pct;
// The OpenGL wide pass judges backdrops by the backdrop packet range (on) or
// by position: within this many pixels of the 4:3 edges and untagged.
extern int32_t g_ws_bd_phase_mode;
extern int32_t g_ws_bd_phase_thresh;

// ---- Margins and placement
// The native-wide margin per side for a display `width` wide at aspect
// num:den (0 at 4:3 or narrower).
int ws_margin_for(int width, int num, int den);
// x moved about anchor a by the squash ratio, rounded half away from zero.
int32_t ws_squash_about(int32_t x, int32_t a);
// The guest-code hooks' margin in stretch mode for squash xnum/xden.
int ws_stretch_margin(int xnum, int xden);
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
// 1 when the current packet belongs to the game's backdrop.
int psx_ws_prim_in_backdrop();

// ---- Sprite tags (native overlay code)
// Tags the object at guest register a0 with the anchor halfword for this frame.
void psx_ws_sprite_tag(CPUState* cpu);
// The sprite tag writer's frame stamp (wide-worthiness).
void gpu_ws_note_tag_frame(uint32_t frame);
// Starts the backdrop phase of a new frame; shaded polygons end it.
void ws_bg_phase_note(uint32_t command);

// ---- Debug selection of primitives (debug server)
extern int32_t g_dbg_mode;  // 0 off; 1 source range .. 8 untextured
extern uint32_t g_dbg_lo, g_dbg_hi;
extern int16_t g_dbg_clut;
extern uint32_t g_dbg_match_n, g_dbg_match_tagged;
// Publishes this frame's match counts and starts new ones; the tagged count.
uint32_t psx_ws_dbg_gate_frame_snapshot();
// Lowest and highest packet source address seen this frame by the backdrop test.
extern uint32_t g_bdg_src_lo, g_bdg_src_hi;
// The OpenGL backend's backdrop-stretch snapshot, taken at each present: the
// stretched and marked primitive counts, whether a wide target was current,
// and its base, width and margin.
extern int32_t g_bdg_applied, g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;

// ---- Debug and test entry points of the configuration
int gpu_ws_set_nw_hud_tag_rects(int on);
// -1 clears the override of the guest-code hooks' margin.
void gpu_ws_set_margin_override(int pixels);
int gpu_ws_nw_flat_backdrop_enabled();
// Every widescreen value back to its start (tests).
void gpu_ws_reset();

// ---- Wide background
// 1 while the host-side background tiles are captured and drawn.
int zorv_hostside_active();
int gpu_ws_zorv_reveal_is_active();
// Draws the margin tiles after a fill cleared the wide surface at base_x.
void gpu_ws_zorv_emit_reveal(int base_x, int y);
// 16-pixel columns that cover one margin, 0 when the background is not widened.
int ws_bg2d_left_cols();
int gpu_ws_zorv_set_hostside(int on);
int gpu_ws_zorv_hostside_get();
int gpu_ws_zorv_emit_calls();
int gpu_ws_zorv_emit_tiles();
// Tile-draw entries recorded so far.
int gpu_ws_zorv_clut_count();
int gpu_ws_zorv_set_reloc(int on);
int gpu_ws_zorv_reloc_get();
int gpu_ws_zorv_set_freshfix(int on);
int gpu_ws_zorv_freshfix_get();
int gpu_ws_zorv_refill_cols();
// Compares the tile rings with the map; cells compared, mismatches in *bad.
int gpu_ws_zorv_validate(int* bad);
// Guest-code hooks of the background streamer and their support (the game
// code of this system does not call them).
int psx_ws_bg2d_cols(int native_cols);
int psx_ws_zorv_bg_cols(int native_cols);
int psx_ws_bg2d_startcol(int column, int mask);
int psx_ws_zorv_bg_startcol(int column);
int psx_ws_bg2d_startx(int x);
int psx_ws_zorv_bg_startx(int x);
int psx_ws_bg2d_stream_left(int x);
int psx_ws_zorv_bg_stream_left(int x);
int psx_ws_bg2d_stream_right(int x);
int psx_ws_zorv_bg_stream_right(int x);
int psx_ws_bg2d_undercap(int count, int cap);
int psx_ws_zorv_bg_undercap(int count);
uint32_t psx_ws_zorv_bg_bufbase(uint32_t address);
void psx_ws_zorv_bg_stage_init();
void psx_ws_zorv_bg_refill_all();
void gpu_ws_zorv_bg_record(uint32_t packet_address, int clut_id, int texpage, uint32_t color, int semi_mode, int raw);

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
// One logged backdrop value (base, dl, ext, cam and cnt from the interpreter).
struct BackdropRingEntry {
  uint32_t frame;
  uint32_t pc;
  int32_t o;    // before widening
  int32_t fin;  // after
  uint32_t base;
  uint32_t dl;
  int32_t k;   // 1 left edge, 2 right edge
  int32_t wc;  // the width constant
  int32_t ext;
  int32_t cam;
  int32_t cnt;
};
// Backdrop margin: > 0 pixels out, 0 none, < 0 the whole row (debug server).
extern int32_t g_ws_bd_margin;
// The ring as JSON members for the debug server; the length written.
int psx_ws_backdrop_ring_json(char* buf, int size);
// Set by the interpreter before it asks for a backdrop value (that value is
// then not logged again); cleared by psx_ws_backdrop_value.
extern int32_t g_ws_bd_from_interp;
// The backdrop span the interpreter's last backdrop rewrite saw.
extern uint32_t g_ws_backdrop_lo;
extern uint32_t g_ws_backdrop_hi;
int psx_ws_backdrop_preload();
// The widened backdrop coordinate (x unchanged while the wide view is off).
int32_t psx_ws_backdrop_value(int32_t x, int right_edge, int magnitude);
void psx_ws_backdrop_ring_note(uint32_t pc, int kind, int width, int32_t before, int32_t after, int32_t count,
                               uint32_t cam, uint32_t ext, uint32_t dl, uint32_t base);
// The stretch mapping of a backdrop x (low halfword; raw when unchanged).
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
