// GP0 drawing packets 20h-7Fh (polylines aside): decoding, the draw offset,
// quads split into two triangles (or drawn as one rectangle when they are
// screen-aligned), and the calls into the renderer interface.
//
// Between decoding and the backend sit the widescreen hooks, which may move
// or widen a primitive; with widescreen off they change nothing. Every
// drawing packet first passes the bookkeeping that feeds the widescreen
// fall-back and the primitive census.
#include <cstdlib>

#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace {

// Turns one complete GP0 drawing packet into renderer calls. gp0_draw_packet does the per-packet
// bookkeeping, then picks an executor from the opcode bits; the executor decodes the words in
// s_gpu.gp0_cmd_buf, applies the widescreen hooks in packet coordinates, adds the draw offset and
// calls the backend. Textured polygons write their page field into s_gpu, and later textured
// rectangles read it from there, so packets must run in order. Semi-transparency and modulation
// are set in the renderer before the primitive that uses them.
constexpr uint32_t kShaded = 0x10;
constexpr uint32_t kTextured = 0x04;
constexpr uint32_t kQuad = 0x08;
// This flag and the next are tested on the whole command word, unlike the three above, which are
// tested on the opcode byte.
constexpr uint32_t kRawTexture = 1u << 24;
constexpr uint32_t kSemiTrans = 1u << 25;
// Pixels a polygon may stick out past either side of the screen before it counts as overhanging.
constexpr int kOverhangSlack = 24;
constexpr int kOverhangPolysPerFrame = 3;  // more than this makes an overhang frame
constexpr int kDefaultWidth = 320;
constexpr int kDefaultHeight = 240;

// The count outlives disarming, so the last capture stays readable until the next arming clears
// it.
struct ShadedQuadCaptureState {
  int armed;
  int count;
  ShadedQuadCapture buf[kShadedQuadCaptures];
};
ShadedQuadCaptureState s_sq_cap = {};

// A decoded polygon or line: vertices without the draw offset.
struct Prim {
  int n;
  int32_t x[4], y[4];
  uint32_t c24[4];
  int u[4], v[4];
  int clut_x, clut_y;
  int texpage;
};

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }
bool frame_is_43() { return gpu_ws_present_native_43() != 0; }
// Mode 2 alone is not enough: a frame presented as 4:3 must keep its primitives where the game put
// them.
bool native_wide_now() { return ws_mode == 2 && !frame_is_43(); }

const uint32_t* packet() { return s_gpu.gp0_cmd_buf; }
int semi_bit() { return (packet()[0] & kSemiTrans) != 0 ? 1 : 0; }

// The blend mode comes from the registers, which store_page may just have changed, so textured
// polygons must store their page before calling this.
void set_semi() { gr_set_semi_transparency(semi_bit(), s_gpu.semi_transparency); }

void set_modulation() {
  const uint32_t w = packet()[0];
  gr_set_color_modulation(static_cast<int>(w & 0xFF), static_cast<int>((w >> 8) & 0xFF),
                          static_cast<int>((w >> 16) & 0xFF), (w & kRawTexture) != 0 ? 1 : 0);
}

int raw_bit() { return (packet()[0] & kRawTexture) != 0 ? 1 : 0; }

// The upper half of the first UV word holds X in units of 16 pixels (6 bits) and Y in lines (9
// bits): 0x7812 gives X 288, Y 480.
void set_clut(Prim& p, uint32_t uv_word) {
  const uint32_t field = uv_word >> 16;
  p.clut_x = static_cast<int>((field & 0x3F) * 16);
  p.clut_y = static_cast<int>((field >> 6) & 0x1FF);
}

// A textured polygon's page field goes into the registers exactly as E1
// would set them (bit 11 aside).
void store_page(Prim& p, uint32_t uv1_word) {
  const uint32_t field = uv1_word >> 16;
  p.texpage = static_cast<int>(field & 0x1FF);
  s_gpu.texpage_x = static_cast<int32_t>(field & 0xF);
  s_gpu.texpage_y = static_cast<int32_t>((field >> 4) & 1);
  s_gpu.semi_transparency = static_cast<int32_t>((field >> 5) & 3);
  s_gpu.texpage_colors = static_cast<int32_t>((field >> 7) & 3);
}

// Packs the registers back into the layout store_page unpacks: 5, 1, 0 and 2 give 0x115 again.
int register_texpage() {
  return s_gpu.texpage_x | s_gpu.texpage_y << 4 | s_gpu.semi_transparency << 5 | s_gpu.texpage_colors << 7;
}

// Has no effect on the registers, because bookkeeping decodes each polygon once before its
// executor does. The page field is therefore left to the executor's store_page call.
Prim decode_polygon(uint32_t c) {
  const uint32_t* w = packet();
  Prim p = {};
  const bool shaded = (c & kShaded) != 0;
  const bool textured = (c & kTextured) != 0;
  p.n = (c & kQuad) != 0 ? 4 : 3;
  // Words per vertex. For opcode 3Ch the stride is 3, so the coordinates are in words 1, 4, 7 and
  // 10, with each later vertex's colour just before them and its UV just after.
  const int stride = 1 + (shaded ? 1 : 0) + (textured ? 1 : 0);
  for (int k = 0; k < p.n; ++k) {
    // Vertex k: [colour (k > 0, shaded)], xy, [uv].
    const int xy = 1 + k * stride;
    p.x[k] = gp0_vertex_x(w[xy]);
    p.y[k] = gp0_vertex_y(w[xy]);
    // The first colour shares its word with the opcode, which the mask removes. Unshaded polygons
    // repeat that colour for every vertex.
    p.c24[k] = (shaded ? (k == 0 ? w[0] : w[xy - 1]) : w[0]) & 0xFFFFFF;
    if (textured) {
      p.u[k] = static_cast<int>(w[xy + 1] & 0xFF);
      p.v[k] = static_cast<int>((w[xy + 1] >> 8) & 0xFF);
    }
  }
  if (textured) set_clut(p, w[2]);
  return p;
}

// Shifts all vertices by one amount taken from the horizontal extent, so the shape is not
// distorted. A configured anchor address turns this off.
void hud_shift_polygon(Prim& p) {
  if (!native_wide_now() || ws_anchor_addr != 0) return;
  int lo = p.x[0], hi = p.x[0];
  for (int k = 1; k < p.n; ++k) {
    lo = p.x[k] < lo ? p.x[k] : lo;
    hi = p.x[k] > hi ? p.x[k] : hi;
  }
  const int shift = ws_nw_hud_shift(lo, hi - lo);
  if (shift != 0) {
    for (int k = 0; k < p.n; ++k) p.x[k] += shift;
  }
}

int hud_shift_rect(int x, int w) { return native_wide_now() ? ws_nw_hud_shift(x, w) : 0; }

// The stretch takes the four-element arrays directly, so this is called for quads only.
void backdrop_stretch(Prim& p) {
  if (ws_nw_backdrop != 0 && native_wide_now()) ws_nw_backdrop_stretch_quad(p.x, p.y);
}

// Comes after the hooks, which work on coordinates without the offset.
void add_offset(Prim& p) {
  for (int k = 0; k < p.n; ++k) {
    p.x[k] += s_gpu.draw_offset_x;
    p.y[k] += s_gpu.draw_offset_y;
  }
}

uint16_t c15(const Prim& p, int k) { return gp0_rgb555(p.c24[k]); }

// ---- Bookkeeping

void polygon_span(const Prim& p, int* lo, int* hi) {
  *lo = *hi = p.x[0];
  for (int k = 1; k < p.n; ++k) {
    *lo = p.x[k] < *lo ? p.x[k] : *lo;
    *hi = p.x[k] > *hi ? p.x[k] : *hi;
  }
}

// A packet whose source address is unknown counts as untagged, as does everything while widescreen
// is off.
bool packet_tagged() {
  return ws_mode != 0 && s_gpu.gp0_cmd_source_addr != kUnknownSource && psx_ws_prim_is_tagged() != 0;
}

// Four or more overhanging untagged polygons make an overhang frame; two
// such frames in a row a sustained overhang.
void overhang_tally(int xmin, int xmax) {
  const int w = gpu_display_width_or(kDefaultWidth);
  // With a 320-pixel display, a polygon within -24 to 344 is not counted.
  if (xmin >= -kOverhangSlack && xmax <= w + kOverhangSlack) return;
  const uint32_t f = frame_now();
  if (ws_ovh_frame != f) {
    // The first overhanging polygon of a frame closes the previous tally. That count is kept only
    // if it belongs to the frame just before, else 0.
    ws_ovh_prev = (ws_ovh_frame + 1 == f) ? ws_ovh_count : 0;
    ws_ovh_frame = f;
    ws_ovh_count = 1;
    return;
  }
  ++ws_ovh_count;
  if (ws_ovh_count > kOverhangPolysPerFrame && ws_last_ovh_stamp != f) {
    // The old stamp is compared before it is overwritten. If frames 100 and 101 each have four
    // such polygons, the fourth in frame 101 marks it as sustained.
    if (ws_last_ovh_stamp == f - 1) ws_sust_ovh_stamp = f;
    ws_last_ovh_stamp = f;
  }
}

void bookkeeping(uint32_t c) {
  gpu_draw_frame_phase(c);
  const bool polygon = c < 0x40;
  // Lines and rectangles report just their first X as both ends of the span; only polygons get a
  // real extent. These are packet coordinates, before any shift or offset.
  int xmin = gp0_vertex_x(packet()[1]), xmax = xmin;
  if (polygon) polygon_span(decode_polygon(c), &xmin, &xmax);
  const bool tagged = packet_tagged();
  if (gpu_census_on()) {
    gpu_census_record(c, gp0_vertex_x(packet()[1]), gp0_vertex_y(packet()[1]), xmin, xmax, tagged ? 1 : 0);
  }
  if (polygon && !tagged) overhang_tally(xmin, xmax);
}

// ---- Polygons

void draw_triangle(uint32_t c, const Prim& p, int a, int b, int d) {
  const bool shaded = (c & kShaded) != 0;
  const bool textured = (c & kTextured) != 0;
  if (textured && shaded) {
    gr_draw_shaded_textured_triangle(p.x[a], p.y[a], p.u[a], p.v[a], p.c24[a], p.x[b], p.y[b], p.u[b], p.v[b],
                                     p.c24[b], p.x[d], p.y[d], p.u[d], p.v[d], p.c24[d], p.clut_x, p.clut_y,
                                     p.texpage, raw_bit());
  } else if (textured) {
    gr_draw_textured_triangle(p.x[a], p.y[a], p.u[a], p.v[a], p.x[b], p.y[b], p.u[b], p.v[b], p.x[d], p.y[d],
                              p.u[d], p.v[d], p.clut_x, p.clut_y, p.texpage);
  } else if (shaded) {
    gr_draw_gouraud_triangle(p.x[a], p.y[a], c15(p, a), p.x[b], p.y[b], c15(p, b), p.x[d], p.y[d], c15(p, d));
  } else {
    gr_draw_flat_triangle(p.x[a], p.y[a], p.x[b], p.y[b], p.x[d], p.y[d], c15(p, 0));
  }
}

// Vertices arrive in Z order, so the two halves of a quad share the edge between vertices 1 and 2.
void draw_prim(uint32_t c, const Prim& p) {
  draw_triangle(c, p, 0, 1, 2);
  if (p.n == 4) draw_triangle(c, p, 2, 1, 3);
}

void exec_triangle(uint32_t c) {
  Prim p = decode_polygon(c);
  // The page is in the second vertex's UV word: word 5 when a colour precedes that vertex,
  // otherwise word 4. It is stored before set_semi reads the blend mode.
  if ((c & kTextured) != 0) store_page(p, packet()[(c & kShaded) != 0 ? 5 : 4]);
  hud_shift_polygon(p);
  if ((c & kTextured) != 0 && (c & kShaded) == 0) set_modulation();
  set_semi();
  add_offset(p);
  draw_prim(c, p);
}

// A flat quad that covers the whole screen as an axis-aligned rectangle is
// drawn as one rectangle.
bool screen_filling(const Prim& p) {
  const int w = gpu_display_width_or(kDefaultWidth);
  const int h = gpu_display_height_or(kDefaultHeight);
  return p.x[0] == p.x[2] && p.x[1] == p.x[3] && p.y[0] == p.y[1] && p.y[2] == p.y[3] && p.x[0] < p.x[1] &&
         p.x[0] <= 0 && p.y[0] < p.y[2] && p.y[0] <= 0 && p.x[1] >= w && p.y[2] >= h;
}

void exec_flat_quad(uint32_t c) {
  Prim p = decode_polygon(c);
  if (screen_filling(p)) {
    int32_t x = p.x[0];
    int32_t width = p.x[1] - p.x[0];
    const int32_t height = p.y[2] - p.y[0];
    // Only x and width are passed by address, so the height and top edge stay as decoded. This
    // path returns before the backdrop and HUD hooks.
    ws_expand_fullscreen_rect(&x, p.y[0], &width, height);
    set_semi();
    gr_draw_flat_rect(x + s_gpu.draw_offset_x, p.y[0] + s_gpu.draw_offset_y, width, height, c15(p, 0));
    return;
  }
  backdrop_stretch(p);
  hud_shift_polygon(p);
  set_semi();
  add_offset(p);
  draw_prim(c, p);
}

void exec_shaded_quad(uint32_t c) {
  Prim p = decode_polygon(c);
  backdrop_stretch(p);
  hud_shift_polygon(p);
  add_offset(p);
  // Capture happens after the shifts and the offset, so it holds the coordinates sent to the
  // renderer. It stops at 32 quads even while armed.
  if (s_sq_cap.armed != 0 && s_sq_cap.count < kShadedQuadCaptures) {
    ShadedQuadCapture& q = s_sq_cap.buf[s_sq_cap.count++];
    for (int k = 0; k < 4; ++k) {
      q.x[k] = p.x[k];
      q.y[k] = p.y[k];
      q.colour[k] = p.c24[k];
    }
  }
  set_semi();
  draw_prim(c, p);
}

void exec_shaded_textured_quad(uint32_t c) {
  Prim p = decode_polygon(c);
  store_page(p, packet()[5]);
  hud_shift_polygon(p);
  set_semi();
  add_offset(p);
  draw_prim(c, p);
}

// ---- Lines

void exec_line(uint32_t c) {
  const uint32_t* w = packet();
  const bool shaded = (c & kShaded) != 0;
  Prim p = {};
  p.n = 2;
  p.x[0] = gp0_vertex_x(w[1]);
  p.y[0] = gp0_vertex_y(w[1]);
  p.c24[0] = w[0] & 0xFFFFFF;
  // A shaded line has its second colour in word 2, which moves the second vertex to word 3.
  const uint32_t xy1 = w[shaded ? 3 : 2];
  p.x[1] = gp0_vertex_x(xy1);
  p.y[1] = gp0_vertex_y(xy1);
  p.c24[1] = (shaded ? w[2] : w[0]) & 0xFFFFFF;
  hud_shift_polygon(p);
  set_semi();
  add_offset(p);
  if (shaded) {
    gr_draw_shaded_line(p.x[0], p.y[0], c15(p, 0), p.x[1], p.y[1], c15(p, 1));
  } else {
    gr_draw_line(p.x[0], p.y[0], p.x[1], p.y[1], c15(p, 0));
  }
}

// ---- Rectangles

void exec_flat_rect(uint32_t c) {
  const uint32_t* w = packet();
  int32_t x = gp0_vertex_x(w[1]);
  const int32_t y = gp0_vertex_y(w[1]);
  int32_t width, height;
  const uint32_t size_code = (c >> 3) & 3;  // 0 variable, 1 1x1, 2 8x8, 3 16x16
  if (size_code == 0) {
    width = static_cast<int32_t>(w[2] & 0xFFFF);
    height = static_cast<int32_t>(w[2] >> 16);
    // Oversized values are clamped, not wrapped: a width of 1280 becomes 1023.
    width = width > 1023 ? 1023 : width;
    height = height > 511 ? 511 : height;
    if (native_wide_now()) {
      const int sw = gpu_display_width_or(kDefaultWidth);
      const int sh = gpu_display_height_or(kDefaultHeight);
      // A rectangle covering the whole screen is widened by the margin on both sides. With a
      // margin of 40, X 0 and width 320 become -40 and 400.
      if (x <= 0 && x + width >= sw && y <= 0 && y + height >= sh) {
        const int m = ws_nw_offset();
        x -= m;
        width += 2 * m;
      }
    }
    x += hud_shift_rect(x, width);
  } else if (size_code == 3) {
    width = height = 16;
  } else {
    width = height = size_code == 1 ? 1 : 8;
    x += hud_shift_rect(x, width);
  }
  set_semi();
  gr_draw_flat_rect(x + s_gpu.draw_offset_x, y + s_gpu.draw_offset_y, width, height, gp0_rgb555(w[0]));
}

// Stretch mode squashes a variable sprite about its tag's anchor, or a HUD
// sprite toward the screen edge nearest its centre.
bool squash_variable_sprite(int32_t* x, int32_t w, int32_t* w_out) {
  *w_out = w;
  // Returns false with x unchanged when there is nothing to squash. A later false, from the last
  // line, can still leave x moved, because it only says that the width stayed the same.
  if (ws_xnum == ws_xden || frame_is_43() || w == 0) return false;
  int32_t a = 0;
  if (ws_tagged_anchor(&a) == 0) {
    if (ws_hud_sprt == 0) return false;
    const int sw = gpu_display_width_or(kDefaultWidth);
    // Six times the sprite's centre, which avoids fractions when comparing with thirds of the
    // screen. On a 320-pixel display a width of 40 gives 180 at X 10 (anchor 0), 960 at X 140
    // (anchor 160) and 1680 at X 260 (anchor 320).
    const int64_t e = 3 * (static_cast<int64_t>(w) + 2 * static_cast<int64_t>(*x));
    a = e < 2 * sw ? 0 : (e > 4 * sw ? sw : sw / 2);
  }
  *x = ws_squash_about(*x, a);
  // Rounds to the nearest pixel, with a minimum of 1: at 3/4 a width of 50 becomes 152 / 4 = 38.
  int32_t ws = static_cast<int32_t>((static_cast<int64_t>(ws_xnum) * w + ws_xden / 2) / ws_xden);
  *w_out = ws < 1 ? 1 : ws;
  return *w_out != w;
}

void capture_zorv_tile(uint32_t clut_field) {
  if (zorv_hostside_active() == 0) return;
  gpu_ws_zorv_bg_record(s_gpu.gp0_cmd_source_addr, static_cast<int>(clut_field & 0x7FFF), register_texpage(),
                        packet()[0], s_gpu.semi_transparency, raw_bit());
}

void exec_textured_rect(uint32_t c) {
  const uint32_t* w = packet();
  int32_t x = gp0_vertex_x(w[1]);
  const int32_t y = gp0_vertex_y(w[1]);
  const int u = static_cast<int>(w[2] & 0xFF);
  const int v = static_cast<int>((w[2] >> 8) & 0xFF);
  Prim p = {};
  set_clut(p, w[2]);
  // Rectangle packets have no page field, so the page is whatever the registers hold now.
  const int page = register_texpage();
  const uint32_t size_code = (c >> 3) & 3;
  bool scaled = false;
  int32_t width, height, draw_w;
  if (size_code == 0) {
    // Sizes are masked here, so a width of 1024 wraps to 0, unlike in flat rectangles, which
    // clamp.
    width = static_cast<int32_t>(w[3] & 0x3FF);
    height = static_cast<int32_t>((w[3] >> 16) & 0x1FF);
    const int32_t packet_w = width;
    scaled = squash_variable_sprite(&x, width, &draw_w);
    x += hud_shift_rect(x, packet_w);
  } else if (size_code == 1) {
    width = height = draw_w = 1;
    // The returned width is ignored: a 1x1 sprite may move but stays one pixel wide.
    if (ws_xnum != ws_xden && !frame_is_43()) ws_sprt_fixed_transform(&x, 1);
  } else {
    width = height = draw_w = size_code == 2 ? 8 : 16;
    if (ws_xnum != ws_xden && !frame_is_43()) {
      const int32_t fixed_w = ws_sprt_fixed_transform(&x, width);
      // A result of 0 or the original width leaves the tile on the unscaled path.
      if (fixed_w != 0 && fixed_w != width) {
        scaled = true;
        draw_w = fixed_w;
      }
    }
    x += hud_shift_rect(x, width);
    if (size_code == 3) capture_zorv_tile(w[2] >> 16);
  }
  set_modulation();
  set_semi();
  x += s_gpu.draw_offset_x;
  const int32_t yo = y + s_gpu.draw_offset_y;
  // With E1's flip bits the console walks the texels downward from the
  // first drawn column or row: column i of an X-flipped rectangle shows
  // texel u + 1 - i, row j of a Y-flipped one texel v - j (both AND 0xFF,
  // the texture window after). That is the mirrored span of the stretched
  // slot, whose pixel i takes u_start + i * (u_end - u_start) / w.
  const bool flip_x = s_gpu.texrect_flip_x != 0, flip_y = s_gpu.texrect_flip_y != 0;
  // With u 16 and width 8 the flipped span runs from 17 to 9, so the columns show texels 17 down
  // to 10.
  const int u_start = flip_x ? u + 1 : u, u_end = flip_x ? u + 1 - width : u + width;
  const int v_end = flip_y ? v - height : v + height;
  // The scaled call spreads `width` texels over draw_w pixels. In the plain call the two widths
  // are equal, so `width` serves for both.
  if (scaled || flip_x || flip_y) {
    gr_draw_textured_rect_scaled(x, yo, draw_w, height, u_start, v, u_end, v_end, p.clut_x, p.clut_y, page);
  } else {
    gr_draw_textured_rect(x, yo, width, height, u, v, p.clut_x, p.clut_y, page);
  }
}

}  // namespace

// The first packet of a new frame clears the phase flag. An opcode from 30h to 3Fh, a shaded
// polygon, then sets it for the rest of that frame.
void gpu_draw_frame_phase(uint32_t command) {
  const uint32_t f = frame_now();
  if (f != s_bg_phase_frame) {
    s_bg_phase_frame = f;
    s_bg_phase_over = 0;
  }
  if (command >= 0x30 && command <= 0x3F) {
    ws_last_3d_stamp = f;
    s_bg_phase_over = 1;
  }
}

void gp0_exec_textured_quad() {
  const uint32_t c = packet()[0] >> 24;
  Prim p = decode_polygon(c);
  store_page(p, packet()[4]);
  int32_t a = 0;
  if (ws_tagged_anchor(&a) != 0) {
    // All four vertices are squashed about the same anchor, so edges that were vertical stay
    // vertical and the rectangle test below still works.
    for (int k = 0; k < 4; ++k) p.x[k] = ws_squash_about(p.x[k], a);
  }
  const bool skip_hud = ws_nw_backdrop != 0 && ws_mode != 2;
  if (!skip_hud) {
    backdrop_stretch(p);
    hud_shift_polygon(p);
  }
  set_modulation();
  set_semi();
  add_offset(p);
  // Both the corners and their texture coordinates must be axis-aligned. A texture turned by 90
  // degrees has differing U at vertices 0 and 2 and goes to the triangles.
  const bool sprite = p.y[0] == p.y[1] && p.y[2] == p.y[3] && p.x[0] == p.x[2] && p.x[1] == p.x[3] &&
                      p.u[0] == p.u[2] && p.u[1] == p.u[3] && p.v[0] == p.v[1] && p.v[2] == p.v[3];
  if (sprite) {
    const int width = std::abs(p.x[1] - p.x[0]);
    const int height = std::abs(p.y[2] - p.y[0]);
    // A quad with no width or height falls through to the triangle path.
    if (width != 0 && height != 0) {
      const bool left0 = p.x[0] < p.x[1];
      const bool top0 = p.y[0] < p.y[2];
      const int x = left0 ? p.x[0] : p.x[1];
      const int y = top0 ? p.y[0] : p.y[2];
      // The texture ends are swapped along with the corners. A quad from X 100 to 84 with U 0 to
      // 16 is drawn at X 84 with U running from 16 to 0.
      const int ul = left0 ? p.u[0] : p.u[1], ur = left0 ? p.u[1] : p.u[0];
      const int vt = top0 ? p.v[0] : p.v[2], vb = top0 ? p.v[2] : p.v[0];
      // The plain call needs one texel per pixel in the forward direction. The mirrored example
      // gives -16 against a width of 16 and so takes the scaled call.
      if (ur - ul == width && vb - vt == height) {
        gr_draw_textured_rect(x, y, width, height, ul, vt, p.clut_x, p.clut_y, p.texpage);
      } else {
        gr_draw_textured_rect_scaled(x, y, width, height, ul, vt, ur, vb, p.clut_x, p.clut_y, p.texpage);
      }
      return;
    }
  }
  draw_prim(c, p);
}

// Bookkeeping and the draw count come before the range check, so they also include opcodes that
// draw nothing here. The renderer calls follow, so the frame phase is current when the hooks run.
void gp0_draw_packet(uint32_t c) {
  bookkeeping(c);
  ++s_gp0_count.draw;
  if (c < 0x20 || c > 0x7F) return;
  if (c < 0x40) {
    // The two lowest opcode bits do not affect the choice: 2Ch to 2Fh all reach the textured quad.
    if ((c & kQuad) == 0) {
      exec_triangle(c);
    } else if ((c & (kShaded | kTextured)) == 0) {
      exec_flat_quad(c);
    } else if ((c & (kShaded | kTextured)) == kTextured) {
      gp0_exec_textured_quad();
    } else if ((c & (kShaded | kTextured)) == kShaded) {
      exec_shaded_quad(c);
    } else {
      exec_shaded_textured_quad(c);
    }
  } else if (c < 0x60) {
    exec_line(c);
  } else if ((c & kTextured) != 0) {
    exec_textured_rect(c);
  } else {
    exec_flat_rect(c);
  }
}

// Arming again discards what was captured before.
void gpu_arm_shaded_quad_capture() {
  s_sq_cap.armed = 1;
  s_sq_cap.count = 0;
}

// The pointer refers to the static buffer, whose contents hold until quads are captured after the
// next arming.
int gpu_get_shaded_quad_capture(const ShadedQuadCapture** out) {
  s_sq_cap.armed = 0;
  if (out != nullptr) *out = s_sq_cap.buf;
  return s_sq_cap.count;
}
