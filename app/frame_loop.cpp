// The frame loop runs nested inside generated code at every vertical blank,
// so it keeps to a fixed order (the pads are sampled before the turbo and
// movie decisions, the audio is fed before a frame can be skipped, and only
// presented frames are paced), allocates nothing per frame, and returns
// early on frames it skips so that fast-forward, turbo loads and movie
// skipping run the emulation unthrottled while one frame in 30 is shown.
#include "app/frame_loop.h"

#include <SDL.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/audio_ring.h"
#include "app/frame_pacing.h"
#include "app/host_input.h"
#include "app/present.h"
#include "app/run_settings.h"
#include "app/shutdown.h"
#include "core/bios_hle.h"
#include "core/fntrace.h"
#include "core/gte.h"
#include "core/memory.h"
#include "core/savestate.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/latency_ring.h"
#include "devices/audio_trace.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/env_switch.h"

uint64_t g_turbo_loads_frames = 0;

namespace {

constexpr int kSkipCycle = 30;              // one frame in 30 is shown while skipping
constexpr int kTurboLoadAfter = 18;         // loading frames before turbo starts (the 20th is the first)
constexpr int kLoadRunCap = 0xFFFFF;
constexpr int kXaMovieHold = 4;             // frames a movie with XA audio stays "playing"
constexpr uint16_t kPadIdle = 0xFFFF;
constexpr uint16_t kPadStartHeld = 0xFFF7;  // active low, bit 3 = Start
constexpr double kConsoleFps = 59.94;
constexpr int kPerfLineSeconds = 5;
constexpr int kTabScancode = SDL_SCANCODE_TAB;  // 43
constexpr int kSaveStateSlots = 12;         // F1..F12
constexpr uint32_t kStackProfileStride = 128;
constexpr uint32_t kStackProfileSize = 512;
constexpr size_t kTitleMax = 256;

struct StackSample {
  uint32_t frame;
  uint32_t kb;
};

struct PerfBaseline {
  uint64_t counter;
  uint64_t frames;
  uint64_t tap0_frames;
  uint64_t underruns;
  uint64_t overflows;
  GlUploadDiag gl;
  uint32_t dlls;
  uint64_t load_total_us;
};

struct LoopState {
  int turbo_skip, tl_skip, fs_skip;
  int load_run;
  int fmv_hold, last_mdec;
  uint64_t fps_last_time, fps_last_frame;
  bool perf_started;
  PerfBaseline perf;
  FramePacer pacer;
  uint32_t stack_frame_now, stack_used_now_kb, stack_used_max_kb, stack_prof_seq;
  StackSample stack_prof[kStackProfileSize];
};
LoopState s_loop;
std::string s_fps_base_title;

// ---- The real services

void real_code_provider_poll() {
  const CodeProvider* p = code_provider_active();
  if (p != nullptr && p->poll_main != nullptr) p->poll_main();
}
void real_pace() { frame_pacer_wait(&s_loop.pacer, g_frame_period_ms); }
void real_refresh_input() {
  SDL_GameControllerUpdate();
  SDL_PumpEvents();
}
uint32_t real_read_byte(uint32_t a) { return psx_read_byte(a); }
void real_write_half(uint32_t a, uint32_t v) { psx_write_half(a, v); }

const FrameLoopServices kRealServices = {
    .autocapture_tick = overlay_autocapture_tick,
    .code_provider_poll = real_code_provider_poll,
    .set_pad_state_slot = sio_set_pad_state_slot,
    .sample_pads = sample_pad_into_sio,
    .latency_frame_begin = latency_ring_frame_begin,
    .game_started = fntrace_is_game_started,
    .load_in_progress = cdrom_load_in_progress,
    .boot_turbo_active = psx_bios_hle_boot_turbo_active,
    .mdec_decode_count = mdec_get_decode_count,
    .xa_stream_active = cdrom_xa_stream_active,
    .read_byte = real_read_byte,
    .write_half = real_write_half,
    .audio_update = sdl_audio_update,
    .pace = real_pace,
    .latency_mark = latency_ring_mark,
    .refresh_input = real_refresh_input,
    .latency_restamp_input = latency_ring_restamp_input,
    .set_display_aspect = gte_set_display_aspect,
    .ws_configure = gpu_ws_configure,
    .present = present_frame,
};
const FrameLoopServices* s_svc = &kRealServices;

bool perf_diag_on() {
  static const bool on = env_switch_on("PSX_RUNTIME_PERF_DIAG");
  return on;
}

// ---- Diagnostics lines

void read_perf(PerfBaseline& p, double& fill_ms, double& correction, uint64_t& max_us, uint64_t& last_us) {
  p.counter = frame_clock_counter();
  p.frames = s_frame_count;
  AudioTraceStats at{};
  audio_trace_get_stats(&at);
  p.tap0_frames = at.frames[0];
  int legacy = 0;
  int rate = 0;
  // The ring's figures are written by SDL's audio thread: the device lock
  // keeps the callback out while they are copied.
  if (sdl_audio_device != 0) SDL_LockAudioDevice(sdl_audio_device);
  psx_audio_out_stats(&fill_ms, &p.underruns, &p.overflows, &correction, &legacy, &rate);
  if (sdl_audio_device != 0) SDL_UnlockAudioDevice(sdl_audio_device);
  gl_renderer_runtime_diag(&p.gl);
  overlay_loader_get_counters(&p.dlls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  overlay_loader_get_load_timing(&p.load_total_us, &max_us, &last_us);
}

void runtime_perf_diag_tick() {
  PerfBaseline now{};
  double fill_ms = 0.0;
  double correction = 0.0;
  uint64_t max_us = 0;
  uint64_t last_us = 0;
  read_perf(now, fill_ms, correction, max_us, last_us);
  const uint64_t freq = frame_clock_frequency();
  if (!s_loop.perf_started) {
    s_loop.perf_started = true;
    s_loop.perf = now;
    return;
  }
  const PerfBaseline& b = s_loop.perf;
  if (freq == 0 || now.counter - b.counter < kPerfLineSeconds * freq) return;
  const double e = static_cast<double>(now.counter - b.counter) / static_cast<double>(freq);
  const auto per_s = [e](uint64_t n) { return static_cast<double>(n) / e; };
  const auto ms_per_s = [e, freq](uint64_t ticks) {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(freq) / e;
  };
  std::printf(
      "vantrel: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, overflows=+%llu, "
      "corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f draw=%.1f ms/s; overlay "
      "loads=+%u wall=%.1f ms max=%.1f last=%.1f ms\n",
      per_s(now.frames - b.frames), per_s(now.tap0_frames - b.tap0_frames), fill_ms,
      static_cast<unsigned long long>(now.underruns - b.underruns),
      static_cast<unsigned long long>(now.overflows - b.overflows), correction, per_s(now.gl.flushes - b.gl.flushes),
      per_s(now.gl.rects - b.gl.rects), per_s(now.gl.pixels - b.gl.pixels) / 1000000.0,
      ms_per_s(now.gl.convert_ticks - b.gl.convert_ticks), ms_per_s(now.gl.texture_ticks - b.gl.texture_ticks),
      ms_per_s(now.gl.blit_ticks - b.gl.blit_ticks), now.dlls - b.dlls,
      static_cast<double>(now.load_total_us - b.load_total_us) / 1000.0, static_cast<double>(max_us) / 1000.0,
      static_cast<double>(last_us) / 1000.0);
  std::fflush(stdout);
  s_loop.perf = now;
}

void fps_title() {
  const uint64_t now = frame_clock_counter();
  const uint64_t freq = frame_clock_frequency();
  if (s_loop.fps_last_time == 0) {
    s_loop.fps_last_time = now;
    s_loop.fps_last_frame = s_frame_count;
    if (sdl_window != nullptr) s_fps_base_title = SDL_GetWindowTitle(sdl_window);
    return;
  }
  if (freq == 0 || now - s_loop.fps_last_time < freq) return;
  const double secs = static_cast<double>(now - s_loop.fps_last_time) / static_cast<double>(freq);
  const double fps = static_cast<double>(s_frame_count - s_loop.fps_last_frame) / secs;
  const double speed = fps / kConsoleFps;
  if (!g_headless && sdl_window != nullptr) {
    char title[kTitleMax];
    std::snprintf(title, sizeof(title), "%s  [%.0f fps %.2fx]", s_fps_base_title.c_str(), fps, speed);
    SDL_SetWindowTitle(sdl_window, title);
  }
  std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed,
               static_cast<unsigned long long>(s_frame_count));
  std::fflush(stderr);
  s_loop.fps_last_time = now;
  s_loop.fps_last_frame = s_frame_count;
}

// The main thread's stack base (its highest address), found once.
uintptr_t stack_base() {
  static const uintptr_t base = [] {
    pthread_attr_t attr;
    uintptr_t b = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) b = reinterpret_cast<uintptr_t>(addr) + size;
      pthread_attr_destroy(&attr);
    }
    return b;
  }();
  return base;
}

void stack_sample() {
  volatile char here = 0;
  const auto local = reinterpret_cast<uintptr_t>(&here);
  const uintptr_t base = stack_base();
  const auto frame = static_cast<uint32_t>(s_frame_count);
  s_loop.stack_frame_now = frame;
  if (local < base) {
    s_loop.stack_used_now_kb = static_cast<uint32_t>((base - local) / 1024);
    if (s_loop.stack_used_now_kb > s_loop.stack_used_max_kb) s_loop.stack_used_max_kb = s_loop.stack_used_now_kb;
  } else {
    s_loop.stack_used_now_kb = 0;
  }
  if (frame % kStackProfileStride == 0) {
    s_loop.stack_prof[s_loop.stack_prof_seq % kStackProfileSize] = {frame, s_loop.stack_used_now_kb};
    ++s_loop.stack_prof_seq;
  }
}

// ---- Events and hot keys

void toggle_fullscreen() {
  if (sdl_window == nullptr) return;
  const Uint32 flags = SDL_GetWindowFlags(sdl_window);
  const bool full = (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) != 0;
  SDL_SetWindowFullscreen(sdl_window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

void on_key(const SDL_KeyboardEvent& key) {
  const SDL_Keycode code = key.keysym.sym;
  const Uint16 mod = key.keysym.mod;
  if (code >= SDLK_F1 && code <= SDLK_F12) {
    const int slot = code - SDLK_F1;
    static_assert(SDLK_F12 - SDLK_F1 + 1 == kSaveStateSlots);
    if ((mod & KMOD_SHIFT) != 0) {
      savestate_request_save(slot);
    } else {
      savestate_request_load(slot);
    }
    return;
  }
  const bool alt_enter = (code == SDLK_RETURN) && (mod & KMOD_ALT) != 0;
  const bool ctrl_f = (code == SDLK_f) && (mod & (KMOD_CTRL | KMOD_GUI)) != 0;
  if (alt_enter || ctrl_f) toggle_fullscreen();
}

void drain_events() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev) != 0) {
    switch (ev.type) {
      case SDL_QUIT:
        psx_crash_trace_set_exit_origin("sdl_window_close");
        shutdown_runtime();
        std::exit(0);  // the exit hooks still save the options and flush the cards
      case SDL_CONTROLLERDEVICEADDED:
        refresh_player_devices();
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
        host_input_controller_removed(ev.cdevice.which);
        break;
      case SDL_KEYDOWN:
        on_key(ev.key);
        break;
      default:
        break;
    }
  }
}

// ---- Turbo and movie skip

bool turbo_load_frame() {
  if (!g_turbo_loads_enabled) return false;
  if (s_svc->game_started() && s_svc->load_in_progress()) {
    const bool turbo = s_loop.load_run > kTurboLoadAfter;
    if (s_loop.load_run <= kLoadRunCap) ++s_loop.load_run;
    return turbo;
  }
  s_loop.load_run = 0;
  return false;
}

bool movie_skip_frame() {
  const int d = s_svc->mdec_decode_count();
  const bool changed = d != s_loop.last_mdec;
  s_loop.last_mdec = d;
  const bool xa = s_svc->xa_stream_active() != 0;
  bool skip = false;
  if (changed && xa) {
    s_loop.fmv_hold = kXaMovieHold;
    skip = true;
  } else if (changed && g_fmv_skip_no_xa) {
    s_loop.fmv_hold = g_fmv_skip_no_xa_hold;
    skip = s_loop.fmv_hold > 0;
  } else if (changed) {
    if (s_loop.fmv_hold > 0) --s_loop.fmv_hold;
  } else if (s_loop.fmv_hold > 0) {
    --s_loop.fmv_hold;
    skip = s_loop.fmv_hold > 0 && (xa || g_fmv_skip_no_xa);
  }
  if (skip) {
    if (g_fmv_skip_total_table != 0) {
      const auto table = static_cast<uint32_t>(g_fmv_skip_total_table);
      const uint32_t b = s_svc->read_byte(static_cast<uint32_t>(g_fmv_skip_movie_id)) & 0xFF;
      s_svc->write_half(table + 2 * b, static_cast<uint32_t>(g_fmv_skip_end_total) & 0xFFFF);
    } else {
      s_svc->set_pad_state_slot(0, kPadStartHeld);
    }
  }
  return skip;
}

// One step of a 1-in-30 skip counter: true when this frame goes on.
bool skip_counter_passes(int& counter) {
  counter = (counter + 1) % kSkipCycle;
  return counter == 0;
}

void apply_widescreen(int mode) {
  int num = g_video_aspect_num;
  int den = g_video_aspect_den;
  if (mode == 2) {
    s_svc->set_display_aspect(4, 3);
  } else {
    s_svc->set_display_aspect(num, den);
  }
  s_svc->ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt, mode);
}

}  // namespace

void sdl_vblank_present() {
  ++s_frame_count;
  if (perf_diag_on()) runtime_perf_diag_tick();
  fps_title();
  stack_sample();
  s_svc->autocapture_tick();
  s_svc->code_provider_poll();

  if (g_headless) {
    s_svc->set_pad_state_slot(0, kPadIdle);
    s_svc->set_pad_state_slot(1, kPadIdle);
  } else {
    drain_events();
    s_svc->sample_pads();
  }
  s_svc->latency_frame_begin();

  const bool turbo_load = turbo_load_frame();
  const bool boot_turbo = s_svc->boot_turbo_active() != 0;
  const bool skip = g_auto_skip_fmv ? movie_skip_frame() : false;
  s_svc->audio_update(skip ? 1 : 0);
  if (g_headless) return;

  const uint8_t* keys = host_input_keyboard_state();
  if (keys != nullptr && keys[kTabScancode] != 0) {
    if (!skip_counter_passes(s_loop.turbo_skip)) return;
  } else {
    s_loop.turbo_skip = 0;
  }
  if (turbo_load || boot_turbo) {
    ++g_turbo_loads_frames;
    if (!skip_counter_passes(s_loop.tl_skip)) return;
  }
  if (skip && !skip_counter_passes(s_loop.fs_skip)) return;

  s_svc->pace();
  s_svc->latency_mark(1);
  if (g_low_latency_input) {
    s_svc->refresh_input();
    s_svc->sample_pads();
    s_svc->latency_restamp_input();
  }
  if (!g_ws_engaged && s_svc->game_started()) {
    g_ws_engaged = true;
    apply_widescreen(g_ws_native_wide ? 2 : 1);
  }
  s_svc->present();
}

int stack_profile_json(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const uint32_t seq = s_loop.stack_prof_seq;
  const uint32_t count = seq < kStackProfileSize ? seq : kStackProfileSize;
  const auto cap = static_cast<size_t>(size);
  int total = std::snprintf(buffer, cap, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                            s_loop.stack_frame_now, s_loop.stack_used_now_kb, s_loop.stack_used_max_kb,
                            kStackProfileStride, count);
  const auto room = [&] { return static_cast<size_t>(total) < cap ? cap - static_cast<size_t>(total) : 0; };
  const auto at = [&] { return buffer + (static_cast<size_t>(total) < cap ? total : size - 1); };
  for (uint32_t i = 0; i < count; ++i) {
    if (total >= size - 48) break;
    const StackSample& s = s_loop.stack_prof[(i + seq - count) % kStackProfileSize];
    total += std::snprintf(at(), room(), "%s{\"f\":%u,\"kb\":%u}", i == 0 ? "" : ",", s.frame, s.kb);
  }
  total += std::snprintf(at(), room(), "]}");
  return total;
}

void debug_get_fmv_config(uint32_t* auto_skip, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path) {
  if (auto_skip != nullptr) *auto_skip = static_cast<uint32_t>(g_auto_skip_fmv);
  if (total_table != nullptr) *total_table = static_cast<uint32_t>(g_fmv_skip_total_table);
  if (movie_id != nullptr) *movie_id = static_cast<uint32_t>(g_fmv_skip_movie_id);
  if (no_xa_hold != nullptr) *no_xa_hold = static_cast<uint32_t>(g_fmv_skip_no_xa_hold);
  if (config_path != nullptr) *config_path = g_active_config_path.empty() ? "(null)" : g_active_config_path.c_str();
}

void psx_ws_set_native_wide(int on) {
  g_ws_native_wide = on != 0 ? 1 : 0;
  if (g_ws_engaged && 3 * g_video_aspect_num != 4 * g_video_aspect_den) apply_widescreen(on != 0 ? 2 : 1);
}

int psx_ws_get_native_wide() { return g_ws_native_wide; }

void frame_loop_set_services(const FrameLoopServices* services) {
  s_svc = services != nullptr ? services : &kRealServices;
}

const FrameLoopServices& frame_loop_real_services() { return kRealServices; }

void frame_loop_reset() {
  s_loop = LoopState{};
  s_fps_base_title.clear();
  g_turbo_loads_frames = 0;
}
