// A renderer table for running the machine once and drawing its frames again
// through any backend: every slot forwards to the software renderer and keeps
// a replay of the call through the active table (gr_*), wide slots included.
//
// The wide passes of both backends ask the widescreen policy whether the
// packet being drawn belongs to the backdrop (psx_ws_prim_in_backdrop). A
// replay has no packets, so each drawing call keeps the answer it got in the
// recorded run, and the replay gives it back through the debug selection by
// source range (replay_backdrop_answers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"

namespace vtest {

struct CallRecording {
  std::vector<std::function<void()>> calls;
  const RenderBackend* table = nullptr;
};

inline CallRecording& call_recording() {
  static CallRecording r;
  return r;
}

// Packet sources the replay selects (backdrop) and does not select.
inline constexpr uint32_t kBackdropSource = 0x100;
inline constexpr uint32_t kOtherSource = 0x200;

// The replay's answers to the backdrop question: from the recording (on) or
// the policy's own (off).
inline void replay_backdrop_answers(bool on) {
  g_dbg_mode = on ? 1 : 0;
  g_dbg_lo = on ? kBackdropSource : 0;
  g_dbg_hi = on ? kBackdropSource + 4 : 0;
}

// Runs the call on the software renderer (the forwarders would come back to
// the recorder) and keeps it.
inline void record(std::function<void()> f) {
  CallRecording& r = call_recording();
  gr_install_backend(nullptr, kRendererSoftware);
  f();
  gr_install_backend(r.table, kRendererSoftware);
  r.calls.push_back(std::move(f));
}

// A drawing call, with the backdrop answer the wide pass gets now.
inline void record_draw(std::function<void()> f) {
  const bool backdrop = psx_ws_prim_in_backdrop() != 0;
  record([backdrop, f = std::move(f)] {
    gpu_set_gp0_source(backdrop ? kBackdropSource : kOtherSource);
    f();
  });
}

inline const RenderBackend kCallRecorder = {
    "recorder",
    [](uint16_t* v) { sw_renderer_init(v); },
    [](int s) { sw_renderer_set_scale(s); },
    [] { return sw_renderer_scale(); },
    [](int on) { record([=] { gr_set_texture_filter(on); }); },
    [] { return sw_texture_filter(); },
    [](int e, int m) { record([=] { gr_set_semi_transparency(e, m); }); },
    [](int s, int c) { record([=] { gr_set_mask_bits(s, c); }); },
    [](uint32_t v) { record([=] { gr_set_texture_window(v); }); },
    [](int r, int g, int b, int raw) { record([=] { gr_set_color_modulation(r, g, b, raw); }); },
    [](int x, int y, int w, int h, uint16_t c) { record([=] { gr_fill_rect(x, y, w, h, c); }); },
    [](int sx, int sy, int dx, int dy, int w, int h) { record([=] { gr_copy_rect(sx, sy, dx, dy, w, h); }); },
    [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
      record_draw([=] { gr_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c); });
    },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
      record_draw([=] { gr_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
    },
    [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2, int cx, int cy,
       int tp) {
      record_draw([=] { gr_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp); });
    },
    [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1, int x2, int y2, int u2,
       int v2, uint32_t c2, int cx, int cy, int tp, int raw) {
      record_draw([=] {
        gr_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
      });
    },
    [](int x, int y, int w, int h, uint16_t c) { record_draw([=] { gr_draw_flat_rect(x, y, w, h, c); }); },
    [](int x, int y, int w, int h, int u, int v, int cx, int cy, int tp) {
      record_draw([=] { gr_draw_textured_rect(x, y, w, h, u, v, cx, cy, tp); });
    },
    [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy, int tp) {
      record_draw([=] { gr_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, tp); });
    },
    [](int x0, int y0, int x1, int y1, uint16_t c) { record_draw([=] { gr_draw_line(x0, y0, x1, y1, c); }); },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
      record_draw([=] { gr_draw_shaded_line(x0, y0, c0, x1, y1, c1); });
    },
    [](uint32_t* out, int pitch, int x, int y, int w, int h) { return sw_render_display(out, pitch, x, y, w, h); },
    [](uint32_t* out, int pitch, int x, int y, int w, int h) {
      return sw_render_display_hires(out, pitch, x, y, w, h);
    },
    [](int x, int y, uint16_t p) { record([=] { gr_vram_write(x, y, p); }); },
    // Reads are replayed too: on the card they force the read-back.
    [](int x, int y) {
      record([=] { (void)gr_vram_read(x, y); });
      return sw_vram_read(x, y);
    },
    [](int x, int y, int w, int h, const uint16_t* pixels) {
      std::vector<uint16_t> copy(pixels, pixels + static_cast<size_t>(std::max(w, 0)) * std::max(h, 0));
      record([=] { gr_vram_transfer_in(x, y, w, h, copy.data()); });
    },
    [](int x, int y, int w, int h, uint16_t* out) {
      sw_vram_transfer_out(x, y, w, h, out);
      call_recording().calls.push_back([=] {
        std::vector<uint16_t> sink(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0));
        gr_vram_transfer_out(x, y, w, h, sink.data());
      });
    },
    [](int x1, int y1, int x2, int y2) { record([=] { gr_set_draw_area(x1, y1, x2, y2); }); },
    [](int* x1, int* y1, int* x2, int* y2) { sw_get_draw_area(x1, y1, x2, y2); },
    [](int x, int y) { record([=] { gr_set_draw_offset(x, y); }); },
    [](int w, int m) { record([=] { gr_wide_configure(w, m); }); },
    [](int base) { record([=] { gr_wide_set_target(base); }); },
    [] { record([] { gr_wide_disable_target(); }); },
    [](int base, int y, int h, uint16_t c) { record([=] { gr_wide_clear(base, y, h, c); }); },
    [](int base, int y, int h, uint16_t c, int sides) {
      record([=] { gr_wide_clear_margins(base, y, h, c, sides); });
    },
    [](uint32_t* out, int pitch, int base, int y, int h) { return sw_render_wide_display(out, pitch, base, y, h); },
    [](uint32_t* out, int capacity, int* w, int* h, int base) { return sw_wide_dump_full(out, capacity, w, h, base); },
    [](int top, int x, int y, int u, int v, int cx, int cy, int tp, uint32_t c, int se, int sm, int raw) {
      record([=] { gr_wide_emit_tile(top, x, y, u, v, cx, cy, tp, c, se, sm, raw); });
    },
};

// The recorder, ready for a run (the previous recording is dropped).
inline const RenderBackend* start_call_recording() {
  CallRecording& r = call_recording();
  r.calls.clear();
  r.table = &kCallRecorder;
  return r.table;
}

}  // namespace vtest
