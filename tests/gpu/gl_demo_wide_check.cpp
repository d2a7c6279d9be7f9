// The demo's widescreen scene through both backends, in the mode that
// VANTREL_WS_MODE names (native or stretch): the demo runs once on the real
// machine with the software renderer behind a recorder of every renderer
// call (the wide surfaces and the background tiles included); the calls are
// then replayed into the software and the OpenGL backends (at scale 1, on a
// real context under an Xvfb of our own), and the picture each shown frame
// presents (the wide one while native wide is on, else the display area) is
// read out of both and compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"
#include "tests/gpu/call_recorder.h"
#include "tests/gpu/gl_compare.h"
#include "tests/support/demo_machine.h"
#include "tests/support/demo_widescreen.h"
#include "tests/support/gl_display.h"

namespace {

constexpr uint32_t kHudFrame = 12;  // a wide frame, before the 24-bit ones
constexpr int kMargin = 53;         // 320 wide at 16:9

CPUState s_cpu;
int s_mode = 0;

// A shown frame: where the recording stood and what the display showed.
struct Mark {
  size_t calls;
  vtest::DemoWsShown shown;
  std::vector<uint32_t> live;  // the picture the recorded run presented
};
std::vector<Mark> s_marks;
std::vector<uint16_t> s_texture;  // the 15-bit texture the HUD uses
std::vector<uint16_t> s_vram;     // the replays' video memory; the backends keep pointing at it

struct Picture {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// The picture the frame loop presents for the mark, from the active backend.
Picture read_picture(const vtest::DemoWsShown& s) {
  Picture p;
  p.w = s.info.width + s.nw_extra;
  p.h = s.info.height;
  p.px.assign(static_cast<size_t>(p.w) * p.h, 0);
  if (s.nw_extra > 0) {
    gr_render_wide_display(p.px.data(), p.w * 4, s.info.display_x, s.info.display_y, p.h);
  } else {
    gr_render_display(p.px.data(), p.w * 4, s.info.display_x, s.info.display_y, p.w, p.h);
  }
  return p;
}

// Each scene frame once, at the first blank that shows it.
void on_vblank() {
  vtest::DemoWsShown shown{};
  if (!vtest::demo_ws_blank(s_mode, &shown)) return;
  if (!s_marks.empty() && s_marks.back().shown.ws_frame == shown.ws_frame) return;
  s_marks.push_back({vtest::call_recording().calls.size(), shown, read_picture(shown).px});
  if (shown.ws_frame == kHudFrame) {
    s_texture.resize(32 * 32);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) s_texture[y * 32 + x] = gpu_get_vram()[y * 1024 + 640 + x];
  }
}

// Replays the recording into the active backend from a cleared VRAM without
// wide surfaces, reading the picture at every mark.
std::vector<Picture> replay() {
  s_vram.assign(1024 * 512, 0);
  gr_init(s_vram.data());
  gr_vram_transfer_in(0, 0, 1024, 512, s_vram.data());
  gr_wide_configure(0, 0);
  vtest::replay_backdrop_answers(true);
  const auto& calls = vtest::call_recording().calls;
  std::vector<Picture> pictures;
  size_t next = 0;
  for (const Mark& m : s_marks) {
    for (; next < m.calls; ++next) calls[next]();
    pictures.push_back(read_picture(m.shown));
  }
  vtest::replay_backdrop_answers(false);
  gr_wide_configure(0, 0);
  return pictures;
}

uint32_t argb(uint16_t p) {
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

int colours_in_columns(const Picture& p, int x0, int x1) {
  std::set<uint32_t> seen;
  for (int y = 0; y < p.h; ++y)
    for (int x = x0; x < x1; ++x) seen.insert(p.at(x, y) & 0xFFFFFF);
  return static_cast<int>(seen.size());
}

// The HUD sprite's texels (raw, texel 0 transparent) at picture (x, y), `w`
// wide: 32 texels, or squashed to fewer.
void expect_hud_at(const Picture& p, int x, int y, int v0, const char* which, int w = 32) {
  int checked = 0, wrong = 0;
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < w; ++i) {
      const uint16_t t = s_texture[(v0 + j) * 32 + i * 32 / w];
      if (t == 0) continue;
      ++checked;
      wrong += (p.at(x + i, y + j) & 0xFFFFFF) != (argb(t) & 0xFFFFFF);
    }
  }
  EXPECT_GT(checked, 100) << which;
  EXPECT_EQ(wrong, 0) << which << " HUD texels elsewhere";
}

TEST(GlDemoWide, TheWidescreenSceneLooksTheSameOnBothBackends) {
  const char* mode = std::getenv("VANTREL_WS_MODE");
  ASSERT_NE(mode, nullptr) << "VANTREL_WS_MODE names the mode: native or stretch";
  s_mode = std::string(mode) == "native" ? 2 : 1;
  ASSERT_TRUE(vtest::demo_ws_apply_game_config(VANTREL_DEMO_GAME_TOML));
  ASSERT_TRUE(vtest::demo_ws_boot({&s_cpu, VANTREL_BIOS_ALONE_IMAGE, VANTREL_DEMO_EXE, VANTREL_DEMO_ISO, on_vblank,
                                   vtest::start_call_recording()}));
  ASSERT_GE(s_marks.size(), size_t{30});
  ASSERT_FALSE(s_texture.empty()) << "frame " << kHudFrame << " was never shown";
  if (s_mode == 2) {
    EXPECT_GT(gpu_ws_zorv_emit_tiles(), 0) << "the recording holds background tiles";
  }

  setenv("LP_NUM_THREADS", "1", 0);
  vtest::GlDisplay display;
  std::string why;
  ASSERT_TRUE(display.open(320, 240, why)) << why;
  ASSERT_EQ(gl_renderer_init_context(display.window()), 1);

  sw_renderer_set_scale(1);
  gr_install_backend(nullptr, kRendererSoftware);
  const std::vector<Picture> want = replay();
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  const std::vector<Picture> got = replay();
  gr_install_backend(nullptr, kRendererSoftware);
  ASSERT_EQ(want.size(), s_marks.size());
  ASSERT_EQ(got.size(), s_marks.size());

  int wide = 0, plain_after_movie = 0, compared = 0, worst_wrong = 0, worst_shifted = 0;
  const Picture* hud = nullptr;
  for (size_t i = 0; i < s_marks.size(); ++i) {
    const vtest::DemoWsShown& s = s_marks[i].shown;
    SCOPED_TRACE(testing::Message() << "frame " << s.ws_frame);
    // The replay draws what the run drew: the software replay is the
    // recorded run's picture to the pixel.
    ASSERT_TRUE(want[i].px == s_marks[i].live) << "the software replay differs from the recorded run";
    // Wide while the GTE is busy; 4:3 for the 24-bit frames and after the
    // movie.
    if (s.depth24 != 0 || s.ws_frame > DEMO_WS_MOVIE_AT) {
      EXPECT_EQ(s.present_43, 1);
      EXPECT_EQ(s.nw_extra, 0);
      EXPECT_EQ(got[i].w, s.info.width);
      if (s.ws_frame > DEMO_WS_MOVIE_AT) ++plain_after_movie;
    } else if (s.ws_frame >= 2 && s.ws_frame < DEMO_WS_24BIT_FROM) {
      ++wide;
      EXPECT_EQ(s.present_43, 0);
      EXPECT_EQ(got[i].w, s_mode == 2 ? 320 + 2 * kMargin : 320);
    }
    // Not compared: a 24-bit picture (not 15-bit colour), and the frames
    // drawn while no wide surface was the target but shown wide (the first
    // one, and the two drawn while the 24-bit fall-back still held): there
    // the software shows the surface's older picture, the card's fast path
    // the new 4:3 part between the older margins.
    const uint32_t after_24bit = DEMO_WS_24BIT_FROM + DEMO_WS_24BIT_FRAMES;
    if (s.depth24 != 0 || s.ws_frame == 0 || s.ws_frame == after_24bit || s.ws_frame == after_24bit + 1) continue;
    ++compared;
    // The tolerance of the other OpenGL comparisons: 2 steps a channel, or a
    // reference pixel up to two away. The pillars' triangle edges over other
    // triangles leave a few pixels that are neither (measured: at most 33 a
    // frame, and 780 shifted ones).
    const vtest::Diff d = vtest::compare_pictures(vtest::to_15bit(want[i].px), vtest::to_15bit(got[i].px),
                                                  want[i].w, want[i].h, 0x7FFF, 2, 2);
    EXPECT_LE(d.wrong, 80) << "first " << d.first;
    EXPECT_LE(d.shifted, 2000);
    worst_wrong = std::max(worst_wrong, d.wrong);
    worst_shifted = std::max(worst_shifted, d.shifted);
    if (s.ws_frame == kHudFrame) hud = &got[i];
  }
  std::printf("%d frames compared, worst: %d pixels outside the neighbour rule, %d shifted\n", compared, worst_wrong,
              worst_shifted);
  EXPECT_GE(compared, 40);
  EXPECT_GE(wide, 10);
  EXPECT_GE(plain_after_movie, 5);
  ASSERT_NE(hud, nullptr);

  if (s_mode == 2) {
    // On the card too, pillars and background tiles fill both margins and
    // the HUD sprites moved out by the margin: the left one from x 8 to -45,
    // the right one from 280 to 333 (picture columns 8 and 386).
    EXPECT_GE(colours_in_columns(*hud, 0, kMargin), 8) << "left margin";
    EXPECT_GE(colours_in_columns(*hud, hud->w - kMargin, hud->w), 8) << "right margin";
    expect_hud_at(*hud, 8, 8, 0, "left");
    expect_hud_at(*hud, 280 + 2 * kMargin, 8, 16, "right");
  } else {
    // HUD sprites squash to 24 wide toward their edge.
    expect_hud_at(*hud, 6, 8, 0, "left", 24);
    expect_hud_at(*hud, 290, 8, 16, "right", 24);
  }
  gl_renderer_shutdown();
}

}  // namespace
