// The OpenGL renderer and presentation commands through the protocol: their
// documented errors on the software renderer, then on a real context
// (Mesa's software OpenGL under an Xvfb of the test's own) the renderer's
// video-memory copy, its comparison and its event rings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/present.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/gl_display.h"

namespace {

using vtest::Json;
using vtest::json_keys;

// Checks the OpenGL renderer's debug commands with and without a GL context. On the software
// renderer the GL-only commands must answer with their errors; with a real context, pixels
// uploaded through GP0 are read back, compared with the CPU-side copy and followed into the event
// rings. Every test starts from the software backend and a reset GPU. The GL test installs its
// backend only once the context exists.
std::string error_of(const Json& j) { return j.value("error", std::string()); }

// Set once for the whole suite; only the GL test uses it, and it fails on null.
vtest::GlDisplay* s_display = nullptr;

// Uploads a w x 1 row of pixels at (x, y) through GP0 (w even).
void upload_row(int x, int y, const std::vector<uint16_t>& pixels) {
  gpu_write_gp0(0xA0000000u);
  gpu_write_gp0(static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(x));
  gpu_write_gp0(1u << 16 | static_cast<uint32_t>(pixels.size()));
  // Two 16-bit pixels go into each word, the left one in the low half. An odd count would lose its
  // last pixel and leave the transfer one word short.
  for (size_t i = 0; i + 1 < pixels.size(); i += 2) gpu_write_gp0(pixels[i] | static_cast<uint32_t>(pixels[i + 1]) << 16);
}

class GlCommands : public vtest::DebugServer {
 protected:
  static void SetUpTestSuite() { s_display = vtest::shared_gl_display(320, 240); }
  void SetUp() override {
    // A failed ASSERT in the GL test returns before its own clean-up, so each set-up takes the GL
    // backend out itself.
    gr_install_backend(nullptr, kRendererSoftware);
    gpu_reset_for_tests();
    present_reset();
    DebugServer::SetUp();
  }
};

TEST_F(GlCommands, SoftwareRendererAnswersItsErrors) {
  EXPECT_EQ(error_of(request_json(R"({"cmd":"gl_fbo_peek"})")), "GL pipeline inactive or rect out of range");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"gl_vram_diff"})")), "GL pipeline inactive");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"frame_perf"})")),
            "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
  EXPECT_EQ(request(R"({"cmd":"present_ring","id":2})"), "{\"id\":2,\"ok\":true,\"total\":0,\"events\":[]}\n");
  // 7 is not taken as a mode and reads back as 0; a request without mode reports the current one.
  // SetUp does not restore this setting, so the test ends by writing 0.
  EXPECT_EQ(request_json(R"({"cmd":"gl_ws_ablate","mode":7})")["mode"], 0);
  EXPECT_EQ(request_json(R"({"cmd":"gl_ws_ablate","mode":2})")["mode"], 2);
  EXPECT_EQ(request_json(R"({"cmd":"gl_ws_ablate"})")["mode"], 2);
  request(R"({"cmd":"gl_ws_ablate","mode":0})");
  EXPECT_EQ(request_json(R"({"cmd":"gl_wide_fast","on":1})")["on"], 1);
  EXPECT_EQ(request_json(R"({"cmd":"gl_wide_fast","on":0})")["on"], 0);
  const std::string interp = request(R"({"cmd":"gl_interp"})");
  EXPECT_EQ(json_keys(Json::parse(interp)),
            (std::vector<std::string>{"id", "ok", "enabled", "suspended", "history", "host_hz", "target_hz", "swaps"}));
  // Checked on the raw text, because parsing would lose the three decimals.
  EXPECT_NE(interp.find("\"target_hz\":0.000,"), std::string::npos) << interp;
}

TEST_F(GlCommands, PresentRingListsFrames) {
  s_frame_count = 3;
  present_ring_commit(2, 320, 240, 426);
  present_ring_commit(1, 320, 240, 320);
  const Json j = request_json(R"({"cmd":"present_ring","n":0})");
  EXPECT_EQ(j["total"], 2);
  // n is raised to 1 and picks the newest, number 1; without n both are listed, oldest first, so
  // events[0] is then the wide one.
  ASSERT_EQ(j["events"].size(), 1u) << "n 0 lists the newest";
  EXPECT_EQ(j["events"][0][0], 1);
  EXPECT_EQ(j["events"][0][2], "native43");
  EXPECT_EQ(j["events"][0].size(), 13u);
  EXPECT_EQ(request_json(R"({"cmd":"present_ring"})")["events"][0][2], "wide");
}

TEST_F(GlCommands, RendererCopyAndRings) {
  ASSERT_NE(s_display, nullptr) << "Xvfb with Mesa's OpenGL is needed";
  ASSERT_EQ(gl_renderer_init_context(s_display->window()), 1);
  gr_install_backend(gl_backend_get(), kRendererOpenGl);
  gpu_reset_for_tests();
  const std::vector<uint16_t> zero(1024 * 512, 0);
  // Clears the whole video memory so that both copies start equal; the zeros around the row and
  // the empty diff below depend on it.
  gr_vram_transfer_in(0, 0, 1024, 512, zero.data());
  upload_row(100, 10, {0x1234, 0x7FFF, 0x0001, 0x4321});

  const Json peek = request_json(R"({"cmd":"gl_fbo_peek","x":99,"y":10,"w":6})");
  EXPECT_EQ(json_keys(peek),
            (std::vector<std::string>{"id", "ok", "x", "y", "w", "h", "gpu_dirty", "pending", "pack", "hex"}));
  // Four digits per pixel: the zeros at both ends are x 99 and 104, on either side of the uploaded
  // four.
  EXPECT_EQ(peek["hex"], "000012347fff000143210000");
  EXPECT_EQ(peek["pending"].size(), 5u);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"gl_fbo_peek","x":1020,"w":8})")),
            "GL pipeline inactive or rect out of range");

  // With no mismatch the box keeps its starting values: the minimum at the size of video memory,
  // the maximum at -1.
  EXPECT_EQ(request(R"({"cmd":"gl_vram_diff","id":3})"),
            "{\"id\":3,\"ok\":true,\"mismatches\":0,\"bbox\":[1024,512,-1,-1],\"gpu_dirty\":0,"
            "\"samples_xy_fbo_cpu\":[]}\n");
  gpu_get_vram()[10 * 1024 + 200] = 0x5555;  // behind the renderer's back
  const Json diff = request_json(R"({"cmd":"gl_vram_diff"})");
  EXPECT_EQ(diff["mismatches"], 1);
  EXPECT_EQ(diff["bbox"], Json::parse("[200,10,200,10]"));
  EXPECT_EQ(diff["samples_xy_fbo_cpu"], Json::parse(R"([[200,10,"0x0000","0x5555"]])"));
  gpu_get_vram()[10 * 1024 + 200] = 0;

  const Json coh = request_json(R"({"cmd":"gl_coh_ring","n":100000})");
  EXPECT_GT(coh["total"].get<uint64_t>(), 0u);
  EXPECT_LE(coh["events"].size(), 8192u);
  bool saw_peek = false;
  for (const Json& e : coh["events"]) saw_peek |= e[2] == "peek";
  EXPECT_TRUE(saw_peek);
  EXPECT_EQ(request_json(R"({"cmd":"gl_coh_ring","n":0})")["events"].size(), 1u);
  EXPECT_TRUE(request_json(R"({"cmd":"gl_coh_ring","frame_min":1000000})")["events"].empty());

  gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
  const Json pres = request_json(R"({"cmd":"gl_present_ring","n":1})");
  EXPECT_EQ(json_keys(pres), (std::vector<std::string>{"id", "ok", "total", "now_ms", "events"}));
  ASSERT_EQ(pres["events"].size(), 1u);
  EXPECT_EQ(pres["events"][0][2], "vram");
  EXPECT_EQ(pres["events"][0].size(), 9u);

  // The backend is taken out first so that the GPU does not draw through it once its context is
  // gone.
  gr_install_backend(nullptr, kRendererSoftware);
  gl_renderer_shutdown();
}

}  // namespace
