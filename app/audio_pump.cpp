// The per-frame audio step. Once per emulated frame the emulated time since
// the last pump becomes SPU frames (768 CPU cycles each at 44,100 Hz), which
// go to the resampling ring (or, in legacy mode, straight onto the device's
// queue). While the frame loop skips movie frames the output is muted with
// a 40 ms fade-out; eight frames after the last skip it fades back in over
// 40 ms, and while muted the SPU is not rendered at all.
#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "app/audio_ring.h"
#include "app/run_settings.h"
#include "core/psx_cycles.h"
#include "debug/debug_server.h"
#include "devices/audio_trace.h"
#include "devices/spu.h"

namespace {

constexpr int kPumpFrames = 2048;          // most frames one pump renders (the buffer's size)
constexpr int kFadeFrames = 1764;          // 40 ms at 44,100 Hz
constexpr int kHangoverFrames = 8;         // silent frames after the last skipped one
constexpr uint64_t kCyclesPerFrame = 768;  // 33,868,800 / 44,100
constexpr uint32_t kLegacyQueueMax = 35280;  // bytes: 200 ms of stereo int16
constexpr double kLegacyBytesPerSecond = 176400.0;
constexpr int kBytesPerFrame = 4;

struct PumpState {
  int16_t buf[kPumpFrames * 2];  // sdl_audio_buf
  int fadein_left;
  int unmute_resync;
  uint64_t legacy_underruns;
  int muted, hangover;
  uint64_t cycle_carry, last_cycles;
  bool clock_started;
  uint64_t prev_underruns;
  int had_audio;
};
PumpState s_pump;

// Frame k of n gets g0 + k x (g1 - g0) / n.
void apply_ramp(int16_t* frames, int n, float g0, float g1) {
  for (int k = 0; k < n; ++k) {
    const float g = g0 + static_cast<float>(k) * (g1 - g0) / static_cast<float>(n);
    frames[2 * k] = static_cast<int16_t>(static_cast<float>(frames[2 * k]) * g);
    frames[2 * k + 1] = static_cast<int16_t>(static_cast<float>(frames[2 * k + 1]) * g);
  }
}

void send(const int16_t* frames, int n) {
  if (audio_legacy_mode()) {
    audio_trace_pcm(kAudioTapHost, frames, n);
    SDL_QueueAudio(sdl_audio_device, frames, static_cast<Uint32>(n) * kBytesPerFrame);
    s_pump.had_audio = 1;
    return;
  }
  if (!s_drc_ready) return;
  SDL_LockAudioDevice(sdl_audio_device);
  rab_push(s_drc, frames, n);
  SDL_UnlockAudioDevice(sdl_audio_device);
}

void sdl_audio_pump() {
  uint32_t v = 0;
  int64_t room = kPumpFrames;
  if (audio_legacy_mode()) {
    const uint32_t q = SDL_GetQueuedAudioSize(sdl_audio_device);
    if (q == 0 && s_pump.had_audio) {
      ++s_pump.legacy_underruns;
      audio_trace_event(kAudioEventUnderrun, 0, 0);
    }
    if (q > kLegacyQueueMax) {
      // The clock is not read, so the elapsed time is rendered later.
      audio_trace_event(kAudioEventSkip, q, 0);
      return;
    }
    v = q;
  } else {
    if (!s_drc_ready) return;
    // The callback writes these figures: read them with it kept out.
    SDL_LockAudioDevice(sdl_audio_device);
    const uint64_t underruns = s_drc->underruns;
    const double fill = s_drc->fill_ms;
    room = rab_room(s_drc);
    SDL_UnlockAudioDevice(sdl_audio_device);
    if (s_pump.unmute_resync) {
      s_pump.prev_underruns = underruns;
      s_pump.unmute_resync = 0;
    } else if (underruns > s_pump.prev_underruns) {
      audio_trace_event(kAudioEventUnderrun, static_cast<uint32_t>(underruns - s_pump.prev_underruns), 1);
      s_pump.prev_underruns = underruns;
    }
    v = static_cast<uint32_t>(fill);
  }

  const uint64_t now = psx_cycle_count;
  if (!s_pump.clock_started) {
    s_pump.last_cycles = now;
    s_pump.clock_started = true;
  }
  const uint64_t elapsed = s_pump.cycle_carry + now - s_pump.last_cycles;
  s_pump.last_cycles = now;
  s_pump.cycle_carry = elapsed % kCyclesPerFrame;
  int32_t frames = static_cast<int32_t>(elapsed / kCyclesPerFrame);
  if (frames <= 0) return;
  if (frames > kPumpFrames) {
    frames = kPumpFrames;
    s_pump.cycle_carry = 0;
  }
  // A clock that jumped (a save-state load) asks for a whole buffer at once:
  // never render more than the ring can take without dropping what it holds.
  frames = static_cast<int32_t>(std::min<int64_t>(frames, room));
  if (frames <= 0) return;

  audio_trace_event(kAudioEventRender, static_cast<uint32_t>(frames), v);
  spu_render(s_pump.buf, frames);
  if (s_pump.fadein_left > 0) {
    const int left = s_pump.fadein_left;
    const int m = std::min(frames, left);
    const float g0 = 1.0f - static_cast<float>(left) / kFadeFrames;
    const float g1 = 1.0f - static_cast<float>(left - m) / kFadeFrames;
    apply_ramp(s_pump.buf, m, g0, g1);
    s_pump.fadein_left = left - m;
  }
  send(s_pump.buf, frames);
}

void mute_with_fade() {
  const float g0 = 1.0f - static_cast<float>(s_pump.fadein_left) / kFadeFrames;
  s_pump.fadein_left = 0;
  spu_render(s_pump.buf, kFadeFrames);
  apply_ramp(s_pump.buf, kFadeFrames, g0, 0.0f);
  audio_trace_event(kAudioEventMute, kFadeFrames, 0);
  send(s_pump.buf, kFadeFrames);
  s_pump.muted = 1;
}

}  // namespace

void sdl_audio_update(int skip) {
  if (sdl_audio_device == 0) return;
  audio_trace_note_frame(static_cast<uint32_t>(s_frame_count));
  if (skip) {
    if (!s_pump.muted) mute_with_fade();
    s_pump.hangover = kHangoverFrames;
    return;
  }
  if (s_pump.muted) {
    if (s_pump.hangover > 0) {
      --s_pump.hangover;
      return;
    }
    s_pump.muted = 0;
    s_pump.fadein_left = kFadeFrames;
    audio_trace_event(kAudioEventUnmute, kFadeFrames, 0);
    s_pump.unmute_resync = 1;
  }
  sdl_audio_pump();
}

void sdl_audio_reset() { s_pump = PumpState{}; }

int psx_audio_out_stats(double* fill_ms, uint64_t* underruns, uint64_t* overflows, double* correction, int* legacy,
                        int* host_rate) {
  const bool is_legacy = audio_legacy_mode();
  if (legacy != nullptr) *legacy = is_legacy ? 1 : 0;
  if (host_rate != nullptr) *host_rate = g_audio_host_rate;
  if (!is_legacy && s_drc_ready) {
    RabStats st{};
    rab_get_stats(s_drc, &st);
    if (fill_ms != nullptr) *fill_ms = st.fill_ms;
    if (underruns != nullptr) *underruns = st.underruns;
    if (overflows != nullptr) *overflows = st.overflows;
    if (correction != nullptr) *correction = st.correction;
    return 1;
  }
  const bool open = sdl_audio_device != 0;
  if (fill_ms != nullptr) {
    *fill_ms = open ? static_cast<double>(SDL_GetQueuedAudioSize(sdl_audio_device)) / kLegacyBytesPerSecond * 1000.0
                    : 0.0;
  }
  if (underruns != nullptr) *underruns = s_pump.legacy_underruns;
  if (overflows != nullptr) *overflows = 0;
  if (correction != nullptr) *correction = 0.0;
  return open ? 1 : 0;
}
