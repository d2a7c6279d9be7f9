// The OpenGL renderer on a real context (Mesa's software OpenGL under an Xvfb
// of the test's own): the same GP0 scripts drawn by the software and the
// OpenGL backends give the same video memory; the three copies of VRAM stay
// coherent; presentation letterboxes, skips unchanged frames and puts the
// picture in the window as the X server holds it; frame interpolation
// blends, stops cleanly and hands presentation back when its thread fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "tests/gpu/gl_compare.h"
#include "tests/gpu/rect_flip_table.h"
#include "tests/support/gl_display.h"

// Last: Xlib's macros would clash with the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using vtest::compare;
using vtest::Diff;

constexpr int kWinW = 640;
constexpr int kWinH = 480;

vtest::GlDisplay* s_display = nullptr;
int s_scale = 0;

// A context at `scale`; a new one when the scale changes.
void use_scale(int scale) {
  if (s_scale == scale) return;
  if (s_scale != 0) gl_renderer_shutdown();
  glb_set_scale(scale);
  ASSERT_EQ(gl_renderer_init_context(s_display->window()), 1);
  s_scale = scale;
}

uint32_t yx(int x, int y) { return static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x & 0xFFFF); }

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

// A w x h upload of `pixels` through GP0 (w * h even).
void upload(int x, int y, int w, int h, const std::vector<uint16_t>& pixels) {
  gp0({0xA0000000u, yx(x, y), yx(w, h)});
  for (size_t i = 0; i + 1 < pixels.size(); i += 2) gpu_write_gp0(pixels[i] | static_cast<uint32_t>(pixels[i + 1]) << 16);
}

void reset_draw_state() {
  gp0({0xE1000000u, 0xE2000000u, 0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u, 0xE6000000u});
}

using Script = std::function<void()>;

std::vector<uint16_t> vram_copy() {
  std::vector<uint16_t> out(1024 * 512);
  gr_vram_transfer_out(0, 0, 1024, 512, out.data());
  return out;
}

std::vector<uint16_t> run_software(const Script& script) {
  gr_install_backend(nullptr, kRendererSoftware);
  sw_renderer_set_scale(1);
  gpu_reset_for_tests();
  reset_draw_state();
  script();
  return vram_copy();
}

std::vector<uint16_t> run_opengl(const Script& script, int scale = 1) {
  use_scale(scale);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  // The card starts from the cleared CPU copy.
  const std::vector<uint16_t> zero(1024 * 512, 0);
  gr_vram_transfer_in(0, 0, 1024, 512, zero.data());
  script();
  std::vector<uint16_t> out = vram_copy();
  gr_install_backend(nullptr, kRendererSoftware);
  return out;
}

// ---- Textures used by the scripts: a 15-bit one at (512, 0), an 8-bit one
// at (640, 0) with its CLUT on row 480, a 4-bit one at (768, 0) with its CLUT
// on row 481.
constexpr uint32_t kPage15 = 8 | (2 << 7);
constexpr uint32_t kPage8 = 10 | (1 << 7);
constexpr uint32_t kPage4 = 12;
constexpr uint32_t kClut8 = (480u << 6) | 0;
constexpr uint32_t kClut4 = (481u << 6) | (256 / 16);

uint16_t pattern15(int u, int v, bool stp) {
  const uint16_t c = static_cast<uint16_t>(((u * 7 + v) & 31) | (((u + v * 3) & 31) << 5) | (((u ^ v) & 31) << 10));
  if (c == 0) return 1;
  return stp && ((u + v) % 5 == 0) ? static_cast<uint16_t>(c | 0x8000) : c;
}

void upload_textures(bool stp) {
  std::vector<uint16_t> t15(64 * 64);
  for (int v = 0; v < 64; ++v)
    for (int u = 0; u < 64; ++u) t15[v * 64 + u] = pattern15(u, v, stp);
  upload(512, 0, 64, 64, t15);
  std::vector<uint16_t> t8(32 * 64);  // 64 texels per row, 2 per word
  for (int v = 0; v < 64; ++v)
    for (int i = 0; i < 32; ++i) t8[v * 32 + i] = static_cast<uint16_t>(((2 * i + v) & 255) | (((2 * i + 1 + v * 2) & 255) << 8));
  upload(640, 0, 32, 64, t8);
  std::vector<uint16_t> clut8(256);
  for (int i = 0; i < 256; ++i) clut8[i] = (i % 17 == 0) ? 0 : pattern15(i, 3, stp);  // some transparent entries
  upload(0, 480, 256, 1, clut8);
  std::vector<uint16_t> t4(16 * 64);
  for (int v = 0; v < 64; ++v)
    for (int i = 0; i < 16; ++i) t4[v * 16 + i] = static_cast<uint16_t>(0x1000 * ((i + v) & 15) + 0x0123 * ((v >> 2) & 1) + i);
  upload(768, 0, 16, 64, t4);
  std::vector<uint16_t> clut4(16);
  for (int i = 0; i < 16; ++i) clut4[i] = i == 0 ? 0 : pattern15(i * 3, 7, stp);
  upload(256, 481, 16, 1, clut4);
}

class GlRenderer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_display = vtest::shared_gl_display(kWinW, kWinH);
  }
  void SetUp() override { ASSERT_NE(s_display, nullptr) << "Xvfb with Mesa's OpenGL is needed"; }
};

// ---- Same scripts, same video memory

struct ScriptCase {
  const char* name;
  Script script;
  uint16_t mask;
  int slack;  // 5-bit channel difference allowed (interpolated colours)
  int max_shifted;
  int reach = 1;  // how far away a shifted pixel may have been taken from
};

std::vector<ScriptCase> script_cases() {
  return {
      {"fills and wrapped fills",
       [] {
         gp0({0x02123456u, yx(16, 16), yx(64, 32)});
         gp0({0x02FF00FFu, yx(1000, 500), yx(48, 20)});  // four segments
         gp0({0x0200FF00u, yx(1020, 100), yx(16, 4)});
       },
       0xFFFF, 0, 0},
      {"flat triangles, quads and rectangles",
       [] {
         gp0({0x2000FF00u, yx(10, 10), yx(90, 20), yx(30, 80)});
         gp0({0x28FF0000u, yx(100, 10), yx(160, 10), yx(100, 70), yx(160, 70)});
         gp0({0x600000FFu, yx(200, 20), yx(37, 23)});
         gp0({0x68FFFFFFu, yx(250, 20)});  // 1 x 1
         gp0({0x7000FFFFu, yx(260, 20)});  // 8 x 8
         gp0({0xE5000000u | (10u << 11) | 300u});  // draw offset
         gp0({0x20FF8000u, yx(0, 0), yx(50, 5), yx(20, 60)});
       },
       0xFFFF, 0, 130},  // one pixel per row along the slanted edges
      {"drawing area clips",
       [] {
         gp0({0xE3000000u | (40u << 10) | 40u, 0xE4000000u | (80u << 10) | 80u});
         gp0({0x28FF00FFu, yx(0, 0), yx(200, 0), yx(0, 200), yx(200, 200)});
       },
       0xFFFF, 0, 0},
      {"gouraud triangles",
       [] {
         gp0({0x30FF0000u, yx(10, 100), 0x0000FF00u, yx(120, 110), 0x000000FFu, yx(40, 200)});
         gp0({0x38202020u, yx(150, 100), 0x00E0E0E0u, yx(250, 100), 0x00208040u, yx(150, 200), 0x00FFFFFFu,
              yx(250, 200)});
       },
       0xFFFF, 2, 120},
      {"semi-transparent modes over a background",
       [] {
         gp0({0x02808080u, yx(0, 0), yx(320, 64)});
         for (uint32_t mode = 0; mode < 4; ++mode) {
           gp0({0xE1000000u | (mode << 5)});
           gp0({0x62F04020u, yx(static_cast<int>(mode) * 80 + 4, 4), yx(60, 50)});
         }
       },
       0xFFFF, 0, 0},
      {"mask bit: set, then check",
       [] {
         gp0({0xE6000001u});
         gp0({0x60FF0000u, yx(10, 10), yx(40, 40)});
         gp0({0xE6000002u});
         gp0({0x6000FF00u, yx(30, 30), yx(40, 40)});  // only outside the first
         gp0({0xE6000000u});
         gp0({0x600000FFu, yx(60, 60), yx(10, 10)});
       },
       0xFFFF, 0, 0},
      {"copies",
       [] {
         gp0({0x2800FF00u, yx(10, 10), yx(60, 10), yx(10, 60), yx(60, 60)});
         gp0({0x80000000u, yx(0, 0), yx(100, 0), yx(70, 70)});
         gp0({0x80000000u, yx(40, 40), yx(20, 20), yx(64, 64)});  // overlapping, upwards
         gp0({0xE6000001u});
         gp0({0x80000000u, yx(0, 0), yx(300, 0), yx(70, 70)});  // with set-mask
       },
       0xFFFF, 0, 0},
      {"textured sprites, three depths, modulated",
       [] {
         upload_textures(false);
         gp0({0xE1000000u | kPage15});
         gp0({0x65808080u, yx(10, 100), 0x00000000u, yx(64, 64)});  // raw 15-bit sprite
         gp0({0x64804020u, yx(80, 100), 0x00000000u | (5 << 8) | 3, yx(40, 30)});  // modulated
         gp0({0xE1000000u | kPage8});
         gp0({0x65808080u, yx(130, 100), (kClut8 << 16) | 0, yx(64, 64)});
         gp0({0xE1000000u | kPage4});
         gp0({0x7D808080u, yx(200, 100), (kClut4 << 16) | (2 << 8) | 4});
         gp0({0x7CF0F0F0u, yx(220, 100), (kClut4 << 16) | (2 << 8) | 4});
       },
       0xFFFF, 0, 0},
      // Affine-mapped polygons: the software renderer takes each span's
      // start texel at the truncated edge position, so its texel choice
      // wanders up to two pixels from the plane the card interpolates.
      {"textured quad and shaded triangle",
       [] {
         upload_textures(false);
         gp0({0x2C606060u, yx(10, 200), (kClut4 << 16) | 0, yx(90, 210), (kPage4 << 16) | 40, yx(20, 280),
              (40u << 8), yx(100, 290), (40u << 8) | 40});
         gp0({0x3400FF80u, yx(120, 200), (kClut8 << 16) | 0, 0x00FFFFFFu, yx(200, 200), (kPage8 << 16) | 60,
              0x00202020u, yx(140, 280), (60u << 8)});
       },
       0xFFFF, 2, 1500, 2},
      {"texture window",
       [] {
         upload_textures(false);
         gp0({0xE1000000u | kPage15});
         gp0({0xE2000000u | 0x1u | (0x1u << 5) | (0x1u << 10)});
         gp0({0x65808080u, yx(10, 300), 0x00000000u, yx(64, 64)});
       },
       0xFFFF, 0, 0},
      {"semi-transparent texels in every mode",
       [] {
         gp0({0x02606060u, yx(0, 380), yx(400, 64)});
         upload_textures(true);
         for (uint32_t mode = 0; mode < 4; ++mode) {
           gp0({0xE1000000u | kPage15 | (mode << 5)});
           gp0({0x67808080u, yx(static_cast<int>(mode) * 70 + 4, 384), 0x00000000u, yx(60, 50)});
         }
       },
       // The software renderer never stores a texel's bit 15; the card
       // does, as the console. Colours must agree.
       0x7FFF, 0, 0},
      {"flipped textured rectangles",
       [] {
         rect_flip::upload_pages();
         for (const rect_flip::Case& c : rect_flip::cases()) rect_flip::draw(c);
       },
       0xFFFF, 0, 0},
  };
}

TEST_F(GlRenderer, ScriptsDrawTheSameVideoMemoryAsTheSoftwareRendererAtScale1) {
  for (const ScriptCase& c : script_cases()) {
    const std::vector<uint16_t> want = run_software(c.script);
    const std::vector<uint16_t> got = run_opengl(c.script);
    const Diff d = compare(want, got, c.mask, c.slack, c.reach);
    EXPECT_EQ(d.wrong, 0) << c.name << ": first " << d.first;
    EXPECT_LE(d.shifted, c.max_shifted) << c.name;
  }
}

// The card ignores the flip bits for polygons as the software renderer does
// (whose own texel choice for them differs by a pixel or two).
TEST_F(GlRenderer, PolygonsIgnoreTheFlipBits) {
  const auto polygons = [](uint32_t flips) {
    return [flips] {
      rect_flip::upload_pages();
      rect_flip::draw_polygons(flips);
    };
  };
  const std::vector<uint16_t> plain = run_opengl(polygons(0));
  const std::vector<uint16_t> flipped = run_opengl(polygons(3));
  const Diff d = compare(plain, flipped, 0xFFFF, 0, 0);
  EXPECT_EQ(d.wrong, 0) << d.first;
  EXPECT_NE(plain[425 * 1024 + 15], 0) << "the polygons drew";
}

TEST_F(GlRenderer, AtScale2FillsCopiesAndTransfersReadBackExactly) {
  const Script script = [] {
    upload_textures(true);
    gp0({0x02123456u, yx(16, 16), yx(64, 32)});
    gp0({0x02FF00FFu, yx(1000, 500), yx(48, 20)});
    gp0({0x80000000u, yx(512, 0), yx(300, 300), yx(64, 64)});
    gp0({0x80000000u, yx(0, 10), yx(8, 60), yx(100, 30)});
  };
  const std::vector<uint16_t> want = run_software(script);
  const std::vector<uint16_t> got = run_opengl(script, 2);
  const Diff d = compare(want, got);
  EXPECT_EQ(d.wrong + d.shifted, 0) << d.first;

  // The picture at the internal scale comes from the card: each VRAM pixel
  // a 2 x 2 block, also across the right edge.
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gr_fill_rect(1020, 100, 8, 4, 0x001F);
  gr_fill_rect(0, 100, 4, 4, 0x03E0);
  std::vector<uint32_t> hi(16 * 2 * 4 * 2);
  EXPECT_EQ(gr_render_display_hires(hi.data(), 16 * 2 * 4, 1016, 100, 16, 4), 16 * 2 * 4 * 2);
  EXPECT_EQ(hi[0], 0xFF000000u) << "(1016, 100) was never drawn";
  EXPECT_EQ(hi[4 * 2 + 1 * 32], 0xFFFF0000u) << "(1020, 100), lower left of its block";
  EXPECT_EQ(hi[8 * 2 + 7 * 32], 0xFF00FF00u) << "column 1024 wraps to 0: the green fill, last row";
  EXPECT_EQ(hi[12 * 2 + 7 * 32], 0xFF000000u) << "column 4 was never drawn";
  gr_install_backend(nullptr, kRendererSoftware);
  use_scale(1);
}

// ---- Coherence

TEST_F(GlRenderer, EveryColourAndTheMaskBitSurviveUploadDrawAndReadBack) {
  use_scale(1);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  // All 65,536 words: 32,768 colours with and without the mask bit, as a
  // 256 x 256 texture at (0, 0); copied by the card to (256, 0) and drawn
  // as a raw 15-bit sprite from page (512, 256).
  std::vector<uint16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  gr_vram_transfer_in(0, 0, 256, 256, all.data());
  gr_vram_transfer_in(512, 256, 256, 256, all.data());
  gr_copy_rect(0, 0, 256, 0, 256, 256);
  gr_set_color_modulation(128, 128, 128, 1);
  gr_draw_textured_rect(0, 256, 256, 256, 0, 0, 0, 0, 8 | (1 << 4) | (2 << 7));
  std::vector<uint16_t> back(256 * 256);
  for (int area = 0; area < 3; ++area) {
    const int x = area == 2 ? 0 : area * 256, y = area == 2 ? 256 : 0;
    gr_vram_transfer_out(x, y, 256, 256, back.data());
    int bad = 0, first = -1;
    for (int i = 0; i < 65536; ++i) {
      // The sprite never draws the transparent word 0.
      const uint16_t want = (area == 2 && i == 0) ? 0 : static_cast<uint16_t>(i);
      if (back[i] != want && bad++ == 0) first = i;
    }
    EXPECT_EQ(bad, 0) << "area " << area << ": first word " << first << " read back as " << (first >= 0 ? back[first] : 0);
  }
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlRenderer, ReadBackHappensOnceAfterDrawingAndPeekAndDiffSeeTheCard) {
  use_scale(1);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  const std::vector<uint16_t> zero(1024 * 512, 0);
  gr_vram_transfer_in(0, 0, 1024, 512, zero.data());
  gr_draw_flat_rect(0, 0, 4, 4, 0x7C1F);
  int dirty = 0;
  gl_renderer_diag(&dirty, nullptr, nullptr);
  EXPECT_EQ(dirty, 1);
  const uint64_t before = gl_renderer_coh_total();
  EXPECT_EQ(gr_vram_read(1, 1), 0x7C1F);
  EXPECT_EQ(gr_vram_read(2, 2), 0x7C1F);
  int ensures = 0;
  for (uint64_t n = before; n < gl_renderer_coh_total(); ++n) {
    CoherenceEvent e{};
    ASSERT_EQ(gl_renderer_coh_get(n, &e), 1);
    if (e.kind == 7) ++ensures;
  }
  EXPECT_EQ(ensures, 1) << "the second read needs no read-back";

  std::vector<uint16_t> peek(30);
  EXPECT_EQ(gl_renderer_fbo_peek(1000, 0, 30, 1, peek.data()), 0) << "1030 > 1024";
  EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 30, 1, peek.data()), 1);
  EXPECT_EQ(peek[3], 0x7C1F);
  EXPECT_EQ(peek[4], 0);

  uint32_t count = 99;
  int32_t box[4] = {};
  EXPECT_EQ(gl_renderer_vram_diff(&count, box, nullptr, nullptr), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(box[0], 1024);
  EXPECT_EQ(box[1], 512);
  EXPECT_EQ(box[2], -1);
  EXPECT_EQ(box[3], -1);
  // The card draws; the CPU copy lags until something reads.
  gr_draw_flat_rect(10, 10, 2, 1, 0x03E0);
  int32_t xy[16] = {};
  uint32_t val[8] = {};
  EXPECT_EQ(gl_renderer_vram_diff(&count, box, xy, val), 2);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(xy[0], 10);
  EXPECT_EQ(xy[1], 10);
  EXPECT_EQ(val[0], 0x03E0u);
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlRenderer, ASpriteSeesTheDrawingUnderItsClut) {
  // The CLUT is drawn by the card after the texture was uploaded: the
  // sprite must be batched after a pack of that area.
  const Script script = [] {
    upload_textures(false);
    gp0({0xE1000000u | kPage4});
    gp0({0x7D808080u, yx(0, 200), (kClut4 << 16)});  // pending in a batch
    gp0({0x6000FF00u, yx(256, 481), yx(16, 1)});      // new CLUT colours
    gp0({0x7D808080u, yx(20, 200), (kClut4 << 16)});
  };
  const Diff d = compare(run_software(script), run_opengl(script));
  EXPECT_EQ(d.wrong + d.shifted, 0) << d.first;
  GlBatchDiag diag{};
  gl_renderer_batch_diag(&diag);
  EXPECT_GT(diag.batches, 0u);
}

TEST_F(GlRenderer, MaskCheckingKeepsMaskedPixelsAndSemiTransparentTexelsCarryTheBit) {
  const Script script = [] {
    gp0({0xE6000001u});
    gp0({0x60FF0000u, yx(10, 10), yx(16, 16)});  // masked blue
    gp0({0xE6000000u});
    std::vector<uint16_t> tex(16 * 16, 0x03E0);
    for (int i = 0; i < 16; ++i) tex[i * 16 + 1] = 0x801F;  // column 1: semi-transparent red
    upload(512, 0, 16, 16, tex);
    gp0({0xE6000002u});  // check on, set off
    gp0({0xE1000000u | kPage15});
    gp0({0x65808080u, yx(4, 4), 0x00000000u, yx(16, 16)});  // opaque sprite over the masked block
  };
  run_opengl(script);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  EXPECT_EQ(gr_vram_read(12, 12), 0xFC00) << "the masked pixel survives";
  EXPECT_EQ(gr_vram_read(4, 4), 0x03E0);
  EXPECT_EQ(gr_vram_read(5, 4), 0x801F) << "a texel's bit 15 is stored";
  // With checking on, that pixel is now protected too: the stencil agrees.
  gr_set_mask_bits(0, 1);
  gr_draw_flat_rect(4, 4, 4, 1, 0x7C00);
  EXPECT_EQ(gr_vram_read(4, 4), 0x7C00);
  EXPECT_EQ(gr_vram_read(5, 4), 0x801F);
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlRenderer, SubtractionSplitsTheBatchAndTheFilterKeepsEdgeColours) {
  const Script script = [] {
    std::vector<uint16_t> tex(16 * 16, 0);
    for (int v = 0; v < 16; ++v)
      for (int u = 0; u < 8; ++u) tex[v * 16 + u] = 0x7FFF;  // white left half, transparent right half
    upload(512, 0, 16, 16, tex);
    gp0({0xE1000000u | kPage15});
    gp0({0x65808080u, yx(0, 0), 0x00000000u, yx(16, 16)});
    gp0({0x65808080u, yx(20, 0), 0x00000000u, yx(16, 16)});
  };
  run_opengl(script);
  GlBatchDiag before{};
  gl_renderer_batch_diag(&before);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gr_set_semi_transparency(0, 0);
  gr_draw_textured_rect(40, 0, 16, 16, 0, 0, 0, 0, kPage15);
  gr_set_semi_transparency(1, 2);
  gr_draw_textured_rect(60, 0, 16, 16, 0, 0, 0, 0, kPage15);  // subtraction: alone
  gr_set_semi_transparency(0, 0);
  gr_draw_textured_rect(80, 0, 16, 16, 0, 0, 0, 0, kPage15);
  (void)gr_vram_read(0, 0);
  GlBatchDiag after{};
  gl_renderer_batch_diag(&after);
  EXPECT_EQ(after.reasons[0] - before.reasons[0], 1u) << "the pending batch drawn before the subtraction";
  EXPECT_EQ(after.batches - before.batches, 4u) << "batch, each half of the subtraction alone, new batch";

  // Bilinear: transparent neighbours do not darken the white edge.
  gr_set_texture_filter(1);
  gr_draw_textured_rect(100, 0, 16, 16, 0, 0, 0, 0, kPage15);
  gr_set_texture_filter(0);
  int white = 0;
  for (int x = 100; x < 116; ++x) {
    const uint16_t p = gr_vram_read(x, 8);
    EXPECT_TRUE(p == 0 || p == 0x7FFF) << "x " << x << " holds " << std::hex << p;
    white += p == 0x7FFF;
  }
  EXPECT_GE(white, 6);
  EXPECT_LE(white, 9);
  gr_install_backend(nullptr, kRendererSoftware);
}

// ---- Presentation

GlPresentEvent last_event() {
  GlPresentEvent e{};
  const uint64_t n = gl_renderer_pres_total();
  if (n > 0) gl_renderer_pres_get(n - 1, &e);
  return e;
}

TEST_F(GlRenderer, PresentSkipsUnchangedFramesAndRedrawsForChangesInside) {
  use_scale(1);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  const uint64_t n0 = gl_renderer_pres_total();
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(gl_renderer_pres_total(), n0) << "nothing changed: no present";
  gr_draw_flat_rect(500, 300, 8, 8, 0x1F);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(gl_renderer_pres_total(), n0) << "a change outside the shown area";
  gr_draw_flat_rect(100, 100, 8, 8, 0x1F);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(gl_renderer_pres_total(), n0 + 1);
  gl_renderer_present_vram(0, 0, 256, 240, 0, 1);
  EXPECT_EQ(gl_renderer_pres_total(), n0 + 2) << "another rectangle";
  const GlPresentEvent e = last_event();
  EXPECT_EQ(e.path, 0);
  EXPECT_EQ(e.src[2], 256);
  EXPECT_EQ(e.viewport[2], kWinW);  // 640 x 480 is 4:3 already
  EXPECT_EQ(e.viewport[3], kWinH);
  gl_renderer_present_blank();
  EXPECT_EQ(last_event().path, 3);
  gl_renderer_set_display_aspect(0, 9);
  EXPECT_EQ(g_gl.aspect_num, 4);
  EXPECT_EQ(g_gl.aspect_den, 3);
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlRenderer, PresentRingKeeps4096EventsAndTheProbeNeedsALeading1) {
  use_scale(1);
  const std::vector<uint32_t> image(64 * 48, 0xFF336699u);
  setenv("PSX_GL_PRESENT_PROBE", "2", 1);
  g_gl.probe = -1;
  gl_renderer_present(image.data(), 64, 48, 0, 0);
  EXPECT_EQ(last_event().probe_rgb[0], 0) << "'2' leaves the probe off";
  setenv("PSX_GL_PRESENT_PROBE", "1", 1);
  g_gl.probe = -1;
  gl_renderer_present(image.data(), 64, 48, 0, 0);
  const GlPresentEvent e = last_event();
  EXPECT_EQ(e.path, 2);
  EXPECT_EQ(e.probe_rgb[0], 0x33);
  EXPECT_EQ(e.probe_rgb[1], 0x66);
  EXPECT_EQ(e.probe_rgb[2], 0x99);
  unsetenv("PSX_GL_PRESENT_PROBE");
  g_gl.probe = -1;
  const uint64_t total = gl_renderer_pres_total();
  GlPresentEvent out{};
  EXPECT_EQ(gl_renderer_pres_get(total - 1, &out), 1);
  EXPECT_EQ(gl_renderer_pres_get(total, &out), 0);
  if (total > 4096) {
    EXPECT_EQ(gl_renderer_pres_get(total - 4097, &out), 0);
  }
}

CoherenceEvent last_coherence() {
  CoherenceEvent e{};
  const uint64_t n = gl_renderer_coh_total();
  if (n > 0) gl_renderer_coh_get(n - 1, &e);
  return e;
}

// A 426-wide surface (320 and two margins of 53) at base 0 is the target.
constexpr int kWideW = 426, kWideM = 53;
void begin_wide() {
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();  // E3 and E4 outside native wide leave no wide target
  gr_wide_configure(kWideW, kWideM);
  gr_wide_set_target(0);
  gr_set_draw_area(0, 0, 319, 239);
}

void end_wide() {
  gr_wide_configure(0, 0);
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlRenderer, AnUnchangedWidePresentIsSkippedAndAChangeInItsRowsIsNot) {
  use_scale(1);
  begin_wide();
  ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
  const uint64_t n0 = gl_renderer_pres_total();
  GlPresentEvent e = last_event();
  EXPECT_EQ(e.path, 1);
  EXPECT_EQ(e.src[0], 0) << "the base";
  EXPECT_EQ(e.src[2], kWideW);
  EXPECT_EQ(e.src[3], 240);
  const CoherenceEvent c = last_coherence();
  EXPECT_EQ(c.kind, 8) << "present";
  EXPECT_EQ(c.x1, 0);
  EXPECT_EQ(c.y1, 0);
  EXPECT_EQ(c.x2, kWideW - 1);
  EXPECT_EQ(c.y2, 239);

  const struct {
    const char* what;
    std::function<void()> change;
    bool redraws;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a change below the rows", [] { gr_fill_rect(600, 300, 16, 8, 0x1F); }, false},
      {"a change in the rows outside the display's columns", [] { gr_fill_rect(600, 100, 16, 8, 0x1F); }, true},
      {"nothing again", [] {}, false},
      {"a margin clear", [] { gr_wide_clear_margins(0, 10, 20, 0x7C00, 1); }, true},
      {"a rectangle inside the left margin only", [] { gr_draw_flat_rect(-40, 50, 20, 10, 0x03E0); }, true},
      {"a background tile in the right margin", [] {
         gr_wide_emit_tile(0, 330, 100, 0, 0, 0, 0, 8 | (2 << 7), 0x808080, 0, 0, 1);
       }, true},
      {"nothing at last", [] {}, false},
  };
  uint64_t n = n0;
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1) << step.what;
    if (step.redraws) ++n;
    EXPECT_EQ(gl_renderer_pres_total(), n) << step.what;
  }
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 224, 0), 1);
  EXPECT_EQ(gl_renderer_pres_total(), n + 1) << "other rows";
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 224, 0), 1);
  EXPECT_EQ(gl_renderer_pres_total(), n + 3) << "a VRAM present in between";
  EXPECT_EQ(gl_renderer_present_wide_fbo(512, 0, 224, 0), 0) << "no surface at that base";
  end_wide();
}

// The first wide present of a history is the main thread's; from the second
// on the interpolation thread shows the captured wide picture.
TEST_F(GlRenderer, TwoWidePresentsInARowWithInterpolationOnArePresentedByTheThread) {
  use_scale(1);
  begin_wide();
  gl_renderer_set_swap_interval(1);
  gl_renderer_set_interpolation(1, 144.0, 0.0);
  gl_renderer_set_interpolation_suspended(0);
  gr_fill_rect(0, 0, 320, 240, 0x001F);
  ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
  EXPECT_EQ(last_event().path, 1) << "first capture: the main thread presents";
  const uint64_t first = gl_renderer_pres_total();
  gr_fill_rect(0, 0, 320, 240, 0x7C00);
  ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
  int32_t history = 0;
  gl_renderer_interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, nullptr);
  EXPECT_EQ(history, 2);
  bool by_thread = false, by_main = false;
  uint64_t seen = first;
  for (int wait = 0; wait < 300 && !by_thread; ++wait) {
    SDL_Delay(10);
    for (; seen < gl_renderer_pres_total(); ++seen) {
      GlPresentEvent e{};
      if (!gl_renderer_pres_get(seen, &e)) continue;
      if (e.path == 4) {
        by_thread = true;
        EXPECT_EQ(e.src[2], kWideW);
        EXPECT_EQ(e.src[3], 240);
      }
      if (e.path == 1) by_main = true;
    }
  }
  EXPECT_TRUE(by_thread);
  EXPECT_FALSE(by_main) << "the second present is captured, not drawn by the main thread";
  gl_renderer_shutdown();  // stops the thread
  s_scale = 0;
  end_wide();
}

// The hi-res CPU readout reuses one staging buffer made with the context.
thread_local bool t_count_allocations = false;
int s_allocations = 0;

TEST_F(GlRenderer, TheHiresReadoutAllocatesNothingPerFrame) {
  use_scale(2);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  std::vector<uint32_t> out(640 * 480);
  // The first readout sets the driver up (Mesa compiles its conversion code).
  gr_fill_rect(0, 0, 320, 240, 0x03E0);
  ASSERT_EQ(gr_render_display_hires(out.data(), 640 * 4, 0, 0, 320, 240), 640 * 480);
  s_allocations = 0;
  for (int frame = 0; frame < 3; ++frame) {
    gr_fill_rect(0, 0, 320, 240, frame == 1 ? 0x7C00 : 0x001F);
    t_count_allocations = true;
    const int n = gr_render_display_hires(out.data(), 640 * 4, 0, 0, 320, 240);
    t_count_allocations = false;
    EXPECT_EQ(n, 640 * 480);
    EXPECT_EQ(out[640 * 479 + 639], frame == 1 ? 0xFF0000FFu : 0xFFFF0000u) << frame;
  }
  EXPECT_EQ(s_allocations, 0);
  gl_renderer_shutdown();
  s_scale = 0;
  gr_install_backend(nullptr, kRendererSoftware);
}

uint32_t window_pixel(XImage* img, int x, int y) { return static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF; }

TEST_F(GlRenderer, TheWindowOnTheServerHoldsThePresentedPicture) {
  use_scale(1);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  // Four quadrants of a 320 x 240 picture, letterboxed 4:3 in a 640 x 480
  // window: each VRAM pixel is a 2 x 2 block.
  gr_fill_rect(0, 0, 160, 120, 0x001F);
  gr_fill_rect(160, 0, 160, 120, 0x03E0);
  gr_fill_rect(0, 120, 160, 120, 0x7C00);
  gr_fill_rect(160, 120, 160, 120, 0x4210);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(s_display->window(), &info));
  Display* x = info.info.x11.display;
  XSync(x, False);
  XImage* img = nullptr;
  for (int tries = 0; tries < 50 && img == nullptr; ++tries) {
    img = XGetImage(x, info.info.x11.window, 0, 0, kWinW, kWinH, AllPlanes, ZPixmap);
    if (img == nullptr) SDL_Delay(20);
  }
  ASSERT_NE(img, nullptr);
  struct Probe {
    int x, y;
    uint32_t rgb;
  };
  // 5-bit 31 is full brightness on the screen, 16 is 0x84.
  const Probe probes[] = {{10, 10, 0xFF0000}, {630, 10, 0x00FF00}, {10, 470, 0x0000FF}, {630, 470, 0x848484},
                          {319, 239, 0xFF0000}, {320, 240, 0x848484}};
  for (const Probe& p : probes) {
    const uint32_t got = window_pixel(img, p.x, p.y);
    for (int k = 0; k < 24; k += 8) {
      EXPECT_NEAR(static_cast<int>((got >> k) & 255), static_cast<int>((p.rgb >> k) & 255), 1)
          << "(" << p.x << "," << p.y << ") holds " << std::hex << got;
    }
  }
  XDestroyImage(img);
  gr_install_backend(nullptr, kRendererSoftware);
}

// ---- Interpolation

TEST_F(GlRenderer, InterpolationOffBelow90HzAndTargetsTheRightRate) {
  use_scale(1);
  testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 60.0, 0.0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("GL frame interpolation disabled (host 60.0 Hz)"),
            std::string::npos);
  uint32_t enabled = 1;
  gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(enabled, 0u);
}

TEST_F(GlRenderer, InterpolationBlendsFramesOnItsThreadAndStopsCleanly) {
  use_scale(1);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  gl_renderer_set_swap_interval(1);
  setenv("PSX_GL_PRESENT_PROBE", "1", 1);
  g_gl.probe = -1;
  gl_renderer_set_interpolation(1, 144.0, 0.0);
  double target = 0;
  uint32_t enabled = 0;
  gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, &target, nullptr);
  EXPECT_EQ(enabled, 1u);
  EXPECT_DOUBLE_EQ(target, 144.0);
  gl_renderer_set_interpolation_suspended(0);
  EXPECT_EQ(g_gl.main_interval, 0) << "the thread paces the display";

  gr_fill_rect(0, 0, 320, 240, 0x001F);  // red
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);  // first capture: presented here
  EXPECT_EQ(last_event().path, 0);
  const uint64_t first = gl_renderer_pres_total();
  // Frames 100 ms apart, red and blue in turn: each starts a fade of 100 ms
  // that the thread shows at its own rate. A loaded machine may starve the
  // thread through one fade, so a few are given.
  bool blended = false, settled = false;
  uint64_t seen = first;
  const auto scan = [&] {
    for (; seen < gl_renderer_pres_total(); ++seen) {
      GlPresentEvent e{};
      if (!gl_renderer_pres_get(seen, &e)) continue;
      EXPECT_EQ(e.path, 4);
      const int r = e.probe_rgb[0], b = e.probe_rgb[2];
      if (r > 8 && b > 8) blended = true;
      if ((r < 8 && b > 240) || (b < 8 && r > 240)) settled = true;
    }
  };
  for (int round = 0; round < 20 && !(blended && settled); ++round) {
    SDL_Delay(100);
    gr_fill_rect(0, 0, 320, 240, round % 2 == 0 ? 0x7C00 : 0x001F);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);  // the thread presents from the second capture on
    scan();
  }
  SDL_Delay(150);
  scan();
  int32_t history = 0;
  uint64_t swaps = 0;
  gl_renderer_interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, &swaps);
  EXPECT_EQ(history, 2);
  EXPECT_GT(swaps, 3u);
  EXPECT_TRUE(blended) << "a cross-fade between two frames";
  EXPECT_TRUE(settled) << "a fade that reached its frame";

  // Another picture size starts a new history: this frame is the main
  // thread's, the next one the thread's again.
  gr_fill_rect(0, 0, 8, 8, 0x03E0);
  gl_renderer_present_vram(0, 0, 256, 240, 0, 1);
  EXPECT_EQ(last_event().path, 0);
  gl_renderer_interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, nullptr);
  EXPECT_EQ(history, 1);
  gr_fill_rect(0, 0, 8, 8, 0x001F);
  gl_renderer_present_vram(0, 0, 256, 240, 0, 1);
  gl_renderer_interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, nullptr);
  EXPECT_EQ(history, 2);

  // Suspending hands presentation back, with vsync as configured.
  gl_renderer_set_interpolation_suspended(1);
  gr_fill_rect(0, 0, 8, 8, 0);
  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(last_event().path, 0);
  EXPECT_EQ(g_gl.main_interval, 1);
  unsetenv("PSX_GL_PRESENT_PROBE");
  g_gl.probe = -1;
  gl_renderer_shutdown();  // stops the thread
  s_scale = 0;
  gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(enabled, 0u);
  gr_install_backend(nullptr, kRendererSoftware);
}

TEST_F(GlRenderer, AThreadWithoutAContextTurnsInterpolationOffAndTheMainThreadPresents) {
  use_scale(1);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  reset_draw_state();
  gl_interp_fail_thread_for_tests(1);
  testing::internal::CaptureStdout();
  gl_renderer_set_interpolation(1, 144.0, 0.0);
  gl_renderer_set_interpolation_suspended(0);
  uint32_t enabled = 1;
  for (int i = 0; i < 100 && enabled; ++i) {
    SDL_Delay(10);
    gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(enabled, 0u);
  EXPECT_NE(out.find("interpolation off"), std::string::npos) << out;
  for (int frame = 0; frame < 3; ++frame) {
    gr_fill_rect(0, 0, 8, 8, static_cast<uint16_t>(frame + 1));
    const uint64_t n = gl_renderer_pres_total();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(gl_renderer_pres_total(), n + 1) << "frame " << frame << " presented by the main thread";
  }
  EXPECT_EQ(g_gl.main_interval, 1);
  gl_interp_fail_thread_for_tests(0);
  gl_renderer_shutdown();
  s_scale = 0;
  gr_install_backend(nullptr, kRendererSoftware);
}

}  // namespace

// Every allocation of the program passes here; only those of a thread that
// asked are counted. Kept out of line, so that no caller sees the malloc and
// free behind its new and delete. Each plain, array and nothrow form is
// replaced, so that every block the program allocates (the OpenGL driver's
// too) is freed by the same pair: a sanitizer runtime supplies the forms not
// replaced here, and pairs its own allocation with no other release.
namespace {
void* counted_malloc(std::size_t n) {
  if (t_count_allocations) ++s_allocations;
  return std::malloc(n != 0 ? n : 1);
}
}  // namespace
__attribute__((noinline)) void* operator new(std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
__attribute__((noinline)) void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_malloc(n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
