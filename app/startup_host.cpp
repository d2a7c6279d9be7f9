// Start-up step 11: the host side of a run with a window.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/audio_ring.h"
#include "app/host_input.h"
#include "app/present.h"
#include "app/run_settings.h"
#include "app/startup.h"
#include "app/startup_config.h"
#include "debug/latency_ring.h"
#include "devices/audio_trace.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"

namespace {

// Floor for the requested width, not for the result: a narrower usable area can still push the
// window below it.
constexpr int kMinWindowWidth = 640;
constexpr int kMaxDeadzone = 32767;
constexpr int kAudioRate = 44100;
constexpr int kAudioChannels = 2;
// At 44100 Hz a buffer of 1024 frames lasts about 23 ms.
constexpr int kAudioFrames = 1024;
constexpr int kAudioTraceDeviceTap = 2;
// 640 x 512 pixels of 4 bytes: the largest display area at scale 1.
constexpr int kStagingHeight = 512;
constexpr int kLogicalHeight = 480;

// Every failure here just returns, and the caller goes on without sound.
void open_audio() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;  // no sound, silently
  const bool legacy = audio_legacy_mode();
  SDL_AudioSpec want{};
  want.freq = kAudioRate;
  want.format = AUDIO_S16LSB;
  want.channels = kAudioChannels;
  want.samples = kAudioFrames;
  // A null callback puts SDL in queueing mode, where the program pushes samples itself; otherwise
  // SDL pulls them from its own thread.
  want.callback = legacy ? nullptr : sdl_drc_callback;
  SDL_AudioSpec have{};
  // With the frequency flag the device may answer with its own rate, say 48000, so the code below
  // uses have.freq, not want.freq.
  const SDL_AudioDeviceID device =
      SDL_OpenAudioDevice(nullptr, 0, &want, &have, legacy ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (device == 0) return;
  sdl_audio_device = device;
  if (!legacy) {
    // Built before the device starts: the callback reads it from SDL's thread.
    const RabConfig cfg = {kAudioChannels, 44100.0, static_cast<double>(have.freq), 32, 32, 180.0, 280.0, 0.02,
                           0.0, 0.005, 75.0, 0.75, 1.0, 12.0, 235.0};
    s_drc_ready = rab_init(s_drc, &cfg) == 0;
  }
  g_audio_host_rate = have.freq;
  audio_trace_set_tap_rate(kAudioTraceDeviceTap, have.freq);
  // SDL opens devices paused. Unpausing comes last so that the first callback finds the resampler
  // state and the host rate already set.
  SDL_PauseAudioDevice(device, 0);
}

// Needs the window to exist, because the refresh rate is that of the display it sits on. An early
// return leaves both pacing globals as they were.
void set_pacing() {
  const int display = SDL_GetWindowDisplayIndex(sdl_window);
  SDL_DisplayMode mode;
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.refresh_rate <= 0) return;
  // Stored for panels outside the 60 Hz band too, since the OpenGL renderer's interpolation is
  // given this rate.
  g_host_refresh_hz = mode.refresh_rate;
  // A 60 Hz panel gives 16.6667 ms per frame; a 144 Hz panel leaves the period untouched.
  if (mode.refresh_rate >= 59 && mode.refresh_rate <= 61) {
    g_frame_period_ms = 1000.0 / mode.refresh_rate;
    std::printf("vantrel: sync-to-host-refresh: pacing to %d Hz panel (%.4f ms/frame)\n", mode.refresh_rate,
                g_frame_period_ms);
  } else {
    std::printf("vantrel: host panel %d Hz not ~60 Hz; keeping PSX 59.94 Hz pacing\n", mode.refresh_rate);
  }
}

}  // namespace

// Width leads and height follows from the aspect. Asking for 1920 at 4:3 on a 1920x1040 area gives
// height 1440, too tall, so width becomes 1040 * 4 / 3 = 1386 and height 1039.
void startup_window_size(int requested_w, int num, int den, int usable_w, int usable_h, int& w, int& h) {
  // Both numbers serve as divisors below. They are copies, so the caller's values stay as they
  // are.
  run_settings_sane_aspect(num, den);
  w = std::max(requested_w, kMinWindowWidth);
  if (usable_w > 0 && usable_h > 0) {
    w = std::min(w, usable_w);
    h = den * w / num;
    if (h > usable_h) {
      // Rounding down here keeps the recomputed height within usable_h.
      w = usable_h * num / den;
      h = den * w / num;
    }
  } else {
    h = den * w / num;
  }
}

int startup_host_side(const RunValues& run, const char* argv0) {
  // 1. Hints.
  SDL_SetHint("SDL_RENDER_SCALE_QUALITY", g_video_aa ? "1" : "0");
  // Set before SDL_Init, as the joystick hints have to be in place when the controller subsystem
  // starts.
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
  SDL_SetHint("SDL_JOYSTICK_RAWINPUT", "0");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_XBOX", "1");

  // 2. Video and controllers.
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
    return 1;
  }

  // 3. Input.
  load_input_config(argv0);
  // Runs after load_input_config so that the run's value wins. A negative value is ignored and
  // 40000 becomes 32767, the top of an SDL axis.
  if (run.deadzone_set && run.deadzone >= 0) controller_deadzone = std::min(run.deadzone, kMaxDeadzone);
  refresh_player_devices();
  audio_trace_init();

  // 4. Audio.
  open_audio();

  // 5. Game window.
  Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
  if (g_video_renderer == 1) {
    // The OpenGL renderer needs a 3.3 core context on this window.
    flags |= SDL_WINDOW_OPENGL;
    // SDL applies GL attributes to windows created afterwards, so these must precede
    // SDL_CreateWindow.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  }
  if (g_video_renderer == 2) flags |= SDL_WINDOW_VULKAN;
  if (g_fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_Rect usable{};
  // Zeros tell startup_window_size that the area is unknown, and it then skips the fitting.
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) usable = SDL_Rect{};
  int width = 0;
  int height = 0;
  startup_window_size(g_video_win_w, g_video_aspect_num, g_video_aspect_den, usable.w, usable.h, width, height);
  sdl_window = SDL_CreateWindow(run.window_title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                SDL_WINDOWPOS_CENTERED_DISPLAY(0), width, height, flags);
  if (sdl_window == nullptr) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
    return 1;
  }

  // 6. Pacing.
  set_pacing();

  // 7. Presenter.
  if (g_video_renderer == 1) {
    gl_renderer_set_swap_interval(g_video_vsync);
    g_gl_active = gl_renderer_init_context(sdl_window);
    // Falling back to backend 0 leaves both active flags false, which makes step 8 build the SDL
    // renderer on this same window.
    if (!g_gl_active) gr_set_backend(0);
    // Read back once the backend is settled; the logical size and the staging buffer below are
    // computed from this scale.
    g_video_scale = gr_scale();
    gl_renderer_set_interpolation(g_frame_interpolation, g_host_refresh_hz, g_frame_interpolation_fps);
  } else if (g_video_renderer == 2) {
    vk_renderer_set_present_mode(g_video_vsync);
    g_vk_active = vk_renderer_init_context(sdl_window);
    if (!g_vk_active) gr_set_backend(0);
    g_video_scale = gr_scale();
  }
  // Named from the active flags, not from the requested renderer, so a fallback is recorded as
  // software.
  latency_ring_set_backend(g_vk_active ? "vulkan" : (g_gl_active ? "opengl" : "software"));
  latency_ring_set_present_mode(g_video_vsync);

  // 8. Software presentation.
  const int scale = g_video_scale;
  int num = g_video_aspect_num;
  int den = g_video_aspect_den;
  run_settings_sane_aspect(num, den);
  const bool software = !g_gl_active && !g_vk_active;
  if (software) {
    SDL_SetHint("SDL_RENDER_DRIVER", "opengl");
    const Uint32 accel = SDL_RENDERER_ACCELERATED;
    sdl_renderer = SDL_CreateRenderer(sdl_window, -1, g_video_vsync ? accel | SDL_RENDERER_PRESENTVSYNC : accel);
    // Second try without vsync, for drivers that refuse it.
    if (sdl_renderer == nullptr) sdl_renderer = SDL_CreateRenderer(sdl_window, -1, accel);
    if (sdl_renderer == nullptr) {
      std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
      return 1;
    }
    // Multiplies before dividing: scale 2 at 16:9 gives 2 * 16 * 480 / 9 = 1706, next to a height
    // of 960.
    g_logical_w = scale * num * kLogicalHeight / den;
    SDL_RenderSetLogicalSize(sdl_renderer, g_logical_w, scale * kLogicalHeight);
  }

  // 9. Staging buffer and texture, wide enough for a native-wide picture
  // (the native-wide switch can change while the game runs).
  g_staging_w = present_staging_width(num, den);
  // Allocated for all renderers. The nothrow form returns null, which the check below relies on,
  // and the leading cast makes the product a size_t.
  sdl_pixel_buf = new (std::nothrow)
      uint8_t[static_cast<size_t>(g_staging_w) * scale * kStagingHeight * scale * sizeof(uint32_t)];
  if (sdl_pixel_buf == nullptr) {
    std::fprintf(stderr, "failed to allocate %dx staging buffer\n", scale);
    return 1;
  }
  if (software) {
    // Same dimensions and 4-byte pixels as the staging buffer, so the two must change together.
    sdl_texture = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                    g_staging_w * scale, kStagingHeight * scale);
    if (sdl_texture == nullptr) {
      std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
      return 1;
    }
    SDL_SetTextureScaleMode(sdl_texture, g_video_aa ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  }
  return 0;
}
