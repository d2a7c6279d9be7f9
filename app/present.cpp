/*
 * Shows the GPU's current picture once per call of present_frame. That function picks a mode,
 * commits a ring record, then tries the presenters in order: OpenGL straight from its framebuffer,
 * Vulkan, and last a CPU read-back into sdl_pixel_buf that goes to OpenGL or the SDL renderer. The
 * record is committed before the picture is made, so a failed wide read-back corrects it through
 * the returned pointer. The blank latch, blend history size and ring total share s_present.
 */
#include "app/present.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>

#include "app/frame_pacing.h"
#include "app/run_settings.h"
#include "debug/latency_ring.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/gpu_ws.h"

uint32_t g_present_slow_count = 0;
int g_present_vsync_disabled = 0;

namespace {

enum PresentMode : uint8_t { kModeBlank = 0, kModePlain43 = 1, kModeNativeWide = 2, kModeOther = 3 };

constexpr int kMaxDisplayWidth = 640;  // the 4:3 picture at scale 1
constexpr int kStagingHeight = 512;
constexpr int kLogicalHeight = 480;
// 0x50000 is 327680 pixels, exactly 640 x 512, and is also the size of the history buffer.
constexpr uint32_t kBlendMaxPixels = 0x50000;
constexpr uint64_t kSlowPresentMs = 250;
constexpr uint32_t kSlowPresentsBeforeVsyncOff = 3;
constexpr uint32_t kMovieRecentFrames = 2;

struct PresentState {
  bool disabled_frame_presented;
  // Pixel count of the picture held in s_prev_buf; 0 means there is no history yet.
  uint32_t prev_px;
  uint64_t ring_total;
};
PresentState s_present;
PresentRecord s_pres_ring[kPresentRingSize];
uint32_t s_prev_buf[kBlendMaxPixels];

bool frame_blend_on() {
  static const bool on = [] {
    const char* v = std::getenv("PSX_FRAME_BLEND");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

uint16_t sat16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); }

void present_blank() {
  // A run of blank frames is drawn once. present_frame clears the latch on the next visible frame,
  // so a later blank is drawn again.
  if (s_present.disabled_frame_presented) return;
  s_present.disabled_frame_presented = true;
  if (g_gl_active) {
    gl_renderer_present_blank();
  } else if (g_vk_active) {
    vk_renderer_present_blank();
  } else if (sdl_renderer != nullptr) {
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);
    SDL_RenderPresent(sdl_renderer);
  }
}

// The displayed picture at scale 1, through the display colour model.
void read_scale1(uint32_t* buf, const GpuDisplayInfo& info) {
  for (int y = 0; y < info.height; ++y) {
    for (int x = 0; x < info.width; ++x) buf[y * info.width + x] = gpu_display_pixel_argb(&info, x, y);
  }
}

// The plain picture at the render scale (24-bit pictures always at scale 1);
// returns the scale read.
int read_plain(uint32_t* buf, const GpuDisplayInfo& info) {
  const int s = g_video_scale;
  if (s > 1 && !info.depth24) {
    // The second argument is the row pitch in bytes: scaled width times 4 bytes per pixel.
    gr_render_display_hires(buf, info.width * s * 4, info.display_x, info.display_y, info.width, info.height);
    return s;
  }
  read_scale1(buf, info);
  return 1;
}

// Each pixel becomes the average of itself and the previous frame's.
void blend(uint32_t* buf, uint32_t n) {
  // A new pixel count means the history does not fit this picture, so it is shown unblended and
  // becomes the history.
  if (n != s_present.prev_px) {
    std::copy(buf, buf + n, s_prev_buf);
    s_present.prev_px = n;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t cur = buf[i];
    // Halving before adding, with the mask dropping bits shifted in from the neighbouring channel,
    // keeps each channel within 8 bits. For example 0xFF and 0x01 give 0x7F + 0x00 = 0x7F.
    buf[i] = (((s_prev_buf[i] >> 1) & 0x7F7F7F) + ((cur >> 1) & 0x7F7F7F)) | 0xFF000000;
    // Stores the unblended pixel, so a picture mixes two frames only and leaves no longer trail.
    s_prev_buf[i] = cur;
  }
}

void sdl_present(int w, int h, int s, bool letterbox) {
  const int scale = g_video_scale;
  SDL_Rect src{0, 0, w * s, h * s};
  SDL_UpdateTexture(sdl_texture, &src, sdl_pixel_buf, w * s * 4);
  SDL_Rect dst{0, 0, g_logical_w, kLogicalHeight * scale};
  // Centres the 4:3 picture: at scale 1 with a logical width of 960, it is 640 wide and starts at
  // x = 160. Otherwise it is stretched over the full width.
  if (letterbox) {
    dst.w = kMaxDisplayWidth * scale;
    dst.x = (g_logical_w - dst.w) / 2;
  }
  SDL_RenderClear(sdl_renderer);
  SDL_RenderCopy(sdl_renderer, sdl_texture, &src, &dst);
  latency_ring_mark(2);
  const uint64_t before = frame_clock_counter();
  SDL_RenderPresent(sdl_renderer);
  const uint64_t after = frame_clock_counter();
  latency_ring_mark(3);

  // Very slow presents mean a vsync the display does not honour (a hidden or
  // remote window): from the third one on, vsync is turned off for the run.
  const uint64_t freq = frame_clock_frequency();
  // Skips the measurement when the unsigned difference would wrap or the division would be by
  // zero.
  if (after < before || freq == 0) return;
  const uint64_t ms = (after - before) * 1000 / freq;
  if (ms > kSlowPresentMs && g_present_vsync_disabled == 0) {
    // The count is a running total that fast presents do not reset. If SDL refuses the change, the
    // next slow present tries again.
    ++g_present_slow_count;
    if (g_present_slow_count >= kSlowPresentsBeforeVsyncOff && SDL_RenderSetVSync(sdl_renderer, 0) == 0) {
      g_present_vsync_disabled = 1;
    }
  }
}

}  // namespace

int present_staging_width(int num, int den) {
  run_settings_sane_aspect(num, den);
  // A margin of 107, for example, gives 640 + 2 * 107 = 854.
  return kMaxDisplayWidth + 2 * ws_margin_for(kMaxDisplayWidth, num, den);
}

PresentRecord* present_ring_commit(uint8_t mode, uint16_t width, uint16_t height, uint16_t presented_width) {
  GpuWsDebugInfo ws{};
  gpu_ws_get_debug(&ws);
  // Record n lives in slot n % 4096, so the returned pointer stays valid for this record until
  // 4096 more have been committed.
  PresentRecord& r = s_pres_ring[s_present.ring_total % kPresentRingSize];
  r = PresentRecord{};
  r.frame = static_cast<uint32_t>(ws.frame);
  r.width = width;
  r.height = height;
  r.presented_width = presented_width;
  r.nw_extra = static_cast<uint16_t>(ws.nw_extra > 0 ? ws.nw_extra : 0);
  r.mode = mode;
  r.wide_fallback = 0;
  r.game_mode = static_cast<uint8_t>(ws.game_mode);
  r.native_43 = static_cast<uint8_t>(ws.present_43);
  const int64_t since = static_cast<int64_t>(ws.frame) - static_cast<int64_t>(ws.last_tag_frame);
  r.frames_since_tag = since > INT32_MAX || since < INT32_MIN ? 0x7FFFFFFF : static_cast<int32_t>(since);
  r.gte_vertices = sat16(ws.gte_vertices_prev);
  r.overhang_prims = sat16(ws.overhang_prev);
  ++s_present.ring_total;
  return &r;
}

uint64_t present_ring_total() { return s_present.ring_total; }

int present_ring_get(uint64_t n, PresentRecord* out) {
  // The first test keeps the subtraction from wrapping. With 5000 records committed, 904 to 4999
  // can be read; 903 is 4097 back and already overwritten.
  if (n >= s_present.ring_total || s_present.ring_total - n > kPresentRingSize || out == nullptr) return 0;
  *out = s_pres_ring[n % kPresentRingSize];
  return 1;
}

void present_frame() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const auto w16 = static_cast<uint16_t>(info.width);
  const auto h16 = static_cast<uint16_t>(info.height);
  if (info.disabled || info.width <= 0 || info.height <= 0) {
    // Each blank frame is recorded, even when present_blank draws nothing.
    present_ring_commit(kModeBlank, w16, h16, 0);
    present_blank();
    return;
  }
  s_present.disabled_frame_presented = false;

  uint8_t mode = kModeOther;
  bool wide = false;
  bool letterbox = false;
  int presented_w = info.width;
  if (!g_ws_engaged || gpu_ws_present_native_43()) {
    gl_renderer_set_interpolation_suspended(1);
    mode = kModePlain43;
    letterbox = true;
  } else {
    // In the widescreen modes interpolation is suspended only while the MDEC was recently active.
    if (g_gl_active) gl_renderer_set_interpolation_suspended(mdec_recently_active(kMovieRecentFrames) ? 1 : 0);
    if (ws_native_wide_active() && gr_wide_supported()) {
      // A 320-wide display with an extra of 106 is presented 426 wide.
      presented_w = info.width + ws_nw_extra();
      mode = kModeNativeWide;
      wide = true;
    }
    letterbox = g_ws_native_wide != 0;
  }
  PresentRecord* rec = present_ring_commit(mode, w16, h16, static_cast<uint16_t>(presented_w));

  // 24-bit pictures skip this direct path and go through the CPU read-back.
  if (g_gl_active && g_gl_fbo_present && !info.depth24) {
    if (!wide) {
      gl_renderer_present_vram(info.display_x, info.display_y, info.width, info.height, g_video_aa ? 1 : 0,
                               letterbox ? 1 : 0);
      return;
    }
    // Zero means the wide picture was not presented, and control falls through to the read-back.
    if (gl_renderer_present_wide_fbo(info.display_x, info.display_y, info.height, g_video_aa ? 1 : 0) != 0) return;
  }
  // This branch ends the frame in each case, so the staging code below serves OpenGL and SDL only.
  if (g_vk_active) {
    if (info.depth24 && sdl_pixel_buf != nullptr) {
      vk_renderer_sync_cpu();
      auto* buf = reinterpret_cast<uint32_t*>(sdl_pixel_buf);
      read_scale1(buf, info);
      vk_renderer_present_cpu(buf, info.width, info.height, g_video_aa ? 1 : 0, mode == kModePlain43 ? 1 : 0);
    } else if (wide) {
      if (vk_renderer_present_wide(info.display_x, info.display_y, info.height, g_video_aa ? 1 : 0) == 0) {
        vk_renderer_present_vram(info.display_x, info.display_y, info.width, info.height, g_video_aa ? 1 : 0,
                                 letterbox ? 1 : 0);
      }
    } else {
      vk_renderer_present_vram(info.display_x, info.display_y, info.width, info.height, g_video_aa ? 1 : 0,
                               letterbox ? 1 : 0);
    }
    return;
  }
  if (sdl_pixel_buf == nullptr) return;
  if (g_gl_active) gl_renderer_sync_cpu();

  // CPU read-back into the staging buffer.
  auto* buf = reinterpret_cast<uint32_t*>(sdl_pixel_buf);
  int w = info.width;
  int s = 1;
  bool done = false;
  if (wide) {
    const int ws = gr_scale();
    // The staging buffer and texture were sized for the widest picture of
    // the aspect at start-up; anything wider is not read back.
    const bool fits = presented_w <= g_staging_w && info.height <= kStagingHeight;
    if (fits && gr_render_wide_display(buf, presented_w * ws * 4, info.display_x, info.display_y, info.height) > 0) {
      w = presented_w;
      s = ws;
      letterbox = false;  // the wide picture fills the window
      done = true;
    } else {
      // The record was committed as native wide, so it is corrected to what is really shown: the
      // plain picture at its own width.
      rec->mode = kModeOther;
      rec->wide_fallback = 1;
      rec->presented_width = w16;
    }
  }
  // The scale can come back as 1 although the render scale is higher, so the sizes below use s and
  // not g_video_scale.
  if (!done) s = read_plain(buf, info);

  if (g_gl_active) {
    gl_renderer_present(buf, w * s, info.height * s, g_video_aa ? 1 : 0, letterbox ? 1 : 0);
    return;
  }
  const auto n = static_cast<uint32_t>(info.width * info.height);
  // Blending is limited to plain pictures at scale 1 on the SDL path; the size test keeps it
  // inside s_prev_buf.
  if (frame_blend_on() && !wide && !info.depth24 && s == 1 && n <= kBlendMaxPixels) blend(buf, n);
  sdl_present(w, info.height, s, letterbox);
}

void present_reset() {
  // Zeroing the total makes old ring records unreadable without clearing them, and a zero pixel
  // count makes the next blend start a new history.
  s_present = PresentState{};
  g_present_slow_count = 0;
  g_present_vsync_disabled = 0;
}
