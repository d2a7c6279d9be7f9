// A renderer table that records every call as one line of text, for GPU
// tests that check what the front end hands the backend. VRAM reads answer
// from the GPU's own array so the upload mask test sees real pixels.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_render.h"

namespace gtest_gpu {

// Records what the GPU front end sends to its renderer, so that tests can compare text with text.
// GpuTest installs the kRecording table, feeds words to the GP0 and GP1 ports, and the table's
// entries format their arguments through rec into the list returned here; take hands that list to
// the test and empties it. Uploaded pixels are kept apart in last_transfer, since they would not
// fit a line. Both lists are function-local statics in inline functions, so every source file that
// includes this header shares the same two. Single-pixel access goes to the GPU's VRAM array and
// is not recorded.
inline std::vector<std::string>& calls() {
  static std::vector<std::string> v;
  return v;
}
// Holds the pixels of the latest upload alone, because each xfer_in overwrites it. A test that
// makes several uploads has to look between them.
inline std::vector<uint16_t>& last_transfer() {
  static std::vector<uint16_t> v;
  return v;
}

// The format strings are the contract with the tests: changing a word or a number's width changes
// the expected text. Lines longer than 255 characters are cut by vsnprintf, not overrun.
inline void rec(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  calls().emplace_back(buf);
}

// The initialisers are positional, so they must follow the field order of RenderBackend; two
// neighbours with the same signature could be swapped without a compile error. The lambdas capture
// nothing, which is what lets them convert to plain function pointers, and so they reach their
// state through calls() and last_transfer(). Entries with an empty body accept a call without
// leaving a line.
inline const RenderBackend kRecording = {
    "recording",
    [](uint16_t*) { rec("init"); },
    [](int) {},
    []() { return 1; },
    [](int) {},
    []() { return 0; },
    [](int e, int m) { rec("semi %d %d", e, m); },
    [](int s, int c) { rec("mask %d %d", s, c); },
    [](uint32_t v) { rec("window %05X", v); },
    [](int r, int g, int b, int raw) { rec("mod %d %d %d %d", r, g, b, raw); },
    [](int x, int y, int w, int h, uint16_t c) { rec("fill %d %d %d %d %04X", x, y, w, h, c); },
    [](int sx, int sy, int dx, int dy, int w, int h) { rec("copy %d %d %d %d %d %d", sx, sy, dx, dy, w, h); },
    [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
      rec("ftri %d %d %d %d %d %d %04X", x0, y0, x1, y1, x2, y2, c);
    },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
      rec("gtri %d %d %04X %d %d %04X %d %d %04X", x0, y0, c0, x1, y1, c1, x2, y2, c2);
    },
    [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2, int cx, int cy,
       int tp) {
      rec("ttri %d %d %d %d %d %d %d %d %d %d %d %d clut %d %d page %03X", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2,
          v2, cx, cy, tp);
    },
    [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1, int x2, int y2,
       int u2, int v2, uint32_t c2, int cx, int cy, int tp, int raw) {
      // Vertex colours are printed as 24-bit hex, unlike the 16-bit colours of the untextured
      // triangles.
      rec("sttri %d %d %d %d %06X %d %d %d %d %06X %d %d %d %d %06X clut %d %d page %03X raw %d", x0, y0, u0, v0, c0,
          x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
    },
    [](int x, int y, int w, int h, uint16_t c) { rec("frect %d %d %d %d %04X", x, y, w, h, c); },
    [](int x, int y, int w, int h, int u, int v, int cx, int cy, int tp) {
      rec("trect %d %d %d %d uv %d %d clut %d %d page %03X", x, y, w, h, u, v, cx, cy, tp);
    },
    [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy, int tp) {
      rec("srect %d %d %d %d uv %d %d %d %d clut %d %d page %03X", x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
    },
    [](int x0, int y0, int x1, int y1, uint16_t c) { rec("line %d %d %d %d %04X", x0, y0, x1, y1, c); },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
      rec("gline %d %d %04X %d %d %04X", x0, y0, c0, x1, y1, c1);
    },
    [](uint32_t*, int, int, int, int, int) { return 0; },
    [](uint32_t*, int, int, int, int, int) { return 0; },
    [](int x, int y, uint16_t p) { gpu_get_vram()[(y & 511) * 1024 + (x & 1023)] = p; },
    [](int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; },
    [](int x, int y, int w, int h, const uint16_t* px) {
      rec("xfer_in %d %d %d %d", x, y, w, h);
      // The pixels are copied, so a test can read them after the call without relying on the
      // caller's buffer. The cast makes the product size_t before it is multiplied.
      last_transfer().assign(px, px + static_cast<size_t>(w) * h);
    },
    [](int x, int y, int w, int h, uint16_t*) { rec("xfer_out %d %d %d %d", x, y, w, h); },
    [](int l, int t, int r, int b) { rec("area %d %d %d %d", l, t, r, b); },
    [](int*, int*, int*, int*) {},
    [](int x, int y) { rec("offset %d %d", x, y); },
    [](int w, int m) { rec("wide_configure %d %d", w, m); },
    [](int b) { rec("wide_target %d", b); },
    []() { rec("wide_off"); },
    [](int b, int y, int h, uint16_t c) { rec("wide_clear %d %d %d %04X", b, y, h, c); },
    [](int b, int y, int h, uint16_t c, int s) { rec("wide_margins %d %d %d %04X %d", b, y, h, c, s); },
    nullptr,
    nullptr,
    [](int top, int x, int y, int u, int v, int cx, int cy, int tp, uint32_t c, int se, int sm, int raw) {
      rec("wide_tile %d %d %d uv %d %d clut %d %d page %03X %06X semi %d %d raw %d", top, x, y, u, v, cx, cy, tp, c,
          se, sm, raw);
    },
};

// Installs the recording table on a freshly reset GPU.
class GpuTest : public ::testing::Test {
 protected:
  // The table goes in before the GPU reset, so the calls the reset makes reach the recorder and
  // not a backend left from elsewhere. The lists are cleared last, which drops those calls, and a
  // test starts with an empty record.
  void SetUp() override {
    gr_install_backend(&kRecording, 0);
    gpu_diag_reset_for_tests();
    gpu_reset_for_tests();
    calls().clear();
    last_transfer().clear();
  }
  void TearDown() override { gr_install_backend(nullptr, 0); }

  // Words go to the port one at a time in list order, so a command can be split over several calls
  // of this helper.
  static void gp0(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) gpu_write_gp0(w);
  }
  static void gp1(uint32_t w) { gpu_write_gp1(w); }
  // Takes coordinates as they are, without the wrap of the table's pixel entries: x must be 0 to
  // 1023 and y 0 to 511.
  static uint16_t vram(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
  static void set_vram(int x, int y, uint16_t p) { gpu_get_vram()[y * 1024 + x] = p; }
  // The calls recorded since the last look, then forgets them.
  static std::vector<std::string> take() {
    // Swapping with an empty vector moves the lines out and clears the record in one step, so a
    // second take returns just what came after the first.
    std::vector<std::string> out;
    out.swap(calls());
    return out;
  }
};

}  // namespace gtest_gpu
