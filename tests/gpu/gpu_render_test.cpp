/*
 * Checks how the gr_ calls pass through the installed table of function pointers and what they
 * answer when a slot in it is null. A copy of the software table with some slots swapped serves as
 * the backend, and its lambdas leave what they were given in one shared record that the tests read
 * back. A table has to be installed before the calls under test, and the fixture puts the software
 * renderer back afterwards. The Vulkan entry points are called directly, without a table.
 */
#include "gpu/gpu_render.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vk_renderer.h"

namespace {

// Lambdas must capture nothing to convert to plain function pointers, so they report through this
// global. It is not cleared between tests.
struct Calls {
  int wide_configure = 0;
  int fill[5] = {};
  int draw_area[4] = {};
} s_calls;

// The table is static, so the pointer outlives the call, but every call rewrites the same object.
// That is why render_wide_display is nulled first: an earlier call may have left the lambda there.
const RenderBackend* fake_table(bool with_render_wide) {
  static RenderBackend table = SW_BACKEND;
  table.name = "fake";
  table.fill_rect = [](int x, int y, int w, int h, uint16_t c) {
    s_calls.fill[0] = x;
    s_calls.fill[1] = y;
    s_calls.fill[2] = w;
    s_calls.fill[3] = h;
    s_calls.fill[4] = c;
  };
  table.get_draw_area = [](int* l, int* t, int* r, int* b) {
    *l = 1;
    *t = 2;
    *r = 3;
    *b = 4;
  };
  table.wide_configure = [](int, int) { ++s_calls.wide_configure; };
  table.render_wide_display = nullptr;
  if (with_render_wide) table.render_wide_display = [](uint32_t*, int, int, int, int) { return 77; };
  table.wide_dump_full = nullptr;
  return &table;
}

class GrTest : public ::testing::Test {
 protected:
  void TearDown() override { gr_install_backend(nullptr, 0); }
};

TEST_F(GrTest, BackendChoiceFallsBackToSoftware) {
  struct Case {
    RendererKind kind;
    const char* line;
  };
  const Case cases[] = {
      {2, "vantrel: renderer = vulkan requested but unavailable — falling back to software\n"},
      {7, ""},
      {-1, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    // Starting from the fake under kind 5 makes the 0 expected below a real change, and a result
    // of 77 would show the fake still in force.
    gr_install_backend(fake_table(true), 5);
    testing::internal::CaptureStdout();
    gr_set_backend(c.kind);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << "kind " << c.kind;
    EXPECT_EQ(gr_backend(), 0) << "kind " << c.kind;
    // The software table is the one in force again.
    EXPECT_EQ(gr_wide_supported(), 1);
    EXPECT_EQ(gr_render_wide_display(nullptr, 0, 0, 0, 1), 0);
  }
}

TEST_F(GrTest, ForwardersReachTheActiveTable) {
  gr_install_backend(fake_table(true), 1);
  EXPECT_EQ(gr_backend(), 1);
  gr_fill_rect(5, 6, 7, 8, 0x1234);
  EXPECT_EQ(s_calls.fill[0], 5);
  EXPECT_EQ(s_calls.fill[3], 8);
  EXPECT_EQ(s_calls.fill[4], 0x1234);
  int l, t, r, b;
  gr_get_draw_area(&l, &t, &r, &b);
  EXPECT_EQ(l + t + r + b, 10);
  EXPECT_EQ(gr_render_wide_display(nullptr, 0, 0, 0, 1), 77);
}

TEST_F(GrTest, WideForwardersTestTheirSlot) {
  gr_install_backend(fake_table(false), 1);
  EXPECT_EQ(gr_wide_supported(), 0);
  EXPECT_EQ(gr_render_wide_display(nullptr, 0, 0, 0, 1), 0);
  EXPECT_EQ(gr_wide_dump_full(nullptr, 0, nullptr, nullptr, 0), 0);
  // The counter may already hold calls from other tests, so only the difference counts.
  const int before = s_calls.wide_configure;
  gr_wide_configure(400, 40);
  EXPECT_EQ(s_calls.wide_configure, before + 1);

  // With these six slots null the forwarders must simply return; a call through a null pointer
  // would crash the test.
  RenderBackend bare = SW_BACKEND;
  bare.wide_configure = nullptr;
  bare.wide_set_target = nullptr;
  bare.wide_disable_target = nullptr;
  bare.wide_clear = nullptr;
  bare.wide_clear_margins = nullptr;
  bare.wide_emit_tile = nullptr;
  gr_install_backend(&bare, 1);
  gr_wide_configure(400, 40);
  gr_wide_set_target(0);
  gr_wide_disable_target();
  gr_wide_clear(0, 0, 1, 0);
  gr_wide_clear_margins(0, 0, 1, 0, 3);
  gr_wide_emit_tile(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

TEST(VkStub, PresentsNothing) {
  EXPECT_EQ(vk_backend_get(), nullptr);
  EXPECT_EQ(vk_renderer_init_context(nullptr), 0);
  EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 0);
  EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 0);
  // "[]" needs three bytes with its terminator. Two are refused with 0 and the buffer untouched;
  // three give 2, the length without the terminator.
  char small[2] = {'x', 'x'};
  EXPECT_EQ(vk_perf_json(small, 2), 0);
  EXPECT_EQ(small[0], 'x');
  char three[3] = {};
  EXPECT_EQ(vk_perf_json(three, 3), 2);
  EXPECT_STREQ(three, "[]");
}

}  // namespace
