// The per-frame audio step. Once per emulated frame the emulated time since
// the last pump becomes SPU frames (768 CPU cycles each at 44,100 Hz), and
// the SPU renders every one of them whatever the host does: with no device
// the frames are dropped after the taps have seen them, while muted they are
// replaced by silence, and when the machine runs ahead of the device the ring
// drops its oldest frames. What the guest reads of the voices (ENDX, ENVX,
// positions) therefore follows the emulated clock only. While the frame loop
// skips movie frames the output fades to silence over 40 ms; eight frames
// after the last skip it fades back in over 40 ms. Both fades span as many
// pumps as their 1,764 frames take.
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
  // internal: the fade to silence of a mute, frames played of it and the
  // gain it starts from
  int fadeout_done;
  float fadeout_gain;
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

// While muted: the rest of the fade-out, then silence.
void apply_mute(int16_t* frames, int n) {
  const int m = std::min(n, kFadeFrames - s_pump.fadeout_done);  // 0 once the fade is over
  if (m > 0) {
    const float g0 = s_pump.fadeout_gain;
    const float ga = g0 - static_cast<float>(s_pump.fadeout_done) * g0 / kFadeFrames;
    const float gb = g0 - static_cast<float>(s_pump.fadeout_done + m) * g0 / kFadeFrames;
    apply_ramp(frames, m, ga, gb);
    s_pump.fadeout_done += m;
  }
  std::memset(frames + 2 * m, 0, static_cast<size_t>(n - m) * kBytesPerFrame);
}

void apply_fadein(int16_t* frames, int n) {
  const int left = s_pump.fadein_left;
  const int m = std::min(n, left);
  const float g0 = 1.0f - static_cast<float>(left) / kFadeFrames;
  const float g1 = 1.0f - static_cast<float>(left - m) / kFadeFrames;
  apply_ramp(frames, m, g0, g1);
  s_pump.fadein_left = left - m;
}

// Frames of emulated time since the last pump, at most one buffer. `burst`
// says the clock went backwards or jumped past a buffer (a save-state load):
// those frames are rendered but must not push out what the ring holds.
int elapsed_frames(bool* burst) {
  const uint64_t now = psx_cycle_count;
  if (!s_pump.clock_started) {
    s_pump.last_cycles = now;
    s_pump.clock_started = true;
  }
  *burst = now < s_pump.last_cycles;
  const uint64_t elapsed = s_pump.cycle_carry + now - s_pump.last_cycles;
  s_pump.last_cycles = now;
  s_pump.cycle_carry = *burst ? 0 : elapsed % kCyclesPerFrame;
  const auto frames = static_cast<int32_t>(elapsed / kCyclesPerFrame);
  if (frames <= 0) return 0;
  if (frames > kPumpFrames) {
    s_pump.cycle_carry = 0;
    *burst = true;
    return kPumpFrames;
  }
  return frames;
}

void sdl_audio_pump() {
  const bool device = sdl_audio_device != 0;
  const bool legacy = audio_legacy_mode();
  uint32_t v = 0;
  int64_t room = kPumpFrames;
  bool queue_full = false;
  if (device && legacy) {
    const uint32_t q = SDL_GetQueuedAudioSize(sdl_audio_device);
    if (q == 0 && s_pump.had_audio) {
      ++s_pump.legacy_underruns;
      audio_trace_event(kAudioEventUnderrun, 0, 0);
    }
    if (q > kLegacyQueueMax) {
      // The device is behind: this pump's frames are rendered but not queued.
      audio_trace_event(kAudioEventSkip, q, 0);
      queue_full = true;
    }
    v = q;
  } else if (device && s_drc_ready) {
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

  bool burst = false;
  const int frames = elapsed_frames(&burst);
  if (frames <= 0) return;
  audio_trace_event(kAudioEventRender, static_cast<uint32_t>(frames), v);
  spu_render(s_pump.buf, frames);
  if (s_pump.muted) {
    apply_mute(s_pump.buf, frames);
  } else if (s_pump.fadein_left > 0) {
    apply_fadein(s_pump.buf, frames);
  }
  if (!device) return;

  if (legacy) {
    if (queue_full) return;
    audio_trace_pcm(kAudioTapHost, s_pump.buf, frames);
    SDL_QueueAudio(sdl_audio_device, s_pump.buf, static_cast<Uint32>(frames) * kBytesPerFrame);
    s_pump.had_audio = 1;
    return;
  }
  if (!s_drc_ready) return;
  // A full ring drops its oldest frames for the newest, which keeps a device
  // that runs behind close to the present; only a burst is cut to the room.
  const int n = burst ? static_cast<int>(std::min<int64_t>(frames, room)) : frames;
  if (n <= 0) return;
  SDL_LockAudioDevice(sdl_audio_device);
  rab_push(s_drc, s_pump.buf, n);
  SDL_UnlockAudioDevice(sdl_audio_device);
}

void start_mute() {
  s_pump.fadeout_gain = 1.0f - static_cast<float>(s_pump.fadein_left) / kFadeFrames;
  s_pump.fadeout_done = 0;
  s_pump.fadein_left = 0;
  audio_trace_event(kAudioEventMute, kFadeFrames, 0);
  s_pump.muted = 1;
}

}  // namespace

void sdl_audio_update(int skip) {
  audio_trace_note_frame(static_cast<uint32_t>(s_frame_count));
  if (skip) {
    if (!s_pump.muted) start_mute();
    s_pump.hangover = kHangoverFrames;
  } else if (s_pump.muted) {
    if (s_pump.hangover > 0) {
      --s_pump.hangover;
    } else {
      s_pump.muted = 0;
      s_pump.fadein_left = kFadeFrames;
      audio_trace_event(kAudioEventUnmute, kFadeFrames, 0);
      s_pump.unmute_resync = 1;
    }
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
