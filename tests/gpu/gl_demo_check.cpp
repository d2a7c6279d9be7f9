// The demo's frames through both backends: the demo runs once on the real
// machine with the software renderer behind a recorder of every renderer
// call; the calls, with a mark at each vertical blank, are then replayed into
// the software and the OpenGL backends (at scale 1, on a real context under
// an Xvfb of our own), and video memory is compared at the blanks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "tests/gpu/call_recorder.h"
#include "tests/gpu/gl_compare.h"
#include "tests/support/demo_machine.h"
#include "tests/support/gl_display.h"

namespace {

constexpr int kCompareEvery = 10;  // blanks

CPUState s_cpu;
std::vector<size_t> s_blank_marks;  // call count at each blank

void on_blank(int) { s_blank_marks.push_back(vtest::call_recording().calls.size()); }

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
  const auto& calls = vtest::call_recording().calls;
  size_t next = 0;
  for (size_t b = 0; b < s_blank_marks.size(); ++b) {
    for (; next < s_blank_marks[b]; ++next) calls[next]();
    if ((b + 1) % kCompareEvery != 0) continue;
    std::vector<uint16_t> v(1024 * 512);
    gr_vram_transfer_out(0, 0, 1024, 512, v.data());
    frames.push_back(std::move(v));
  }
  return frames;
}

TEST(GlDemo, TheDemosFramesLeaveTheSameVideoMemoryOnBothBackends) {
  const RenderBackend* recorder = vtest::start_call_recording();
  vtest::set_demo_frame_hook(on_blank);
  ASSERT_TRUE(vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_ISO,
                                      recorder));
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
