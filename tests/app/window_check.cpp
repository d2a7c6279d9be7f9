// The game window for real: the test starts its own Xvfb, runs the program's
// start-up (SDL_main) on our firmware and the demo with a window, and at the
// first presented frames reads the window back from the X server, compares
// it with the GPU's readout of the same frame, and sends key presses through
// the X server (XTest, by xdotool) to see a bound key reach the pad word and
// Alt+Enter toggle full screen. A second test runs the built executable to
// its end in the window.
#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/frame_loop.h"
#include "app/host_input.h"
#include "app/present.h"
#include "app/psx_keybinds.h"
#include "app/run_settings.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros (None, Status, True) would clash with the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" int SDL_main(int argc, char* argv[]);

namespace {

using vtest::tool;
using vtest::Xvfb;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 1024;
// Filtering on the graphics side rounds a little differently from ours.
constexpr int kChannelTolerance = 4;

// ---- What the hooks saw

struct Seen {
  Display* x = nullptr;  // the test's own connection to the server
  int presents = 0;
  int compared_pixels = 0;
  int mismatches = 0;
  std::string first_mismatch;
  bool blank_frame = false;
  int cross_row = -1;
  std::string cross_key;  // xdotool's name of the key bound to Cross
  int pad_word_frame2 = -1;
  bool fullscreen_on = false;
  bool fullscreen_off = false;
  int pattern_pixels = 0;
  int pattern_mismatches = -1;
  std::string pattern_first_mismatch;
  int fullscreen_adds = 0;     // requests seen on the server
  int fullscreen_removes = 0;
  std::string problem;
};
Seen s_seen;
// An X error on the test's own connection (a grab of a window that is not
// shown yet) is noted and retried instead of ending the process.
bool s_x_error = false;
int note_x_error(Display*, XErrorEvent*) {
  s_x_error = true;
  return 0;
}
FrameLoopServices s_services;

Window x_window() {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(sdl_window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  XSync(info.info.x11.display, False);
  return info.info.x11.window;
}

uint32_t server_pixel(XImage* img, int x, int y) { return static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF; }

bool close_enough(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > kChannelTolerance || d < -kChannelTolerance) return false;
  }
  return true;
}

// Compares the window as the server holds it with the GPU's readout of the
// displayed picture: every source pixel at the centre of where it lands.
int compare_window(std::string& first) {
  const Window win = x_window();
  int ww = 0;
  int wh = 0;
  SDL_GetWindowSize(sdl_window, &ww, &wh);
  // The window can only be read once the server shows it.
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(s_seen.x, win, &attrs) == 0 || attrs.map_state != IsViewable) {
    first = "the window is not viewable yet";
    return -1;
  }
  s_x_error = false;
  XImage* img = XGetImage(s_seen.x, win, 0, 0, static_cast<unsigned>(ww), static_cast<unsigned>(wh), AllPlanes,
                          ZPixmap);
  XSync(s_seen.x, False);
  if (img == nullptr || s_x_error) {
    if (img != nullptr) XDestroyImage(img);
    first = "XGetImage failed";
    return -1;
  }
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  int bad = 0;
  const auto check = [&](int wx, int wy, uint32_t want) {
    ++s_seen.compared_pixels;
    const uint32_t got = server_pixel(img, wx, wy);
    if (close_enough(got, want)) return;
    if (bad++ == 0) {
      char t[128];
      std::snprintf(t, sizeof t, "window (%d,%d) holds %06X, readout %06X", wx, wy, got, want);
      first = t;
    }
  };
  if (info.disabled || info.width <= 0 || info.height <= 0) {
    s_seen.blank_frame = true;
    for (int y = 0; y < wh; y += 7) {
      for (int x = 0; x < ww; x += 7) check(x, y, 0);
    }
  } else {
    // The frame's rectangle in logical coordinates: 4:3 inside the logical
    // width (letterbox) or the whole of it.
    const float lh = 480.0f * static_cast<float>(g_video_scale);
    const float lw = g_ws_native_wide ? 640.0f * static_cast<float>(g_video_scale) : static_cast<float>(g_logical_w);
    const float lx0 = (static_cast<float>(g_logical_w) - lw) / 2.0f;
    // Window pixel centres in logical coordinates.
    float ax = 0, ay = 0, bx = 0, by = 0;
    SDL_RenderWindowToLogical(sdl_renderer, 0, 0, &ax, &ay);
    SDL_RenderWindowToLogical(sdl_renderer, 1, 1, &bx, &by);
    const float sx = bx - ax;
    const float sy = by - ay;
    const auto texel = [&](int x, int y) { return gpu_display_pixel_argb(&info, x, y) & 0xFFFFFF; };
    for (int wy = 0; wy < wh; ++wy) {
      for (int wx = 0; wx < ww; ++wx) {
        // Texel coordinates of the pixel centre (texel centres at +0.5).
        const float u = (ax + (static_cast<float>(wx) + 0.5f) * sx - lx0) * info.width / lw - 0.5f;
        const float v = (ay + (static_cast<float>(wy) + 0.5f) * sy) * info.height / lh - 0.5f;
        if (u < 0.0f || v < 0.0f || u > info.width - 1.0f || v > info.height - 1.0f) continue;
        uint32_t want = 0;
        if (g_video_aa) {
          // Linear filtering: the four texels around the centre, weighted.
          const int x0 = static_cast<int>(u);
          const int y0 = static_cast<int>(v);
          const int x1 = std::min(x0 + 1, info.width - 1);
          const int y1 = std::min(y0 + 1, info.height - 1);
          const float fx = u - static_cast<float>(x0);
          const float fy = v - static_cast<float>(y0);
          const uint32_t c[4] = {texel(x0, y0), texel(x1, y0), texel(x0, y1), texel(x1, y1)};
          for (int shift = 0; shift < 24; shift += 8) {
            const auto ch = [&](int i) { return static_cast<float>((c[i] >> shift) & 0xFF); };
            const float top = ch(0) + (ch(1) - ch(0)) * fx;
            const float bottom = ch(2) + (ch(3) - ch(2)) * fx;
            want |= static_cast<uint32_t>(top + (bottom - top) * fy + 0.5f) << shift;
          }
        } else {
          want = texel(static_cast<int>(u + 0.5f), static_cast<int>(v + 0.5f));
        }
        check(wx, wy, want);
      }
    }
  }
  XDestroyImage(img);
  return bad;
}

// Pumps SDL until a key-down of `sym` waits in its queue (left there for the
// frame loop), or two seconds pass.
bool key_down_queued(SDL_Keycode sym) {
  for (int i = 0; i < 200; ++i) {
    SDL_PumpEvents();
    SDL_Event evs[32];
    const int n = SDL_PeepEvents(evs, 32, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN);
    for (int k = 0; k < n; ++k) {
      if (evs[k].key.keysym.sym == sym) return true;
    }
    SDL_Delay(10);
  }
  return false;
}

bool window_is_fullscreen() { return (SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; }

// Without a window manager nobody resizes the window, so the server is asked
// instead: the full-screen state requests that the window sends to the root
// (as a window manager would receive them) are counted, adds and removes.
void count_fullscreen_requests(int want_adds, int want_removes) {
  const Atom state = XInternAtom(s_seen.x, "_NET_WM_STATE", False);
  const Atom full = XInternAtom(s_seen.x, "_NET_WM_STATE_FULLSCREEN", False);
  const Window win = x_window();
  for (int i = 0; i < 100; ++i) {
    SDL_PumpEvents();
    while (XPending(s_seen.x) > 0) {
      XEvent e;
      XNextEvent(s_seen.x, &e);
      if (e.type != ClientMessage || e.xclient.message_type != state || e.xclient.window != win) continue;
      if (static_cast<Atom>(e.xclient.data.l[1]) != full && static_cast<Atom>(e.xclient.data.l[2]) != full) continue;
      ++(e.xclient.data.l[0] == 1 ? s_seen.fullscreen_adds : s_seen.fullscreen_removes);
    }
    if (s_seen.fullscreen_adds >= want_adds && s_seen.fullscreen_removes >= want_removes) return;
    SDL_Delay(20);
  }
}

// Pumps SDL until the window has the keyboard focus, or two seconds pass.
bool window_has_focus() {
  for (int i = 0; i < 200; ++i) {
    SDL_PumpEvents();
    if ((SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_INPUT_FOCUS) != 0) return true;
    SDL_Delay(10);
  }
  return false;
}

std::string window_id() { return std::to_string(x_window()); }

// Whatever the demo draws (its picture may still be black), a known pattern
// is put on the display too and must reach the window as the GPU reads it.
void show_pattern_and_compare() {
  gpu_write_gp1(0x03000000);  // display on
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  std::vector<uint16_t> pattern(static_cast<size_t>(info.width) * info.height);
  for (int y = 0; y < info.height; ++y) {
    for (int x = 0; x < info.width; ++x) {
      const int r = (x * 31) / info.width;
      const int g = (y * 31) / info.height;
      const int b = ((x / 8 + y / 8) & 1) != 0 ? 31 : 0;
      pattern[static_cast<size_t>(y) * info.width + x] = static_cast<uint16_t>(r | g << 5 | b << 10);
    }
  }
  gr_vram_transfer_in(info.display_x, info.display_y, info.width, info.height, pattern.data());
  std::string first;
  int bad = -1;
  for (int i = 0; i < 40 && bad != 0; ++i) {
    present_frame();
    SDL_Delay(i == 0 ? 0 : 50);
    s_seen.pattern_pixels = 0;
    const int before = s_seen.compared_pixels;
    bad = compare_window(first);
    s_seen.pattern_pixels = s_seen.compared_pixels - before;
  }
  s_seen.pattern_mismatches = bad;
  s_seen.pattern_first_mismatch = first;
}

void present_hook() {
  present_frame();
  ++s_seen.presents;
  if (s_seen.presents == 1) {
    // The same frame as the server holds it; the first presents may still be
    // on their way to the server, so the frame is shown again until it
    // arrives (or two seconds pass).
    std::string first;
    int bad = -1;
    for (int i = 0; i < 40 && bad != 0; ++i) {
      if (i > 0) {
        present_frame();
        SDL_Delay(50);
      }
      s_seen.compared_pixels = 0;
      bad = compare_window(first);
    }
    s_seen.mismatches = bad;
    s_seen.first_mismatch = first;
    show_pattern_and_compare();

    // A bound key pressed through the server, held into the next frame.
    if (!tool({"xdotool", "windowfocus", "--sync", window_id()}) || !window_has_focus() ||
        !tool({"xdotool", "keydown", s_seen.cross_key})) {
      s_seen.problem = "xdotool could not focus the window or press the key";
      return;
    }
    const SDL_Keycode cross_sym =
        SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(psx_keybinds_get_button(1, s_seen.cross_row)));
    if (!key_down_queued(cross_sym)) s_seen.problem = "the bound key never reached SDL";
  } else if (s_seen.presents == 2) {
    tool({"xdotool", "keyup", s_seen.cross_key});
    tool({"xdotool", "key", "alt+Return"});
    if (!key_down_queued(SDLK_RETURN)) s_seen.problem = "Alt+Enter never reached SDL";
  } else if (s_seen.presents == 3) {
    s_seen.fullscreen_on = window_is_fullscreen();
    count_fullscreen_requests(1, 0);
    tool({"xdotool", "key", "alt+Return"});
    if (!key_down_queued(SDLK_RETURN)) s_seen.problem = "the second Alt+Enter never reached SDL";
  } else if (s_seen.presents == 4) {
    s_seen.fullscreen_off = !window_is_fullscreen();
    count_fullscreen_requests(1, 1);
  }
}

void install_hooks() {
  s_services = frame_loop_real_services();
  s_services.present = present_hook;
  s_services.sample_pads = [] {
    sample_pad_into_sio();
    if (s_seen.presents == 1) {
      PadSample s{};
      if (host_input_sample_slot(0, &s)) s_seen.pad_word_frame2 = s.buttons;
    }
  };
  frame_loop_set_services(&s_services);
}

// The bound key of Cross for player 1, by the name xdotool knows it by.
void choose_cross_key() {
  for (int row = 0; row < psx_keybinds_button_count(); ++row) {
    if (std::string(psx_keybinds_button_name(row)) == "cross") s_seen.cross_row = row;
  }
  ASSERT_GE(s_seen.cross_row, 0);
  const int code = psx_keybinds_get_button(1, s_seen.cross_row);
  std::string name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
  ASSERT_EQ(name.size(), 1u) << "Cross is bound to " << name;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  s_seen.cross_key = name;
}

// The firmware is not the console's, so start-up warns about it in a modal
// box before the game runs. Where the server has core fonts SDL can draw the
// box, and the test presses OK on it as a user would; where it has none, the
// box is not shown and start-up goes on by itself. Each test takes one path.
constexpr const char* kBoxTitle = "BIOS Warning";

class GameWindow : public ::testing::Test {
 protected:
  void TearDown() override { dismisser_.reset(); }
  // Starts the server (core fonts or none) and the box's dismisser; the test
  // is skipped when there is no server to be had.
  void start_server(bool core_fonts) {
    if (core_fonts && !std::filesystem::exists(std::filesystem::path(VANTREL_X_CORE_FONTS) / "fonts.dir")) {
      FAIL() << "no X core fonts in " << VANTREL_X_CORE_FONTS << " (the xfonts-base package, scripts/install-deps.sh)";
    }
    std::string why;
    if (!xvfb_.start(kScreenW, kScreenH, why, core_fonts ? std::string(VANTREL_X_CORE_FONTS) + ",built-ins"
                                                          : std::string(vtest::kNoCoreFonts))) {
      GTEST_SKIP() << "window test skipped: " << why;
    }
    xvfb_.use_for_sdl();
    dismisser_ = std::make_unique<vtest::BoxDismisser>(xvfb_.display(), kBoxTitle);
  }
  std::vector<std::string> args() const {
    return {"--bios", VANTREL_BIOS_IMAGE, "--game", VANTREL_DEMO_GAME_TOML, "--no-launcher"};
  }

  Xvfb xvfb_;
  std::unique_ptr<vtest::BoxDismisser> dismisser_;
};

TEST_F(GameWindow, ShowsTheGpuPictureAndTakesKeysThroughTheServer) {
  const vtest::TimeLimit limit(120, "the demo in its window, the warning box dismissed");
  start_server(true);
  if (HasFatalFailure() || IsSkipped()) return;
  s_seen = Seen{};
  s_seen.x = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(s_seen.x, nullptr);
  XSelectInput(s_seen.x, DefaultRootWindow(s_seen.x), SubstructureNotifyMask);
  XSetErrorHandler(note_x_error);
  install_hooks();
  std::vector<std::string> a = args();
  a.insert(a.begin(), "vantrel");
  std::vector<char*> argv;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The bindings come from keybinds.ini beside the program: the defaults.
  psx_keybinds_reset();
  choose_cross_key();

  SDL_SetMainReady();
  const int rc = SDL_main(static_cast<int>(a.size()), argv.data());
  frame_loop_set_services(nullptr);
  XCloseDisplay(s_seen.x);

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dismisser_->stop(), 1) << "the warning box was not there to dismiss";
  ASSERT_GE(s_seen.presents, 4) << "the demo ended before the checks ran";
  EXPECT_EQ(s_seen.problem, "");
  EXPECT_GT(s_seen.compared_pixels, 0);
  EXPECT_EQ(s_seen.mismatches, 0) << s_seen.first_mismatch << (s_seen.blank_frame ? " (display off)" : "");
  EXPECT_GT(s_seen.pattern_pixels, 0);
  EXPECT_EQ(s_seen.pattern_mismatches, 0) << s_seen.pattern_first_mismatch;
  ASSERT_GE(s_seen.pad_word_frame2, 0);
  EXPECT_EQ(s_seen.pad_word_frame2 & 0x4000, 0) << std::hex << s_seen.pad_word_frame2;  // Cross held, active low
  EXPECT_TRUE(s_seen.fullscreen_on);
  EXPECT_EQ(s_seen.fullscreen_adds, 1);
  EXPECT_EQ(s_seen.fullscreen_removes, 1);
  EXPECT_TRUE(s_seen.fullscreen_off);
}

TEST_F(GameWindow, ProgramRunsTheDemoInItsWindowToItsEnd) {
  const vtest::TimeLimit limit(120, "the program's run of the demo, no warning box");
  start_server(false);
  if (IsSkipped()) return;
  ProcessSpec spec;
  spec.argv = {VANTREL_EXE};
  for (const std::string& s : args()) spec.argv.push_back(s);
  spec.env = process_current_environment();
  // Where SDL cannot draw its box it asks zenity to show one: the program
  // gets a PATH without it, so that no box comes either way.
  const vtest::TempDir no_tools;
  for (std::string& e : spec.env) {
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + no_tools.path().string();
  }
  // The run is paced at 60 frames a second (about ten seconds); the limit
  // only ends a hung run, before the test's own.
  spec.timeout_ms = 100000;
  const ProcessResult r = process_run(spec);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("headless frontend"), std::string::npos);
  EXPECT_NE(r.out.find("execution completed"), std::string::npos) << r.out;
  // Without fonts the warning only reaches the console.
  EXPECT_NE(r.err.find("BIOS Warning: "), std::string::npos) << r.err;
  EXPECT_EQ(dismisser_->stop(), 0);
}

// The servers of two tests at once (two test programs side by side) take
// numbers of their own and leave no socket behind.
TEST(XServer, TwoServersTakeNumbersOfTheirOwnAndLeaveNothingBehind) {
  Xvfb a;
  Xvfb b;
  std::string why;
  if (!a.start(64, 64, why)) GTEST_SKIP() << why;
  ASSERT_TRUE(b.start(64, 64, why)) << why;
  ASSERT_NE(a.display(), b.display());
  std::vector<std::string> files;
  for (const Xvfb* server : {&a, &b}) {
    Display* x = XOpenDisplay(server->display().c_str());
    EXPECT_NE(x, nullptr) << server->display();
    if (x != nullptr) XCloseDisplay(x);
    const std::string n = server->display().substr(1);
    files.push_back("/tmp/.X11-unix/X" + n);
  }
  for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  a.stop();
  b.stop();
  for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

}  // namespace
