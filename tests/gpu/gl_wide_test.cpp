// The OpenGL renderer's native-wide surfaces on a real context (Mesa's
// software OpenGL under an Xvfb of the test's own): the same wide drawing,
// background tiles included, through the software and the OpenGL backends
// reads back the same wide picture; surfaces live per display base until the
// width changes; the ablation modes, the fast path and the per-present
// backdrop snapshot behave as the debug server expects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"
#include "tests/gpu/rect_flip_table.h"
#include "tests/support/gl_display.h"

namespace {

constexpr int kW = 426;  // 320 + 2 * 53
constexpr int kM = 53;
constexpr int kRows = 240;

vtest::GlDisplay* s_display = nullptr;

using Script = std::function<void()>;

struct Picture {
  std::vector<uint32_t> px;  // kW x kRows, 0 pixels when the readout failed
  int written = 0;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * kW + x]; }
};

Picture read_wide(int base) {
  Picture p;
  p.px.assign(static_cast<size_t>(kW) * kRows, 0);
  p.written = gr_render_wide_display(p.px.data(), kW * 4, base, 0, kRows);
  return p;
}

// Both backends start from cleared VRAM with a 426-wide surface at base 0
// current; the display area and the surface are filled with dark blue (as the
// game's fill at a display base clears both).
void begin(const RenderBackend* backend, RendererKind kind) {
  gr_install_backend(backend, kind);
  gpu_reset_for_tests();
  const std::vector<uint16_t> zero(1024 * 512, 0);
  gr_vram_transfer_in(0, 0, 1024, 512, zero.data());
  gr_set_draw_area(0, 0, 319, kRows - 1);
  gr_set_draw_offset(0, 0);
  gr_wide_configure(kW, kM);
  gr_wide_set_target(0);
  gr_fill_rect(0, 0, 320, kRows, 0x4000);
  gr_wide_clear(0, 0, kRows, 0x4000);
}

Picture run_software(const Script& script) {
  sw_renderer_set_scale(1);
  begin(nullptr, kRendererSoftware);
  script();
  Picture p = read_wide(0);
  gr_wide_configure(0, 0);
  return p;
}

Picture run_opengl(const Script& script) {
  begin(gl_backend_get(), kRendererOpenGl);
  script();
  Picture p = read_wide(0);
  gr_wide_configure(0, 0);
  gr_install_backend(nullptr, kRendererSoftware);
  return p;
}

int c5(uint32_t argb, int k) { return static_cast<int>((argb >> (8 * k + 3)) & 31); }

bool near(uint32_t a, uint32_t b, int slack) {
  for (int k = 0; k < 3; ++k) {
    if (std::abs(c5(a, k) - c5(b, k)) > slack) return false;
  }
  return true;
}

// Pixels that differ by more than one 5-bit step and are not what the
// software picture holds one pixel away (OpenGL's edge coverage differs from
// the console's by a pixel); the first one described in `first`.
int wrong_pixels(const Picture& want, const Picture& got, std::string* first) {
  int wrong = 0;
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kW; ++x) {
      const uint32_t b = got.at(x, y);
      bool ok = false;
      for (int dy = -1; dy <= 1 && !ok; ++dy) {
        for (int dx = -1; dx <= 1 && !ok; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < kW && ny < kRows) ok = near(want.at(nx, ny), b, 1);
        }
      }
      if (ok) continue;
      if (wrong++ == 0) {
        char t[96];
        std::snprintf(t, sizeof t, "(%d,%d) software %08X opengl %08X", x, y, want.at(x, y), b);
        *first = t;
      }
    }
  }
  return wrong;
}

uint32_t argb(uint16_t c) {
  const uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
  return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

class GlWide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (s_display != nullptr) return;
    s_display = vtest::shared_gl_display(320, 240);
    if (s_display != nullptr && gl_renderer_init_context(s_display->window()) != 1) s_display = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_display, nullptr) << "Xvfb with Mesa's OpenGL is needed";
    gl_renderer_set_ws_ablate(0);
    gl_renderer_set_wide_fast(1);
    g_ws_bd_stretch_on = 1;
    g_ws_bd_stretch_pct = 0;
  }
};

// A 64 x 64 15-bit texture at (512, 0).
void upload_texture() {
  std::vector<uint16_t> t(64 * 64);
  for (int v = 0; v < 64; ++v)
    for (int u = 0; u < 64; ++u) t[v * 64 + u] = static_cast<uint16_t>(((u / 8) * 4 + 3) | (((v / 8) * 4 + 3) << 5) | 0x2000);
  gr_vram_transfer_in(512, 0, 64, 64, t.data());
}
constexpr int kPage15 = 8 | (2 << 7);

// A 16 x 16 15-bit texture at (576, 0), its left half semi-transparent.
void upload_stp_texture() {
  std::vector<uint16_t> t(16 * 16);
  for (int v = 0; v < 16; ++v)
    for (int u = 0; u < 16; ++u) t[v * 16 + u] = static_cast<uint16_t>((u < 8 ? 0x8000 : 0) | 0x0210 | v);
  gr_vram_transfer_in(576, 0, 16, 16, t.data());
}

struct WideCase {
  const char* name;
  Script script;
};

TEST_F(GlWide, WideDrawingReadsBackAsTheSoftwareRendererDrawsIt) {
  const std::vector<WideCase> cases = {
      {"flat triangle into the left margin", [] { gr_draw_flat_triangle(-20, 10, 100, 30, 10, 90, 0x001F); }},
      {"gouraud triangle into the right margin",
       [] { gr_draw_gouraud_triangle(250, 100, 0x001F, 370, 120, 0x03E0, 280, 200, 0x7C00); }},
      {"centre-only quad (fast path copies it)", [] { gr_draw_flat_rect(100, 100, 80, 60, 0x03FF); }},
      {"full-width rectangle covers the whole surface", [] { gr_draw_flat_rect(-5, 150, 335, 40, 0x7FE0); }},
      {"semi-transparent rectangle across the edge",
       [] {
         gr_set_semi_transparency(1, 1);
         gr_draw_flat_rect(-40, 20, 120, 50, 0x0210);
       }},
      {"lines into both margins",
       [] {
         gr_draw_line(-30, 5, 350, 60, 0x7FFF);
         gr_draw_shaded_line(-50, 200, 0x001F, 360, 230, 0x7C00);
       }},
      {"textured sprite and triangles past the edges",
       [] {
         upload_texture();
         gr_draw_textured_rect(-40, 120, 64, 64, 0, 0, 0, 0, kPage15);
         gr_draw_textured_triangle(300, 10, 0, 0, 360, 10, 63, 0, 300, 70, 0, 63, 0, 0, kPage15);
         gr_draw_textured_triangle(100, 10, 0, 0, 160, 10, 63, 0, 100, 70, 0, 63, 0, 0, kPage15);
       }},
      {"flipped textured rectangles through the port",
       [] {
         rect_flip::upload_pages();
         const std::vector<rect_flip::Case> table = rect_flip::cases();
         for (size_t k = 0; k < 60; ++k) rect_flip::draw(table[k]);  // the unclipped ones
       }},
      {"margin clears", [] { gr_wide_clear_margins(0, 50, 100, 0x83E0, 3); }},
      {"background tiles in both margins, cut at the display window",
       [] {
         upload_texture();
         upload_stp_texture();
         gr_wide_emit_tile(0, -40, 100, 0, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
         gr_wide_emit_tile(0, 330, -8, 16, 16, 0, 0, kPage15, 0x4060A0, 0, 0, 0);
         gr_wide_emit_tile(-10, 340, 220, 32, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
         gr_wide_emit_tile(0, -16, 150, 64, 0, 0, 0, kPage15, 0x808080, 1, 1, 1);
       }},
  };
  for (const WideCase& c : cases) {
    const Picture want = run_software(c.script);
    const Picture got = run_opengl(c.script);
    ASSERT_EQ(want.written, kW * kRows) << c.name;
    ASSERT_EQ(got.written, kW * kRows) << c.name;
    std::string first;
    EXPECT_EQ(wrong_pixels(want, got, &first), 0) << c.name << ": " << first;
  }
}

TEST_F(GlWide, TheReplayLandsAtTheMarginOffsetAndTheStretchWidensBackdrops) {
  const Picture p = run_opengl([] { gr_draw_flat_rect(-20, 10, 120, 20, 0x001F); });
  // VRAM x -20 .. 99 is wide x 33 .. 152.
  EXPECT_EQ(p.at(32, 20), argb(0x4000));
  EXPECT_EQ(p.at(33, 20), argb(0x001F));
  EXPECT_EQ(p.at(152, 20), argb(0x001F));
  EXPECT_EQ(p.at(153, 20), argb(0x4000));

  // By the position test an untagged quad over the 4:3 part is backdrop: with
  // the stretch, 0 .. 320 spans the whole surface.
  g_ws_bd_phase_mode = 0;
  const Picture s = run_opengl([] {
    gr_draw_flat_triangle(0, 40, 320, 40, 0, 60, 0x03E0);
    gr_draw_flat_triangle(320, 40, 0, 60, 320, 60, 0x03E0);
  });
  EXPECT_EQ(s.at(0, 50), argb(0x03E0));
  EXPECT_EQ(s.at(kW - 1, 50), argb(0x03E0));
  g_ws_bd_stretch_on = 0;
  const Picture n = run_opengl([] {
    gr_draw_flat_triangle(0, 40, 320, 40, 0, 60, 0x03E0);
    gr_draw_flat_triangle(320, 40, 0, 60, 320, 60, 0x03E0);
  });
  g_ws_bd_phase_mode = 1;
  EXPECT_EQ(n.at(0, 50), argb(0x4000)) << "without the stretch the margins keep the clear";
  EXPECT_EQ(n.at(kM, 50), argb(0x03E0));
}

TEST_F(GlWide, SurfacesLivePerBaseUntilTheWidthChangesAndAFifthBaseGetsNone) {
  begin(gl_backend_get(), kRendererOpenGl);
  EXPECT_EQ(read_wide(0).written, kW * kRows);
  gr_wide_configure(kW, 40);  // same width: kept
  EXPECT_EQ(read_wide(0).written, kW * kRows);
  for (int base : {320, 640, 960}) gr_wide_set_target(base);
  gr_wide_set_target(100);  // a fifth base
  gr_draw_flat_rect(-30, 0, 60, 10, 0x001F);
  EXPECT_EQ(read_wide(100).written, 0);
  gr_wide_configure(kW + 2, kM + 1);  // a new width frees them all
  EXPECT_EQ(read_wide(0).written, 0);
  gr_wide_configure(0, 0);
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlWide, AblationModesAndTheFastPath) {
  const Script draw = [] {
    gr_draw_flat_rect(-20, 10, 120, 20, 0x001F);
    gr_wide_clear_margins(0, 100, 10, 0x7C00, 1);
  };
  gl_renderer_set_ws_ablate(1);  // no replay, no wide clears
  Picture p = run_opengl(draw);
  EXPECT_EQ(p.at(33, 20), argb(0x0000)) << "the first clear did nothing either";
  EXPECT_EQ(p.at(10, 105), argb(0x0000));
  gl_renderer_set_ws_ablate(2);  // set up, nothing drawn; clears still run
  p = run_opengl(draw);
  EXPECT_EQ(p.at(33, 20), argb(0x4000));
  EXPECT_EQ(p.at(10, 105), argb(0x7C00));
  gl_renderer_set_ws_ablate(7);
  EXPECT_EQ(gl_renderer_get_ws_ablate(), 0);

  // Without the fast path the centre is not copied: a textured sprite wholly
  // inside (not replayed in the fast path) is then missing from the surface.
  gl_renderer_set_wide_fast(0);
  EXPECT_EQ(gl_renderer_get_wide_fast(), 0);
  p = run_opengl([] {
    upload_texture();
    gr_draw_textured_rect(100, 100, 64, 64, 0, 0, 0, 0, kPage15);
  });
  gl_renderer_set_wide_fast(5);
  EXPECT_EQ(gl_renderer_get_wide_fast(), 1);
  EXPECT_NE(p.at(kM + 130, 130), argb(0x4000)) << "replayed when the centre is not copied";
  const Picture f = run_opengl([] {
    upload_texture();
    gr_draw_textured_rect(100, 100, 64, 64, 0, 0, 0, 0, kPage15);
  });
  EXPECT_EQ(f.at(kM + 130, 130), p.at(kM + 130, 130)) << "the centre copy brings the same pixels";
}

TEST_F(GlWide, TheDumpHonoursItsCapacity) {
  begin(gl_backend_get(), kRendererOpenGl);
  gr_draw_flat_rect(-20, 0, 40, 4, 0x001F);
  std::vector<uint32_t> out(static_cast<size_t>(kW) * 512);
  int w = 0, h = 0;
  EXPECT_EQ(gr_wide_dump_full(out.data(), 0, &w, &h, 0), kW * 512);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, 512);
  EXPECT_EQ(out[kM - 10], argb(0x001F));
  EXPECT_EQ(gr_wide_dump_full(out.data(), kW * 3 + 5, &w, &h, 0), kW * 3);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(gr_wide_dump_full(out.data(), kW - 1, &w, &h, 0), 0);
  gr_wide_configure(0, 0);
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlWide, BackgroundTilesGoIntoTheWideSurfaceOnly) {
  const Picture p = run_opengl([] {
    upload_texture();
    gr_wide_emit_tile(0, -16, 0, 0, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
    gr_wide_emit_tile(0, 320, 0, 0, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
    std::vector<uint16_t> vram(16 * 16);
    gr_vram_transfer_out(1008, 0, 16, 16, vram.data());  // where x -16 wraps to
    for (uint16_t px : vram) ASSERT_EQ(px, 0);
    gr_vram_transfer_out(320, 0, 16, 16, vram.data());
    for (uint16_t px : vram) ASSERT_EQ(px, 0);
  });
  EXPECT_NE(p.at(kM - 16, 0), argb(0x4000));
  EXPECT_NE(p.at(kM + 320, 0), argb(0x4000));
  // Without a current target a tile draws nothing, and it leaves the drawing
  // state as the software tile does.
  const Picture none = run_opengl([] {
    upload_texture();
    gr_wide_disable_target();
    gr_wide_emit_tile(0, -16, 0, 0, 0, 0, 0, kPage15, 0x808080, 0, 0, 1);
    gr_wide_set_target(0);
  });
  EXPECT_EQ(none.at(kM - 16, 0), argb(0x4000));
}

TEST_F(GlWide, EachPresentTakesTheBackdropSnapshotAlsoWhenItSkips) {
  begin(gl_backend_get(), kRendererOpenGl);
  gl_renderer_present_vram(0, 0, 320, kRows, 0, 0);  // counts start here
  // By the position test an untagged quad over the 4:3 part is backdrop:
  // both its halves are replayed stretched. The rectangle in the margin is
  // not backdrop.
  g_ws_bd_phase_mode = 0;
  gr_draw_flat_triangle(0, 40, 320, 40, 0, 60, 0x03E0);
  gr_draw_flat_triangle(320, 40, 0, 60, 320, 60, 0x03E0);
  gr_draw_flat_rect(-60, 10, 40, 20, 0x001F);
  g_ws_bd_phase_mode = 1;
  g_dbg_match_n = 777;
  gl_renderer_present_vram(0, 0, 320, kRows, 0, 0);
  EXPECT_EQ(g_bdg_applied, 2);
  EXPECT_EQ(g_bdg_prims, 3);
  EXPECT_EQ(g_bdg_cur, 1);
  EXPECT_EQ(g_bdg_base, 0);
  EXPECT_EQ(g_bdg_w, kW);
  EXPECT_EQ(g_bdg_off, kM);
  EXPECT_EQ(g_dbg_match_n, 0u) << "the debug selection's frame snapshot is published too";

  // Nothing changed: the present skips, and the counts start again.
  gl_renderer_present_vram(0, 0, 320, kRows, 0, 0);
  EXPECT_EQ(g_bdg_applied, 0);
  EXPECT_EQ(g_bdg_prims, 0);

  gr_draw_line(-30, 5, 350, 60, 0x7FFF);
  gr_wide_disable_target();
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, kRows, 0), 1);
  EXPECT_EQ(g_bdg_prims, 1);
  EXPECT_EQ(g_bdg_applied, 0);
  EXPECT_EQ(g_bdg_cur, 0);
  gr_wide_configure(0, 0);
  gr_install_backend(nullptr, kRendererSoftware);
}

}  // namespace
