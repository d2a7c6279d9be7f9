// The OpenGL renderer's presentation: the VRAM, wide, CPU-image and blank
// paths, letterboxing, skipping a present when nothing shown changed, and
// the present-event ring.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "debug/debug_server.h"
#include "debug/latency_ring.h"
#include "gpu/gpu_gl_internal.h"

namespace {

// Event n is stored in slot n % kPresRingSize, so recording and lookup both depend on this one
// size.
constexpr size_t kPresRingSize = 4096;
constexpr int kPathVram = 0, kPathWide = 1, kPathCpu = 2, kPathBlank = 3;
constexpr int kCohPresent = 8;
// The card holds a 5-bit channel c as c * 8; the screen wants c * 255 / 31.
constexpr float kVramGain = 255.0f / 248.0f;

// Written by the main thread and by the interpolation thread: one lock for
// both, and the sequence only advances under it.
struct PresRing {
  std::mutex lock;
  GlPresentEvent ev[kPresRingSize];
  // Counts the events recorded since the last reset and is also the number the next event gets. It
  // runs past the ring size and is reduced only to pick a slot.
  uint64_t seq;
};
PresRing s_ring;

// A negative g_gl.probe means the environment has not been read yet; the answer is then cached as
// 0 or 1. Only a value starting with '1' turns the probe on. The caller here holds the ring lock,
// which also covers the cached value.
bool probe_on() {
  if (g_gl.probe < 0) {
    const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
    g_gl.probe = (v != nullptr && v[0] == '1') ? 1 : 0;
  }
  return g_gl.probe != 0;
}

int16_t i16(int v) { return static_cast<int16_t>(v); }

// Scissor off, full drawable; black behind a picture that does not cover it.
GlViewport begin_default_target(int force_4_3, bool always_clear) {
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(g_gl.win, &dw, &dh);
  const GlViewport vp = gl_letterbox(dw, dh, g_gl.aspect_num, g_gl.aspect_den, force_4_3);
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  // glClear obeys the scissor box, so a scissor left over from drawing would leave part of the
  // window uncleared.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glViewport(0, 0, dw, dh);
  if (always_clear || vp.x != 0 || vp.y != 0 || vp.w != dw || vp.h != dh) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  return vp;
}

void present_target_quad(GLuint tex, int tex_w, int sx, int sy, int sw, int sh, int linear, const GlViewport& vp,
                         float gain, int tex_h) {
  gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(vp.x, vp.y, vp.w, vp.h);
  gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  const GLint f = linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  gl.UseProgram(g_gl.present_prog);
  gl.Uniform1i(g_gl.present_u_tex, 0);
  gl.Uniform1f(g_gl.present_u_gain, gain);
  const float tw = static_cast<float>(tex_w), th = static_cast<float>(tex_h);
  // The source rectangle becomes texture fractions: x 320 and width 320 in a texture 1024 wide
  // give 0.3125 to 0.625.
  gl.Uniform4f(g_gl.present_u_uv_rect, static_cast<float>(sx) / tw, static_cast<float>(sy) / th,
               static_cast<float>(sx + sw) / tw, static_cast<float>(sy + sh) / th);
  gl_draw_fullscreen_triangle(g_gl.present_vao);
  gl.UseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void swap_main() {
  gl_interp_main_presents();
  latency_ring_mark(2);
  SDL_GL_SwapWindow(g_gl.win);
  latency_ring_mark(3);
}

// Tests the inclusive rectangle in 16 x 16 blocks, one word per block row and one bit per block
// column. Columns 8..40 touch blocks 0..2, so bits is 7. The coordinates must already be clipped
// to VRAM, as the shift needs a column index of 0..63. An empty rectangle counts as unchanged.
bool blocks_dirty(int x1, int y1, int x2, int y2) {
  if (x1 > x2 || y1 > y2) return false;
  uint64_t bits = 0;
  for (int c = x1 >> 4; c <= x2 >> 4; ++c) bits |= 1ull << c;
  for (int r = y1 >> 4; r <= y2 >> 4; ++r) {
    if (g_gl.present_dirty[r] & bits) return true;
  }
  return false;
}

// Clears every block the rectangle touches, even one it covers only in part. A later present of
// another rectangle is not misled by this, because it fails the comparison with the remembered
// rectangle and draws without asking the blocks.
void clear_blocks(int x1, int y1, int x2, int y2) {
  if (x1 > x2 || y1 > y2) return;
  uint64_t bits = 0;
  for (int c = x1 >> 4; c <= x2 >> 4; ++c) bits |= 1ull << c;
  for (int r = y1 >> 4; r <= y2 >> 4; ++r) g_gl.present_dirty[r] &= ~bits;
}

void remember(int path, int x, int y, int w, int h) {
  g_gl.last_present_path = path;
  g_gl.last_dx = x;
  g_gl.last_dy = y;
  g_gl.last_dw = w;
  g_gl.last_dh = h;
}

}  // namespace

// Fits the largest num:den picture into the drawable and centres it. At 4:3, 1920 x 1080 would
// need 1440 rows, so the height limits: width 1440, x 240. 1000 x 1000 needs only 750 rows, so y
// is 125. The products are 64-bit so that large sizes cannot overflow.
GlViewport gl_letterbox(int dw, int dh, int num, int den, int force_4_3) {
  if (force_4_3) {
    num = 4;
    den = 3;
  }
  if (num <= 0 || den <= 0) {
    num = 4;
    den = 3;
  }
  const int h = static_cast<int>(static_cast<int64_t>(dw) * den / num);
  if (dh < h) {
    const int w = static_cast<int>(static_cast<int64_t>(dh) * num / den);
    return GlViewport{(dw - w) / 2, 0, w, dh};
  }
  return GlViewport{0, (dh - h) / 2, dw, h};
}

// The presents here call this after drawing and before the swap, because the probe reads the back
// buffer, whose contents are undefined once swapped.
void gl_pres_record(int path, int sx, int sy, int sw, int sh, const GlViewport& vp) {
  GlPresentEvent e{};
  e.frame = static_cast<uint32_t>(s_frame_count);
  e.ticks = SDL_GetTicks();
  e.path = static_cast<uint8_t>(path);
  e.src[0] = i16(sx), e.src[1] = i16(sy), e.src[2] = i16(sw), e.src[3] = i16(sh);
  e.viewport[0] = i16(vp.x), e.viewport[1] = i16(vp.y), e.viewport[2] = i16(vp.w), e.viewport[3] = i16(vp.h);
  std::lock_guard<std::mutex> hold(s_ring.lock);
  if (probe_on()) {
    // glGetError also clears the flag it returns, so with the probe on, later checks no longer see
    // this error.
    e.gl_error = static_cast<uint16_t>(glGetError());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (vp.w > 0 && vp.h > 0) {
      glReadPixels(vp.x + vp.w / 2, vp.y + vp.h / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, e.probe_rgb);
    }
    if (path == kPathVram && sw > 0 && sh > 0) {
      const int s = g_gl.scale;
      gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.hr_fbo);
      // Native coordinates are scaled to the hi-res picture: sx 0, sw 320 at scale 2 reads column
      // 320.
      glReadPixels(s * (sx + sw / 2), s * (sy + sh / 2), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, e.vram_probe_rgb);
      gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      e.vram_probe_valid = 1;
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  s_ring.ev[s_ring.seq % kPresRingSize] = e;
  ++s_ring.seq;
}

void gl_pres_reset() {
  std::lock_guard<std::mutex> hold(s_ring.lock);
  // The old events stay in the array but cannot be read, since a lookup refuses any n not below
  // seq.
  s_ring.seq = 0;
}

uint64_t gl_renderer_pres_total() {
  std::lock_guard<std::mutex> hold(s_ring.lock);
  return s_ring.seq;
}

int gl_renderer_pres_get(uint64_t n, GlPresentEvent* out) {
  std::lock_guard<std::mutex> hold(s_ring.lock);
  // Refuses events not yet recorded and those already overwritten. With seq at 5000, n may be
  // 904..4999; 903 is 4097 back and its slot holds a newer event.
  if (out == nullptr || n >= s_ring.seq || s_ring.seq - n > kPresRingSize) return 0;
  *out = s_ring.ev[n % kPresRingSize];
  return 1;
}

void gl_renderer_present_vram(int x, int y, int w, int h, int linear, int force_4_3) {
  if (g_gl.ctx == nullptr || !g_gl.raster_ok) return;
  // Queued drawing has to be carried out before the dirty blocks are tested and the picture is
  // shown.
  gl_flush_pending();
  gl_perf_present_enter();
  const int x1 = std::max(x, 0), y1 = std::max(y, 0);
  const int x2 = std::min(x + w - 1, kGlVramW - 1), y2 = std::min(y + h - 1, kGlVramH - 1);
  // The unclipped rectangle is compared, together with the path, so a CPU or blank present in
  // between forces a redraw.
  const bool same = g_gl.last_present_path == kPathVram && g_gl.last_dx == x && g_gl.last_dy == y &&
                    g_gl.last_dw == w && g_gl.last_dh == h;
  if (same && !blocks_dirty(x1, y1, x2, y2)) return;  // the window keeps its picture
  const GlViewport vp = begin_default_target(force_4_3, false);
  if (gl_interp_active() && w > 0 && h > 0) {
    // A captured frame is neither drawn nor swapped here, but it counts as shown: its blocks are
    // cleared and its rectangle remembered.
    if (interp_capture(g_gl.hr_fbo, x, y, w, h, linear, force_4_3, kPathVram)) {
      clear_blocks(x1, y1, x2, y2);
      remember(kPathVram, x, y, w, h);
      return;
    }
  }
  present_target_quad(g_gl.hr_tex, kGlVramW, x, y, w, h, linear, vp, kVramGain, kGlVramH);
  gl_pres_record(kPathVram, x, y, w, h, vp);
  swap_main();
  clear_blocks(x1, y1, x2, y2);
  remember(kPathVram, x, y, w, h);
  gl_coh_record(kCohPresent, x, y, x + w - 1, y + h - 1);
}

int gl_renderer_present_wide_fbo(int base_x, int y, int h, int linear) {
  if (g_gl.ctx == nullptr || !g_gl.raster_ok || h <= 0) return 0;
  int w = 0;
  GLuint tex = 0, fbo = 0;
  // Fails before any window state is touched, so the caller can still present a CPU image.
  if (!gl_wide_surface_of(base_x, &w, &tex, &fbo)) return 0;
  gl_flush_pending();
  // The wide picture spans the whole width of its rows: any change in them
  // counts.
  const int y1 = std::max(y, 0), y2 = std::min(y + h - 1, kGlVramH - 1);
  const bool same = g_gl.last_present_path == kPathWide && g_gl.last_dx == base_x && g_gl.last_dy == y &&
                    g_gl.last_dw == w && g_gl.last_dh == h;
  gl_perf_present_enter();
  if (same && !blocks_dirty(0, y1, kGlVramW - 1, y2)) return 1;  // the window keeps its picture
  const GlViewport vp = begin_default_target(0, false);
  // In the fast path the surface lacks draws that stayed inside the 4:3 part, so that part is
  // copied in before the surface is captured or shown.
  gl_wide_blit_center(fbo, base_x);
  if (gl_interp_active()) {
    const int captured = interp_capture(fbo, 0, y, w, h, linear, 0, kPathWide);
    if (captured) {
      clear_blocks(0, y1, kGlVramW - 1, y2);
      remember(kPathWide, base_x, y, w, h);
      return captured;
    }
  }
  present_target_quad(tex, w, 0, y, w, h, linear, vp, kVramGain, kGlVramH);
  gl_pres_record(kPathWide, base_x, y, w, h, vp);
  swap_main();
  clear_blocks(0, y1, kGlVramW - 1, y2);
  remember(kPathWide, base_x, y, w, h);
  gl_coh_record(kCohPresent, 0, y, w - 1, y + h - 1);
  return 1;
}

void gl_renderer_present(const uint32_t* pixels, int w, int h, int linear, int force_4_3) {
  if (g_gl.ctx == nullptr || pixels == nullptr || w <= 0 || h <= 0) return;
  gl_interp_reset_history();
  const GlViewport vp = begin_default_target(force_4_3, true);
  glBindTexture(GL_TEXTURE_2D, g_gl.present_tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // The texture storage is reused while the size stays the same and reallocated otherwise.
  if (w == g_gl.present_w && h == g_gl.present_h) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    g_gl.present_w = w;
    g_gl.present_h = h;
  }
  // The gain is 1 because a CPU image already uses the full 0..255 range.
  present_target_quad(g_gl.present_tex, w, 0, 0, w, h, linear, vp, 1.0f, h);
  gl_pres_record(kPathCpu, 0, 0, w, h, vp);
  swap_main();
  // The path alone is enough to make the next VRAM or wide present draw; the remembered rectangle
  // can stay stale.
  g_gl.last_present_path = kPathCpu;
}

void gl_renderer_present_blank() {
  if (g_gl.ctx == nullptr) return;
  gl_interp_reset_history();
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(g_gl.win, &dw, &dh);
  begin_default_target(0, true);
  // The event carries an empty source and the whole drawable as its viewport, so the probe samples
  // the window's centre.
  gl_pres_record(kPathBlank, 0, 0, 0, 0, GlViewport{0, 0, dw, dh});
  swap_main();
  g_gl.last_present_path = kPathBlank;
}
