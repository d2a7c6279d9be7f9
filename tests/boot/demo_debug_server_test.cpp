// The demo on the real machine with a debug server the test starts on a free
// loopback port: at one blank the blank hook, on the emulation thread, sends
// requests through a client thread and polls until each reply is in, as the
// frame loop's poll would. Booted once per process; CTest runs it with no
// trace switch, with "PSX_DEVTRACE" and with "PSX_PARITY_TRACE", each read
// once by start-up's arming.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "debug/device_trace.h"
#include "debug/debug_server.h"
#include "debug/parity_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "guest/demo/demo_result.h"
#include "tests/support/debug_client.h"
#include "tests/support/demo_machine.h"
#include "tests/support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr uint32_t kCheckSceneFrame = 40;  // the GPU scene is on screen

CPUState s_cpu;
uint16_t s_port = 0;

struct Seen {
  bool checked = false;
  Json registers;
  std::vector<uint32_t> gpr;
  uint32_t pc = 0;
  Json result;
  std::vector<uint8_t> result_bytes;
  Json shot;
  std::vector<uint8_t> readout;  // the renderer's picture at that blank, RGB
  Json devtrace_ctl, devtrace_dump, parity_ctl, parity_dump;
  int blank = 0;
};
Seen s_seen;

Json request(const std::string& line) {
  using namespace std::chrono_literals;
  auto reply = std::async(std::launch::async, [line] { return vtest::debug_request(s_port, line); });
  while (reply.wait_for(1ms) != std::future_status::ready) debug_server_poll();
  return Json::parse(reply.get(), nullptr, false);
}

std::vector<uint8_t> renderer_readout() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  if (info.disabled || info.width <= 0 || info.height <= 0) return {};
  std::vector<uint32_t> argb(static_cast<size_t>(info.width) * info.height);
  gr_render_display(argb.data(), info.width * 4, info.display_x, info.display_y, info.width, info.height);
  std::vector<uint8_t> rgb;
  for (const uint32_t p : argb) {
    rgb.push_back(static_cast<uint8_t>(p >> 16));
    rgb.push_back(static_cast<uint8_t>(p >> 8));
    rgb.push_back(static_cast<uint8_t>(p));
  }
  return rgb;
}

uint32_t result_word(int index) {
  uint32_t w = 0;
  std::memcpy(&w, memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * index, 4);
  return w;
}

void on_blank(int blank) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  if (s_seen.checked || result_word(DEMO_R_FRAMES) < kCheckSceneFrame || info.disabled) return;
  Seen& s = s_seen;
  s.checked = true;
  s.blank = blank;
  s.registers = request(R"({"cmd":"get_registers","id":1})");
  s.gpr.assign(s_cpu.gpr, s_cpu.gpr + 32);
  s.pc = s_cpu.pc;
  char line[128];
  std::snprintf(line, sizeof line, R"({"cmd":"read_ram","id":2,"addr":"0x%08X","len":%d})", DEMO_RESULT_ADDR,
                DEMO_RESULT_WORDS * 4);
  s.result = request(line);
  const uint8_t* ram = memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF);
  s.result_bytes.assign(ram, ram + DEMO_RESULT_WORDS * 4);
  s.shot = request(R"({"cmd":"screenshot","id":3,"path":"shot.png"})");
  s.readout = renderer_readout();
  s.devtrace_ctl = request(R"({"cmd":"devtrace_ctl","id":4})");
  s.devtrace_dump = request(R"({"cmd":"devtrace_dump","id":5,"count":64})");
  s.parity_ctl = request(R"({"cmd":"parity_ctl","id":6})");
  s.parity_dump = request(R"({"cmd":"parity_dump","id":7,"count":64})");
}

std::string hex_word(uint32_t w) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", w);
  return text;
}

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

TEST(DemoDebugServer, AnswersFromTheBlankHookOnTheRunningDemo) {
  vtest::TempDir dir;
  vtest::ScopedCwd cwd(dir.path());  // the diagnostics folder: the working folder at server start
  for (int attempt = 0; attempt < 5 && s_port == 0; ++attempt) {
    const uint16_t port = vtest::debug_free_port();
    if (port != 0 && debug_server_init(port) == 0) s_port = port;
  }
  ASSERT_NE(s_port, 0) << "no loopback port to listen on";
  debug_server_set_cpu(&s_cpu);
  startup_arm_diagnostics();
  vtest::set_demo_frame_hook(on_blank);
  const bool ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_ISO);
  vtest::set_demo_frame_hook(nullptr);
  debug_server_set_cpu(nullptr);
  debug_server_shutdown();
  ASSERT_TRUE(ran);
  ASSERT_TRUE(s_seen.checked) << "the demo ended before scene frame " << kCheckSceneFrame;
  EXPECT_EQ(result_word(DEMO_R_DONE), static_cast<uint32_t>(DEMO_DONE)) << "the requests disturbed the run";

  // Registers: the CPU record as it stood while the hook ran.
  const Json& regs = s_seen.registers;
  ASSERT_EQ(regs.value("ok", false), true) << regs.dump();
  ASSERT_EQ(regs["gpr"].size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(regs["gpr"][i], hex_word(s_seen.gpr[i])) << "r" << i;
  EXPECT_EQ(regs["pc"], hex_word(s_seen.pc));

  // The result block by read_ram: the bytes in RAM, the demo's mark first.
  const Json& result = s_seen.result;
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  const std::string hex = result["hex"];
  ASSERT_EQ(hex.size(), s_seen.result_bytes.size() * 2);
  std::string expected;
  for (const uint8_t b : s_seen.result_bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    expected += pair;
  }
  EXPECT_EQ(hex.size(), expected.size());
  EXPECT_TRUE(strcasecmp(hex.c_str(), expected.c_str()) == 0);
  uint32_t magic = 0;
  std::memcpy(&magic, s_seen.result_bytes.data() + 4 * DEMO_R_MAGIC, 4);
  EXPECT_EQ(magic, static_cast<uint32_t>(DEMO_MAGIC));

  // The screenshot, decoded, against the renderer's own readout.
  const Json& shot = s_seen.shot;
  ASSERT_EQ(shot.value("ok", false), true) << shot.dump();
  int width = 0, height = 0, channels = 0;
  stbi_uc* png = stbi_load((dir.path() / "shot.png").c_str(), &width, &height, &channels, 3);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(shot["width"], width);
  EXPECT_EQ(shot["height"], height);
  const std::vector<uint8_t> pixels(png, png + static_cast<size_t>(width) * height * 3);
  stbi_image_free(png);
  ASSERT_EQ(pixels.size(), s_seen.readout.size());
  // The screenshot widens five bits to eight by a shift, the renderer's
  // readout also repeats the top bits below: the five bits must agree.
  size_t differ = 0;
  size_t first = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (pixels[i] != (s_seen.readout[i] & 0xF8)) {
      if (differ == 0) first = i;
      ++differ;
    }
  }
  EXPECT_EQ(differ, 0u) << "the screenshot differs from the renderer's picture, first at byte " << first;
  size_t lit = 0;
  for (const uint8_t c : pixels) lit += c != 0;
  EXPECT_GT(lit, pixels.size() / 100) << "the scene is drawn";

  // The traces, as their switches armed them at start.
  const bool devtrace = switch_on("PSX_DEVTRACE") || switch_on("PSX_PARITY_TRACE");
  const bool parity = switch_on("PSX_PARITY_TRACE");
  EXPECT_EQ(s_seen.devtrace_ctl["armed"], devtrace ? 1 : 0) << s_seen.devtrace_ctl.dump();
  EXPECT_EQ(s_seen.parity_ctl["armed"], parity ? 1 : 0) << s_seen.parity_ctl.dump();
  const Json& events = s_seen.devtrace_dump["events"];
  if (devtrace) {
    ASSERT_EQ(events.size(), 64u);
    int vblanks = 0;
    for (const Json& e : events) vblanks += e["src"] == "vblank";
    EXPECT_GT(vblanks, 0);
    EXPECT_LE(events.back()["frame"].get<uint64_t>(), static_cast<uint64_t>(s_seen.blank + 1));
  } else {
    EXPECT_TRUE(events.empty()) << s_seen.devtrace_dump.dump();
  }
  const Json& entries = s_seen.parity_dump["entries"];
  if (parity) {
    ASSERT_FALSE(entries.empty()) << s_seen.parity_dump.dump();
    for (const Json& e : entries) {
      const std::string kind = e["kind"];
      EXPECT_TRUE(kind == "dispatch" || kind == "changethread" || kind == "yield") << kind;
    }
  } else {
    EXPECT_TRUE(entries.empty()) << s_seen.parity_dump.dump();
  }
}

}  // namespace
