// Screenshot, buffer and display-ring commands through the protocol on the
// software GPU: files land inside the diagnostics folder and decode to what
// the GPU's readout shows.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "tests/debug/debug_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::Json;
using vtest::json_keys;
namespace fs = std::filesystem;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Asking the decoder for 3 channels gives packed RGB whatever the PNG stores. If decoding fails,
// rgb stays empty, so tests assert the size before they index into it.
Picture load_png(const fs::path& path) {
  Picture p;
  int channels = 0;
  stbi_uc* data = stbi_load(path.c_str(), &p.width, &p.height, &channels, 3);
  if (data != nullptr) {
    p.rgb.assign(data, data + static_cast<size_t>(p.width) * p.height * 3);
    stbi_image_free(data);
  }
  return p;
}

// 320 x 240 15-bit display at (0, 0) over a VRAM pattern.
void show_pattern() {
  gpu_reset_for_tests();
  gpu_write_gp1(0x08000001u);                          // 320 wide
  // The vertical range gives the height: 256 - 16 = 240 lines.
  gpu_write_gp1(0x07000000u | (256u << 10) | 16u);     // lines 16..256
  gpu_write_gp1(0x05000000u);                          // start (0, 0)
  gpu_write_gp1(0x03000000u);                          // display on
  uint16_t* vram = gpu_get_vram();
  for (int y = 0; y < 512; ++y) {
    // The pattern varies along both axes, so swapped or shifted coordinates show up as wrong
    // colours. Its largest value fits in 14 bits, which leaves the top bit of each pixel clear. At
    // (17, 9) it is 51 ^ 288 ^ 2 = 0x0111.
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<uint16_t>((x * 3) ^ (y << 5) ^ (y >> 2));
  }
}

class Capture : public vtest::DebugServer {
 protected:
  void SetUp() override {
    // The working directory moves to the temporary folder before the server starts, because the
    // commands write their relative paths there.
    cwd_ = std::make_unique<vtest::ScopedCwd>(dir_.path());
    show_pattern();
    DebugServer::SetUp();
  }
  void TearDown() override {
    // Reverse order of the set-up: the server goes down while the temporary folder is still the
    // working directory, and the folder is left before dir_ is destroyed.
    DebugServer::TearDown();
    cwd_.reset();
  }
  // Gives an empty string when the reply has no error, so a successful reply can be compared in
  // the same way as a refused one.
  static std::string error_of(const Json& j) { return j.value("error", std::string()); }

  // Declared before cwd_, so it is destroyed after it.
  vtest::TempDir dir_;
  std::unique_ptr<vtest::ScopedCwd> cwd_;
};

TEST_F(Capture, ScreenshotMatchesTheReadout) {
  const Json j = request_json(R"({"cmd":"screenshot","id":3})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "path", "width", "height"}));
  EXPECT_EQ(j["path"], "psx_screenshot.png");
  const Picture p = load_png(dir_.path() / "psx_screenshot.png");
  ASSERT_EQ(p.width, 320);
  ASSERT_EQ(p.height, 240);
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  // Steps of 7 and 5 sample 35 lines of 64 pixels, 2240 in all, and both reach every part of the
  // picture without comparing all 76800 pixels.
  for (int y = 0; y < 240; y += 7) {
    for (int x = 0; x < 320; x += 5) {
      uint8_t rgb[3];
      gpu_display_pixel_rgb(&info, x, y, rgb, rgb + 1, rgb + 2);
      const uint8_t* got = &p.rgb[(static_cast<size_t>(y) * 320 + x) * 3];
      ASSERT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(rgb, rgb + 3)) << x << "," << y;
    }
  }
  // Only the picture itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  EXPECT_EQ(request_json(R"({"cmd":"screenshot_file","path":"b.png"})")["width"], 320);
  // The vertical range is still 240 lines; interlace doubles it to the 480 expected below.
  gpu_write_gp1(0x08000007u);  // 640 x 480 interlaced
  EXPECT_EQ(request_json(R"({"cmd":"screenshot","path":"hi.png"})")["height"], 480);
  EXPECT_EQ(load_png(dir_.path() / "hi.png").width, 640);

  // With the display off there is no picture to save, so the command has to fail before it creates
  // a file.
  gpu_write_gp1(0x03000001u);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"screenshot","path":"off.png"})")), "display disabled");
  EXPECT_FALSE(fs::exists(dir_.path() / "off.png"));
}

TEST_F(Capture, DumpBufferIsAlways512By240) {
  // Selects a 640-wide display mode, to show that the dump keeps its own 512 by 240 size and does
  // not follow the display.
  gpu_write_gp1(0x08000003u);
  const Json j = request_json(R"({"cmd":"dump_buffer","y":16})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "path", "y"}));
  EXPECT_EQ(j["y"], 16);
  const Picture p = load_png(dir_.path() / "psx_buffer.png");
  EXPECT_EQ(p.width, 512);
  EXPECT_EQ(p.height, 240);
}

TEST_F(Capture, WideCommandsWithoutANativeWideFrame) {
  // Both commands depend on a wide surface that this set-up does not have. Each one reports its
  // own reason, and wide_full leaves no file under its default name.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"wide_shot"})")), "native-wide not engaged (extra=0; need a wide game frame)");
  EXPECT_EQ(error_of(request_json(R"({"cmd":"wide_full"})")), "no wide surface (SW backend? native-wide engaged?)");
  EXPECT_FALSE(fs::exists(dir_.path() / "psx_wide_full.png"));
}

TEST_F(Capture, PathsStayInsideTheDiagnosticsFolder) {
  vtest::TempDir outside;
  fs::create_directory(dir_.path() / "sub");
  // A folder link inside the diagnostics folder that leads out of it. The path through it has no
  // dot-dot part, so a check of the text alone would accept it.
  fs::create_directory_symlink(outside.path(), dir_.path() / "out");
  const std::string long_name(600, 'a');
  struct Case {
    std::string path;
    const char* error;  // null: written
  };
  // A subfolder that exists is accepted. Refused are parent steps, a leading "./", absolute paths,
  // linked folders, missing folders and the empty name. The 600-character name gets its own error.
  const Case cases[] = {
      {"sub/shot.png", nullptr},
      {"../escape.png", "path not allowed"},
      {"sub/../../escape.png", "path not allowed"},
      {"./shot.png", "path not allowed"},
      {outside.path().string() + "/abs.png", "path not allowed"},
      {"out/through_link.png", "path not allowed"},
      {"missing/shot.png", "path not allowed"},
      {"", "path not allowed"},
      {long_name, "path too long"},
  };
  for (const Case& c : cases) {
    // The path is pasted into the JSON as it is, which works because none of these cases contains
    // a quote or a backslash.
    const Json j = request_json(R"({"cmd":"screenshot","path":")" + c.path + "\"}");
    if (c.error == nullptr) {
      EXPECT_EQ(j["path"], c.path);
      EXPECT_TRUE(fs::exists(dir_.path() / c.path)) << c.path;
    } else {
      EXPECT_EQ(error_of(j), c.error) << c.path;
    }
  }
  // Covers the absolute path and the linked folder together: neither refused request may have left
  // anything there.
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link already at the final name is replaced, not written through.
  const fs::path target = outside.path() / "victim.txt";
  { std::FILE* f = std::fopen(target.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  // The link points at a file with known content, so writing through it would change "keep".
  fs::create_symlink(target, dir_.path() / "link.png");
  EXPECT_EQ(request_json(R"({"cmd":"screenshot","path":"link.png"})")["ok"], true);
  EXPECT_EQ(vtest::read_file(target), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "link.png"));

  // An echoed name is escaped: the reply still parses.
  const Json odd = request_json(R"({"cmd":"dump_buffer","path":"a\\b.png"})");
  EXPECT_EQ(odd["path"], "a\\\\b.png");
}

class DisplayRing : public Capture {
 protected:
  void SetUp() override {
    debug_display_ring_reset();
    debug_frame_history_reset();
    // The server keeps a pointer to this fixture's member, so TearDown has to clear it before the
    // fixture object goes away.
    debug_server_set_cpu(&cpu_);
    Capture::SetUp();
  }
  void TearDown() override {
    Capture::TearDown();
    debug_server_set_cpu(nullptr);
    debug_display_ring_reset();
  }
  // Each frame is recorded under the current s_frame_count, which is raised afterwards, so the
  // first frame recorded in a test is number 0.
  void record(int frames) {
    for (int i = 0; i < frames; ++i) {
      debug_server_record_frame();
      ++s_frame_count;
    }
  }
  CPUState cpu_{};
};

TEST_F(DisplayRing, KeepsTheLast64Frames) {
  // The ring starts with the first recorded frame, not with the server, so a request before that
  // gets a different error from one for a frame that is absent.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"display_ring_get","frame":0,"path":"r.png"})")),
            "display ring not started");
  record(1);                   // frame 0
  gpu_write_gp1(0x03000001u);  // frame 1 with the display off
  record(1);
  gpu_write_gp1(0x03000000u);
  record(2);  // frames 2, 3

  // Four frames were recorded but three are valid, because frame 1 had no picture. The oldest and
  // newest numbers still span the gap.
  EXPECT_EQ(request(R"({"cmd":"display_ring_stats","id":1})"),
            "{\"id\":1,\"ok\":true,\"capacity\":64,\"valid\":3,\"oldest_frame\":0,\"newest_frame\":3}\n");
  struct Case {
    const char* line;
    const char* error;
  };
  // Frame 64 shares a slot with frame 0 in a ring of 64. Frame 0 is held at this point, so the
  // lookup has to compare the stored frame number and not just find the slot in use.
  const Case cases[] = {
      {R"({"cmd":"display_ring_get","path":"r.png"})", "missing frame"},
      {R"({"cmd":"display_ring_get","frame":0})", "missing path"},
      {R"({"cmd":"display_ring_get","frame":1,"path":"r.png"})", "frame not in display ring"},
      {R"({"cmd":"display_ring_get","frame":64,"path":"r.png"})", "frame not in display ring"},
      {R"({"cmd":"display_ring_aux","frame":0,"path":"../v.bin"})", "path not allowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(request_json(c.line)), c.error) << c.line;

  const Json j = request_json(R"({"cmd":"display_ring_get","frame":2,"path":"r.png"})");
  EXPECT_EQ(json_keys(j), (std::vector<std::string>{"id", "ok", "frame", "path", "width", "height"}));
  const Picture p = load_png(dir_.path() / "r.png");
  ASSERT_EQ(p.width, 320);
  ASSERT_EQ(p.height, 240);
  // The pattern gives 0x0111 here: red is 17, green 8 and blue 0, so the PNG should hold 136, 64
  // and 0. Five-bit colours are multiplied by 8, without filling the low bits.
  const uint16_t px = gpu_vram_peek(17, 9);
  const uint8_t* got = &p.rgb[(9 * 320 + 17) * 3];
  EXPECT_EQ(got[0], (px & 31) * 8);
  EXPECT_EQ(got[1], ((px >> 5) & 31) * 8);
  EXPECT_EQ(got[2], ((px >> 10) & 31) * 8);

  const Json aux = request_json(R"({"cmd":"display_ring_aux","frame":3,"path":"v.bin"})");
  // The aux output is the whole of VRAM: 1024 * 512 words, two bytes each.
  EXPECT_EQ(aux["vram_words"], 524288);
  const std::string bytes = vtest::read_file(dir_.path() / "v.bin");
  ASSERT_EQ(bytes.size(), 1048576u);
  // Word 1025 is the pixel at (1, 1), with the value 3 ^ 32 = 0x23. Finding its low byte first
  // shows that the words are stored little-endian.
  EXPECT_EQ(static_cast<uint8_t>(bytes[2 * 1025]), gpu_get_vram()[1025] & 0xFF);

  // Frame 64 overwrites frame 0's entry.
  record(61);  // frames 4..64
  EXPECT_EQ(request_json(R"({"cmd":"display_ring_get","frame":64,"path":"r64.png"})")["frame"], 64);
  EXPECT_EQ(error_of(request_json(R"({"cmd":"display_ring_get","frame":0,"path":"r0.png"})")),
            "frame not in display ring");
}

TEST_F(DisplayRing, InterlacedDisplayIsKeptAt640By256) {
  // The mode that gives the screenshot command 480 lines. The ring keeps the full width but stores
  // no more than 256 lines.
  gpu_write_gp1(0x08000007u);
  record(1);
  const Json j = request_json(R"({"cmd":"display_ring_get","frame":0,"path":"i.png"})");
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["height"], 256);
}

class DisplayRingOff : public DisplayRing {
 protected:
  void SetUp() override {
    // Set before the base set-up and held until the fixture is destroyed, so the switch covers
    // start-up as well as every recorded frame.
    env_ = std::make_unique<vtest::ScopedEnv>("PSX_DISPLAY_RING", "0");
    DisplayRing::SetUp();
  }
  std::unique_ptr<vtest::ScopedEnv> env_;
};

TEST_F(DisplayRingOff, SwitchOffKeepsNothing) {
  record(3);
  EXPECT_EQ(request_json(R"({"cmd":"display_ring_stats"})")["valid"], 0);
  // With the switch off, recording does not start the ring, so the answer is the same as when no
  // frame has been recorded at all.
  EXPECT_EQ(error_of(request_json(R"({"cmd":"display_ring_aux","frame":1,"path":"v.bin"})")),
            "display ring not started");
}

}  // namespace
