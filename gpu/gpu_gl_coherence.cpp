// The three copies of video memory under the OpenGL renderer and how they
// are kept in step, lazily:
// - CPU writes land in the CPU copy and are queued as at most 16 rectangles,
//   uploaded to the hi-res picture and the native copy on the card only when
//   the card next draws, reads, presents or samples;
// - card drawing grows one pack-dirty rectangle, converted into the native
//   16-bit copy only when something samples or reads it;
// - the CPU copy is refreshed from the native copy, whole, only when the CPU
//   side reads video memory after the card has drawn.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "debug/debug_server.h"
#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_sw_renderer.h"

namespace {

// Moves pixels between the copies and logs the moves in an event ring. The CPU-side slots write
// through the software renderer and queue rectangles; flushing sends those to both card textures,
// and packing turns hi-res pixels into native words. A read of the native copy needs a fixed
// order: batched primitives, queued uploads, pack, then the read, as gl_ensure_cpu does it. The
// shared state is in g_gl, where up, pack.valid and gpu_dirty tell which copy is behind. Until
// raster_ok is set, writes still queue but the slots here make no GL calls.
constexpr size_t kCohRingSize = 65536;
// Event kinds for gl_coh_record. Of these, kCohFlush alone also marks present tiles: a CPU
// transfer logged as kCohUpload changes the picture on the card when it is flushed, not when it is
// queued.
constexpr int kCohFlush = 1, kCohPack = 6, kCohEnsure = 7, kCohUpload = 9, kCohPeek = 10, kCohDiff = 11;
// Differences number 0, 977, 1954 and so on up to 6839 are sampled, which spreads the eight
// samples over a large mismatch instead of bunching them at its top.
constexpr uint32_t kDiffSampleStride = 977;
constexpr int kDiffSamples = 8;

// seq counts events since the last reset and does not wrap with the ring: the next slot is seq %
// kCohRingSize, so older events are overwritten in place.
struct CohRing {
  CoherenceEvent ev[kCohRingSize];
  uint64_t seq;
};
CohRing s_coh;

bool ready() { return g_gl.raster_ok != 0; }

// A negative perf_diag means the environment has not been asked yet; the answer is then cached.
// Unset, empty, or anything starting with '0' counts as off.
bool perf_diag_on() {
  if (g_gl.perf_diag < 0) {
    const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
    g_gl.perf_diag = (v != nullptr && v[0] != '\0' && v[0] != '0') ? 1 : 0;
  }
  return g_gl.perf_diag != 0;
}

int16_t i16(int v) { return static_cast<int16_t>(v); }

// Queues a rectangle given by its corner and size, split where it wraps.
void queue_wrapped(int x, int y, int w, int h) {
  int parts[4][4];
  const int n = gl_wrap_split(x, y, w, h, parts);
  for (int i = 0; i < n; ++i) {
    // Sizes become inclusive corners here: x = 1000, w = 48 is queued as columns 1000..1023 and
    // 0..23.
    gl_up_add(parts[i][0], parts[i][1], parts[i][0] + parts[i][2] - 1, parts[i][1] + parts[i][3] - 1);
  }
}

// Reads the whole native copy into `out` (1024 x 512 words).
void read_raw(uint16_t* out) {
  // Returns whatever raw_fbo holds now, so callers flush the queue and pack before calling.
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.raw_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, kGlVramW, kGlVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace

// ---- The queue's merge rules (pure)

void gl_upload_queue_add(GlUploadQueue& q, int x1, int y1, int x2, int y2, int ready_now, int* flushed) {
  if (flushed != nullptr) *flushed = 0;
  // Corners are inclusive. Just the right and bottom ends are clamped, so callers pass x1 and y1
  // already non-negative.
  x2 = std::min(x2, kGlVramW - 1);
  y2 = std::min(y2, kGlVramH - 1);
  if (x2 < x1 || y2 < y1) return;
  // The first entry that can absorb the rectangle ends the scan, so entries may come to overlap.
  // That costs repeated work but not correctness, because pixels are fetched from the CPU copy at
  // flush time, not when queued.
  for (int i = 0; i < q.n; ++i) {
    int32_t* p = q.r[i];
    if (x1 >= p[0] && y1 >= p[1] && x2 <= p[2] && y2 <= p[3]) return;
    if (x1 <= p[0] && y1 <= p[1] && x2 >= p[2] && y2 >= p[3]) {
      p[0] = x1, p[1] = y1, p[2] = x2, p[3] = y2;
      return;
    }
    // Same rows with touching or overlapping columns join exactly, adding no unwritten pixel:
    // 0..15 plus 16..31 passes 16 <= 15 + 1 and becomes 0..31. A row written pixel by pixel thus
    // stays one entry.
    if (y1 == p[1] && y2 == p[3] && x1 <= p[2] + 1 && x2 >= p[0] - 1) {
      p[0] = std::min(p[0], x1), p[2] = std::max(p[2], x2);
      return;
    }
    if (x1 == p[0] && x2 == p[2] && y1 <= p[3] + 1 && y2 >= p[1] - 1) {
      p[1] = std::min(p[1], y1), p[3] = std::max(p[3], y2);
      return;
    }
  }
  // When nothing merged and the queue is full, there are two ways out. With the card ready, the
  // entries are dropped and flushed is set, so the caller must upload them itself. Otherwise all
  // fold into one bounding box; that box also covers unwritten pixels, which would replace newer
  // card pixels with stale CPU ones if the card had been drawing.
  if (q.n == kGlMaxUploads) {
    if (ready_now) {
      if (flushed != nullptr) *flushed = 1;
      q.n = 0;
    } else {
      for (int i = 0; i < q.n; ++i) {
        x1 = std::min(x1, static_cast<int>(q.r[i][0]));
        y1 = std::min(y1, static_cast<int>(q.r[i][1]));
        x2 = std::max(x2, static_cast<int>(q.r[i][2]));
        y2 = std::max(y2, static_cast<int>(q.r[i][3]));
      }
      q.n = 0;
    }
  }
  int32_t* p = q.r[q.n++];
  p[0] = x1, p[1] = y1, p[2] = x2, p[3] = y2;
}

// ---- Shared with the other files

int gl_wrap_split(int x, int y, int w, int h, int out[4][4]) {
  // Masking also wraps negative positions (-8 becomes 1016), and capping the size at one VRAM
  // keeps a part from covering the same pixel twice.
  x &= kGlVramW - 1;
  y &= kGlVramH - 1;
  w = std::min(w, kGlVramW);
  h = std::min(h, kGlVramH);
  // The second width or height is what runs past the edge, zero or less when nothing wraps. For x
  // = 1000, w = 100 the widths are 24 at column 1000 and 76 at column 0. An empty size yields no
  // parts.
  const int xs[2] = {x, 0}, ws[2] = {std::min(w, kGlVramW - x), x + w - kGlVramW};
  const int ys[2] = {y, 0}, hs[2] = {std::min(h, kGlVramH - y), y + h - kGlVramH};
  int n = 0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      if (ws[i] < 1 || hs[j] < 1) continue;
      out[n][0] = xs[i], out[n][1] = ys[j], out[n][2] = ws[i], out[n][3] = hs[j];
      ++n;
    }
  }
  return n;
}

void gl_up_add(int x1, int y1, int x2, int y2) {
  // A full queue is uploaded before it restarts, so the copy of it is taken
  // first and the pure rule decides.
  if (g_gl.up.n == kGlMaxUploads && ready()) {
    // A full queue can still absorb the rectangle by merging, so the rule is tried on a copy and
    // the upload happens just when the copy reports a restart.
    GlUploadQueue probe = g_gl.up;
    int flushed = 0;
    gl_upload_queue_add(probe, x1, y1, x2, y2, 1, &flushed);
    if (flushed) gl_flush_cpu_upload();
  }
  gl_upload_queue_add(g_gl.up, x1, y1, x2, y2, ready() ? 1 : 0, nullptr);
}

// Works in two stages: the rectangles go into up_tex and raw_tex, then are drawn from up_tex into
// the hi-res target. Since the native copy is written directly, uploads need no pack.
void gl_flush_cpu_upload() {
  GlState& s = g_gl;
  const bool diag = perf_diag_on();
  if (diag) {
    ++s.up_diag.flushes;
    s.up_diag.rects += static_cast<uint64_t>(s.up.n);
  }
  // Batched primitives were issued before these uploads and sample raw_tex, so they must be drawn
  // while it still holds the old texels.
  gl_flush_tex_batch();
  const GlUploadQueue q = s.up;
  s.up.n = 0;
  uint64_t t_conv = 0, t_tex = 0;
  for (int i = 0; i < q.n; ++i) {
    const int x1 = q.r[i][0], y1 = q.r[i][1], x2 = q.r[i][2], y2 = q.r[i][3];
    const int w = x2 - x1 + 1, h = y2 - y1 + 1;
    gl_coh_record(kCohFlush, x1, y1, x2, y2);
    const uint64_t t0 = diag ? SDL_GetPerformanceCounter() : 0;
    for (int y = 0; y < h; ++y) {
      const uint16_t* src = s.vram + static_cast<size_t>(y1 + y) * kGlVramW + x1;
      // Rows are packed tightly at width w, and conv has room for a whole VRAM, so the largest
      // rectangle fits.
      uint32_t* dst = s.conv + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        const uint32_t p = src[x];
        // Each channel is stored as c * 8 and the mask bit fills alpha: 0x801F gives 0xFF0000F8,
        // red 248 with the bit set.
        dst[x] = ((p & 31u) << 3) | (((p >> 5) & 31u) << 11) | (((p >> 10) & 31u) << 19) |
                 ((p & 0x8000u) ? 0xFF000000u : 0u);
      }
    }
    const uint64_t t1 = diag ? SDL_GetPerformanceCounter() : 0;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, s.up_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x1, y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s.conv);
    glBindTexture(GL_TEXTURE_2D, s.raw_tex);
    // The source is a window inside the full-width CPU copy, so rows are 1024 words apart. The
    // setting must return to 0, or the next tightly packed upload would be read with the wrong
    // stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, kGlVramW);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x1, y1, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    s.vram + static_cast<size_t>(y1) * kGlVramW + x1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (diag) {
      s.up_diag.pixels += static_cast<uint64_t>(w) * h;
      t_conv += t1 - t0;
      t_tex += SDL_GetPerformanceCounter() - t1;
    }
  }
  const uint64_t t2 = diag ? SDL_GetPerformanceCounter() : 0;
  const int sc = s.scale;
  gl.BindFramebuffer(GL_FRAMEBUFFER, s.hr_fbo);
  glViewport(0, 0, kGlVramW * sc, kGlVramH * sc);
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  // Together with GL_ALWAYS below, this writes the reference value to the stencil for the
  // fragments that survive, keeping stencil bit 0 equal to the mask bit.
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  gl.UseProgram(s.blit_prog);
  gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s.up_tex);
  gl.Uniform1i(s.blit_u_src, 0);
  gl.Uniform1i(s.blit_u_maskset, 0);
  // Dividing by the scale repeats a native texel over its block: at scale 2, hi-res columns 20 and
  // 21 both read texel 10.
  gl.Uniform1i(s.blit_u_src_div, sc);
  gl.Uniform2i(s.blit_u_src_off, 0, 0);
  gl.BindVertexArray(s.blit_vao);
  gl.BindBuffer(GL_ARRAY_BUFFER, s.blit_vbo);
  for (int i = 0; i < q.n; ++i) {
    const int x1 = q.r[i][0], y1 = q.r[i][1], x2 = q.r[i][2], y2 = q.r[i][3];
    glScissor(x1 * sc, y1 * sc, (x2 - x1 + 1) * sc, (y2 - y1 + 1) * sc);
    const float fx1 = static_cast<float>(x1), fy1 = static_cast<float>(y1);
    const float fx2 = static_cast<float>(x2 + 1), fy2 = static_cast<float>(y2 + 1);
    const float quad[12] = {fx1, fy1, fx2, fy1, fx1, fy2, fx2, fy1, fx1, fy2, fx2, fy2};
    gl.BufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    // The stencil reference is fixed for a draw, so the rectangle is drawn twice: pass 1 keeps
    // texels without the mask bit and writes 0, pass 2 keeps those with it and writes 1.
    for (int pass = 1; pass <= 2; ++pass) {
      glStencilFunc(GL_ALWAYS, pass - 1, 1);
      gl.Uniform1i(s.blit_u_stp_pass, pass);
      glDrawArrays(GL_TRIANGLES, 0, 6);
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_end_draw();
  if (diag) {
    s.up_diag.convert_ticks += t_conv;
    s.up_diag.texture_ticks += t_tex;
    s.up_diag.blit_ticks += SDL_GetPerformanceCounter() - t2;
  }
}

// The batch is flushed even when no upload waits, because its primitives are card drawing that a
// reader must see.
void gl_flush_pending() {
  gl_flush_tex_batch();
  if (g_gl.up.n > 0) gl_flush_cpu_upload();
}

// Keeps one bounding box, so (0,0)-(15,15) and (100,0)-(107,7) give (0,0)-(107,15). The undrawn
// pixels between are merely packed again from the hi-res target.
void gl_pack_extend(int x1, int y1, int x2, int y2) {
  GlPackDirty& p = g_gl.pack;
  if (!p.valid) {
    p = GlPackDirty{x1, y1, x2, y2, 1};
    return;
  }
  p.x1 = std::min(p.x1, x1);
  p.y1 = std::min(p.y1, y1);
  p.x2 = std::max(p.x2, x2);
  p.y2 = std::max(p.y2, y2);
}

// Does not test valid: callers check it or extend the rectangle first.
void gl_pack_flush() {
  GlState& s = g_gl;
  const GlPackDirty p = s.pack;
  s.pack.valid = 0;
  gl_coh_record(kCohPack, p.x1, p.y1, p.x2, p.y2);
  gl.BindFramebuffer(GL_FRAMEBUFFER, s.raw_fbo);
  glViewport(0, 0, kGlVramW, kGlVramH);
  glEnable(GL_SCISSOR_TEST);
  // The triangle covers the whole target; the scissor is what limits the pack to the dirty
  // rectangle.
  glScissor(p.x1, p.y1, p.x2 - p.x1 + 1, p.y2 - p.y1 + 1);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  gl.UseProgram(s.pack_prog);
  gl.ActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s.hr_tex);
  gl.Uniform1i(s.pack_u_hr, 0);
  gl.Uniform1i(s.pack_u_scale, s.scale);
  gl_draw_fullscreen_triangle(s.empty_vao);
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_end_draw();
}

void gl_ensure_cpu() {
  // Must come first: the read below replaces the entire CPU copy, so a CPU write still waiting in
  // the queue would be lost.
  gl_flush_pending();
  if (g_gl.pack.valid) gl_pack_flush();
  read_raw(g_gl.vram);
  g_gl.gpu_dirty = 0;
  gl_coh_record(kCohEnsure, 0, 0, kGlVramW - 1, kGlVramH - 1);
}

void gl_mark_present_dirty(int x1, int y1, int x2, int y2) {
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, kGlVramW - 1);
  y2 = std::min(y2, kGlVramH - 1);
  if (x1 > x2 || y1 > y2) return;
  uint64_t bits = 0;
  for (int c = x1 >> 4; c <= x2 >> 4; ++c) bits |= 1ull << c;
  for (int r = y1 >> 4; r <= y2 >> 4; ++r) g_gl.present_dirty[r] |= bits;
}

// More than a log: kinds 1, 2, 4 and 5 also mark the present tiles, so leaving out such a call
// would leave changed pixels unmarked.
void gl_coh_record(int kind, int x1, int y1, int x2, int y2) {
  CoherenceEvent& e = s_coh.ev[s_coh.seq % kCohRingSize];
  e = CoherenceEvent{static_cast<uint32_t>(s_frame_count), static_cast<uint8_t>(kind), i16(x1), i16(y1), i16(x2),
                     i16(y2)};
  ++s_coh.seq;
  if (kind == 1 || kind == 2 || kind == 4 || kind == 5) gl_mark_present_dirty(x1, y1, x2, y2);
}

// Old events stay in the ring but become unreachable, since lookups are checked against seq.
void gl_coh_reset() { s_coh.seq = 0; }

// ---- Slots

// A CPU write needs no read-back first: only the written pixels are queued,
// and the CPU copy holds them exactly.
void glb_vram_write(int x, int y, uint16_t pixel) {
  sw_vram_write(x, y, pixel);
  gl_up_add(x & (kGlVramW - 1), y & (kGlVramH - 1), x & (kGlVramW - 1), y & (kGlVramH - 1));
}

uint16_t glb_vram_read(int x, int y) {
  if (ready() && g_gl.gpu_dirty) gl_ensure_cpu();
  return sw_vram_read(x, y);
}

void glb_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels) {
  sw_vram_transfer_in(x, y, w, h, pixels);
  if (w > 0 && h > 0) queue_wrapped(x, y, w, h);
  // The event keeps the unwrapped corners, unlike the queued parts.
  gl_coh_record(kCohUpload, x, y, x + w - 1, y + h - 1);
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  if (ready() && g_gl.gpu_dirty) gl_ensure_cpu();
  sw_vram_transfer_out(x, y, w, h, out);
}

int glb_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  if (ready() && g_gl.gpu_dirty) gl_ensure_cpu();
  return sw_render_display(out, pitch, x, y, w, h);
}

void gl_rgba_to_display(const uint8_t* rgba, int w, int h, uint32_t* out, int pitch) {
  // Rounds to the nearest 5-bit step; 255 would give 32, hence the cap at 31.
  const auto c5 = [](uint8_t v) { return static_cast<uint32_t>(std::min((v + 4) >> 3, 31)); };
  for (int row = 0; row < h; ++row) {
    auto* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<std::ptrdiff_t>(row) * pitch);
    const uint8_t* src = rgba + static_cast<size_t>(row) * w * 4;
    for (int c = 0; c < w; ++c, src += 4) {
      const uint32_t r = c5(src[0]), g = c5(src[1]), b = c5(src[2]);
      // Repeating the top bits widens 5 bits to 8: 31 becomes 255 and 16 becomes 132. pitch is in
      // bytes, and red moves to bits 16 to 23.
      dst[c] = 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
    }
  }
}

// Above scale 1 the picture at the internal scale exists only on the card
// (the software renderer runs at scale 1 beside it): it is read from the
// hi-res target, each channel back to 5 bits and widened as the native
// readout does.
int glb_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  const int s = g_gl.scale;
  if (!ready() || s <= 1 || w <= 0 || h <= 0 || out == nullptr) {
    if (ready() && g_gl.gpu_dirty) gl_ensure_cpu();
    return sw_render_display_hires(out, pitch, x, y, w, h);
  }
  uint8_t* const rgba = g_gl.hires_rgba;
  if (rgba == nullptr) return 0;
  // The staging holds one VRAM at the scale: a picture is read at most that
  // large (a display never is larger).
  w = std::min(w, kGlVramW);
  h = std::min(h, kGlVramH);
  // No pack is needed, as the hi-res target itself is read.
  gl_flush_pending();
  int parts[4][4];
  const int n = gl_wrap_split(x, y, w, h, parts);
  const int ox0 = x & (kGlVramW - 1), oy0 = y & (kGlVramH - 1);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.hr_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // Parts of a wrapped picture must land with the picture's full row stride, not their own width.
  glPixelStorei(GL_PACK_ROW_LENGTH, w * s);
  for (int i = 0; i < n; ++i) {
    const int* r = parts[i];
    // Where the part sits inside the picture: with x = 1000, the part starting at column 0 goes to
    // column 24.
    const int dx = (r[0] - ox0 + kGlVramW) % kGlVramW, dy = (r[1] - oy0 + kGlVramH) % kGlVramH;
    glReadPixels(r[0] * s, r[1] * s, r[2] * s, r[3] * s, GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba + (static_cast<size_t>(dy) * s * w * s + static_cast<size_t>(dx) * s) * 4);
  }
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl_rgba_to_display(rgba, w * s, h * s, out, pitch);
  return w * s * h * s;
}

void gl_renderer_sync_cpu() {
  if (ready() && g_gl.ctx != nullptr && g_gl.gpu_dirty) gl_ensure_cpu();
}

// ---- Diagnostics

uint64_t gl_renderer_coh_total() { return s_coh.seq; }

int gl_renderer_coh_get(uint64_t n, CoherenceEvent* out) {
  // n is an absolute sequence number. With seq at 70000, events 4464 to 69999 can be fetched.
  if (out == nullptr || n >= s_coh.seq || s_coh.seq - n > kCohRingSize) return 0;
  *out = s_coh.ev[n % kCohRingSize];
  return 1;
}

void gl_renderer_runtime_diag(GlUploadDiag* out) {
  if (out != nullptr) *out = g_gl.up_diag;
}

void gl_renderer_diag(int* gpu_dirty, GlRectSummary* uploads, GlRectSummary* pack) {
  if (gpu_dirty != nullptr) *gpu_dirty = g_gl.gpu_dirty;
  if (uploads != nullptr) {
    // The box bounds the queued rectangles and may cover far more than they do; it stays all zero
    // for an empty queue.
    GlRectSummary r{g_gl.up.n, 0, 0, 0, 0};
    for (int i = 0; i < g_gl.up.n; ++i) {
      const int32_t* p = g_gl.up.r[i];
      r.x1 = i == 0 ? p[0] : std::min(r.x1, p[0]);
      r.y1 = i == 0 ? p[1] : std::min(r.y1, p[1]);
      r.x2 = i == 0 ? p[2] : std::max(r.x2, p[2]);
      r.y2 = i == 0 ? p[3] : std::max(r.y2, p[3]);
    }
    *uploads = r;
  }
  if (pack != nullptr) *pack = GlRectSummary{g_gl.pack.valid, g_gl.pack.x1, g_gl.pack.y1, g_gl.pack.x2, g_gl.pack.y2};
}

int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  if (!ready() || g_gl.ctx == nullptr || out == nullptr) return 0;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > kGlVramW || y + h > kGlVramH) return 0;
  gl_flush_pending();
  // Packs the asked area even if nothing marked it dirty, so the result reflects the hi-res
  // target. Extending, not replacing, keeps an already pending rectangle in the same pack.
  gl_pack_extend(x, y, x + w - 1, y + h - 1);
  gl_pack_flush();
  gl_coh_record(kCohPeek, x, y, x + w - 1, y + h - 1);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.raw_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}

// Returns 0 on failure, otherwise 1 plus the number of samples, so 1 means no difference. The CPU
// copy and gpu_dirty are left as they were.
int gl_renderer_vram_diff(uint32_t* count, int32_t box[4], int32_t sample_xy[16], uint32_t sample_val[8]) {
  if (!ready() || g_gl.ctx == nullptr) return 0;
  std::unique_ptr<uint16_t[]> gpu(new (std::nothrow) uint16_t[static_cast<size_t>(kGlVramW) * kGlVramH]);
  if (!gpu) return 0;
  // Without this, CPU writes still queued would show up as differences.
  gl_flush_pending();
  gl_pack_extend(0, 0, kGlVramW - 1, kGlVramH - 1);
  gl_pack_flush();
  gl_coh_record(kCohDiff, 0, 0, kGlVramW - 1, kGlVramH - 1);
  read_raw(gpu.get());
  uint32_t n = 0;
  // Starts inverted so the first difference sets all four edges; with none, the caller gets 1024,
  // 512, -1, -1.
  int32_t b[4] = {kGlVramW, kGlVramH, -1, -1};
  int samples = 0;
  for (int y = 0; y < kGlVramH; ++y) {
    for (int x = 0; x < kGlVramW; ++x) {
      const size_t i = static_cast<size_t>(y) * kGlVramW + x;
      const uint16_t cpu = g_gl.vram[i];
      if (cpu == gpu[i]) continue;
      if (n % kDiffSampleStride == 0 && samples < kDiffSamples) {
        if (sample_xy != nullptr) {
          sample_xy[2 * samples] = x;
          sample_xy[2 * samples + 1] = y;
        }
        // CPU word in the high half, card word in the low half.
        if (sample_val != nullptr) sample_val[samples] = static_cast<uint32_t>(cpu) << 16 | gpu[i];
        ++samples;
      }
      ++n;
      b[0] = std::min(b[0], x);
      b[1] = std::min(b[1], y);
      b[2] = std::max(b[2], x);
      b[3] = std::max(b[3], y);
    }
  }
  if (count != nullptr) *count = n;
  if (box != nullptr) std::copy(b, b + 4, box);
  return 1 + samples;
}
