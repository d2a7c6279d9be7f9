// The demo's frames through both backends: the demo runs once on the real
// machine with the software renderer behind a recorder of every renderer
// call; the calls, with a mark at each vertical blank, are then replayed into
// the software and the OpenGL backends (at scale 1, on a real context under
// an Xvfb of our own), and video memory is compared at the blanks.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "tests/gpu/gl_compare.h"
#include "tests/support/demo_machine.h"
#include "tests/support/gl_display.h"

namespace {

constexpr int kCompareEvery = 10;  // blanks

CPUState s_cpu;
std::vector<std::function<void()>> s_calls;
std::vector<size_t> s_blank_marks;  // call count at each blank

const RenderBackend* s_recorder = nullptr;

// Runs the call on the software renderer (the forwarders would come back to
// the recorder) and keeps it.
void rec(std::function<void()> f) {
  gr_install_backend(nullptr, kRendererSoftware);
  f();
  gr_install_backend(s_recorder, kRendererSoftware);
  s_calls.push_back(std::move(f));
}

// Every slot forwards to the software renderer and is recorded as a replay
// through the active table.
const RenderBackend kRecorder = {
    "recorder",
    [](uint16_t* v) { sw_renderer_init(v); },
    [](int s) { sw_renderer_set_scale(s); },
    [] { return sw_renderer_scale(); },
    [](int on) { rec([=] { gr_set_texture_filter(on); }); },
    [] { return sw_texture_filter(); },
    [](int e, int m) { rec([=] { gr_set_semi_transparency(e, m); }); },
    [](int s, int c) { rec([=] { gr_set_mask_bits(s, c); }); },
    [](uint32_t v) { rec([=] { gr_set_texture_window(v); }); },
    [](int r, int g, int b, int raw) { rec([=] { gr_set_color_modulation(r, g, b, raw); }); },
    [](int x, int y, int w, int h, uint16_t c) { rec([=] { gr_fill_rect(x, y, w, h, c); }); },
    [](int sx, int sy, int dx, int dy, int w, int h) { rec([=] { gr_copy_rect(sx, sy, dx, dy, w, h); }); },
    [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
      rec([=] { gr_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c); });
    },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
      rec([=] { gr_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
    },
    [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2, int cx, int cy,
       int tp) { rec([=] { gr_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp); }); },
    [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1, int x2, int y2, int u2,
       int v2, uint32_t c2, int cx, int cy, int tp, int raw) {
      rec([=] {
        gr_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
      });
    },
    [](int x, int y, int w, int h, uint16_t c) { rec([=] { gr_draw_flat_rect(x, y, w, h, c); }); },
    [](int x, int y, int w, int h, int u, int v, int cx, int cy, int tp) {
      rec([=] { gr_draw_textured_rect(x, y, w, h, u, v, cx, cy, tp); });
    },
    [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy, int tp) {
      rec([=] { gr_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, tp); });
    },
    [](int x0, int y0, int x1, int y1, uint16_t c) { rec([=] { gr_draw_line(x0, y0, x1, y1, c); }); },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
      rec([=] { gr_draw_shaded_line(x0, y0, c0, x1, y1, c1); });
    },
    [](uint32_t* out, int pitch, int x, int y, int w, int h) { return sw_render_display(out, pitch, x, y, w, h); },
    [](uint32_t* out, int pitch, int x, int y, int w, int h) {
      return sw_render_display_hires(out, pitch, x, y, w, h);
    },
    [](int x, int y, uint16_t p) { rec([=] { gr_vram_write(x, y, p); }); },
    // Reads are replayed too: on the card they force the read-back.
    [](int x, int y) {
      rec([=] { (void)gr_vram_read(x, y); });
      return sw_vram_read(x, y);
    },
    [](int x, int y, int w, int h, const uint16_t* pixels) {
      std::vector<uint16_t> copy(pixels, pixels + static_cast<size_t>(std::max(w, 0)) * std::max(h, 0));
      rec([=] { gr_vram_transfer_in(x, y, w, h, copy.data()); });
    },
    [](int x, int y, int w, int h, uint16_t* out) {
      sw_vram_transfer_out(x, y, w, h, out);
      s_calls.push_back([=] {
        std::vector<uint16_t> sink(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0));
        gr_vram_transfer_out(x, y, w, h, sink.data());
      });
    },
    [](int x1, int y1, int x2, int y2) { rec([=] { gr_set_draw_area(x1, y1, x2, y2); }); },
    [](int* x1, int* y1, int* x2, int* y2) { sw_get_draw_area(x1, y1, x2, y2); },
    [](int x, int y) { rec([=] { gr_set_draw_offset(x, y); }); },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void on_blank(int) { s_blank_marks.push_back(s_calls.size()); }

// Bit 15 is not compared: only the card stores a texel's semi-transparency
// bit. Colours may differ by 2 steps (interpolated colours) or come from a
// reference pixel at most two away (coverage and affine texel choice).
vtest::Diff compare(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got) {
  return vtest::compare(want, got, 0x7FFF, 2, 2);
}

// Replays the recording into the active backend from a cleared VRAM,
// taking VRAM at every kCompareEvery-th blank.
std::vector<std::vector<uint16_t>> replay(uint16_t* vram) {
  std::vector<std::vector<uint16_t>> frames;
  std::fill(vram, vram + 1024 * 512, 0);
  gr_init(vram);
  gr_vram_transfer_in(0, 0, 1024, 512, vram);
  size_t next = 0;
  for (size_t b = 0; b < s_blank_marks.size(); ++b) {
    for (; next < s_blank_marks[b]; ++next) s_calls[next]();
    if ((b + 1) % kCompareEvery != 0) continue;
    std::vector<uint16_t> v(1024 * 512);
    gr_vram_transfer_out(0, 0, 1024, 512, v.data());
    frames.push_back(std::move(v));
  }
  return frames;
}

TEST(GlDemo, TheDemosFramesLeaveTheSameVideoMemoryOnBothBackends) {
  s_recorder = &kRecorder;
  vtest::set_demo_frame_hook(on_blank);
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_ISO,
                                      &kRecorder));
  vtest::set_demo_frame_hook(nullptr);
  ASSERT_GT(s_blank_marks.size(), size_t{kCompareEvery});

  // One rasteriser thread: tests run side by side, and wall-clock-paced
  // ones must not starve.
  setenv("LP_NUM_THREADS", "1", 0);
  vtest::GlDisplay display;
  std::string why;
  ASSERT_TRUE(display.open(320, 240, why)) << why;
  ASSERT_EQ(gl_renderer_init_context(display.window()), 1);

  std::vector<uint16_t> vram(1024 * 512);
  gr_install_backend(nullptr, kRendererSoftware);
  const auto want = replay(vram.data());
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  const auto got = replay(vram.data());
  gr_install_backend(nullptr, kRendererSoftware);
  ASSERT_EQ(want.size(), got.size());
  int drawn = 0;
  int worst_wrong = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const vtest::Diff d = compare(want[i], got[i]);
    const int blank = static_cast<int>(i + 1) * kCompareEvery;
    // The 3D scene's cube has triangle edges over other triangles: there a
    // pixel covered by one backend and not the other shows the primitive
    // underneath, which no neighbour of the reference need hold, and a
    // semi-transparent primitive drawn later blends over that difference.
    // Bounded: at most 300 such pixels and 5000 shifted ones in a blank
    // (0.06 % and 1 % of video memory); the measured worst is 243 and 4629.
    EXPECT_LE(d.wrong, 300) << "blank " << blank << ": first " << d.first;
    EXPECT_LE(d.shifted, 5000) << "blank " << blank;
    worst_wrong = std::max(worst_wrong, d.wrong);
    for (uint16_t p : want[i]) drawn += p != 0;
  }
  EXPECT_GT(drawn, 0) << "the demo drew nothing: the comparison proves nothing";
  std::printf("worst blank: %d pixels outside the neighbour rule\n", worst_wrong);
  gl_renderer_shutdown();
}

}  // namespace
