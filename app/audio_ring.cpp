// The resampling ring. The SPU's frames come in at its own pace (one burst
// per emulated frame) and SDL's callback takes them at the device's pace;
// the two clocks drift apart. The reader walks the buffered frames with a
// fractional position through a polyphase windowed-sinc filter, and a slow
// controller nudges its step by at most 0.5 % so the fill stays near the
// target instead of running dry or over. The output gain ramps over 3 ms at
// the start, at an underrun and when data returns, so none of them clicks.
#include "app/audio_ring.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "devices/audio_trace.h"

namespace {

constexpr double kCutoff = 0.92;          // of the lower Nyquist frequency
constexpr double kFillHeadroomMs = 40.0;  // beyond the target when sizing the ring
constexpr double kGainRampSeconds = 0.003;
constexpr double kMinPullMs = 0.1;
constexpr double kMaxPullMs = 100.0;
constexpr double kSampleScale = 1.0 / 32768.0;
constexpr int kBytesPerFrame = 4;  // stereo int16

RabState s_ring_state;

// Blackman window over -1..1.
double blackman(double u) {
  if (u <= -1.0 || u >= 1.0) return 0.0;
  const double pi = std::numbers::pi;
  return 0.42 - 0.5 * std::cos(pi * (u + 1.0)) + 0.08 * std::cos(2.0 * pi * (u + 1.0));
}

void build_table(RabState* s) {
  const RabConfig& c = s->config;
  double fc = kCutoff;
  if (c.source_rate > c.device_rate) fc *= c.device_rate / c.source_rate;
  const int half = s->half_taps;
  for (int p = 0; p < c.phases; ++p) {
    float* row = s->table + static_cast<size_t>(p) * c.taps;
    double sum = 0.0;
    int i = 0;
    for (int k = 1 - half; k <= half; ++k, ++i) {
      const double t = k - static_cast<double>(p) / c.phases;
      const double w = blackman(t / half);
      const double x = std::numbers::pi * fc * t;
      const double sinc = std::fabs(fc * t) < 1e-9 ? fc : std::sin(x) / x * fc;
      row[i] = static_cast<float>(w * sinc);
      sum += row[i];
    }
    if (sum > 1e-12) {
      const float norm = static_cast<float>(1.0 / sum);
      for (int j = 0; j < c.taps; ++j) row[j] *= norm;
    }
  }
}

// One control step per pull: the low-passed fill error sets a bounded,
// slew-limited correction of the read step. A ring that is too full reads
// slightly faster and drains.
void control(RabState* s, int count) {
  const RabConfig& c = s->config;
  s->fill_ms = rab_fill_ms(s);
  if (!s->started && s->fill_ms >= c.target_fill_ms) s->started = 1;
  const double dt = std::clamp(count * 1000.0 / c.device_rate, kMinPullMs, kMaxPullMs);
  const double dt_s = dt / 1000.0;
  double error = 0.0;
  if (!(s->fill_ms > c.target_fill_ms - c.dead_band_ms && s->fill_ms < c.target_fill_ms + c.dead_band_ms)) {
    error = (s->fill_ms - c.target_fill_ms) / c.target_fill_ms;
  }
  s->filtered_error += dt / (c.fill_smoothing_ms + dt) * (error - s->filtered_error);
  const double dev = c.max_deviation;
  const double p = c.p_gain * s->filtered_error + s->integrator;
  // The integrator winds only while it is not pushing further into the bound.
  if ((p >= -dev && p <= dev) || (p > dev && s->filtered_error < 0.0) || (p < -dev && s->filtered_error > 0.0)) {
    s->integrator = std::clamp(s->integrator + s->filtered_error * c.i_gain * dt_s, -dev, dev);
  }
  const double target = std::clamp(p, -dev, dev);
  const double max_move = c.slew_pct_per_s / 100.0 * dt_s;
  s->correction += std::clamp(target - s->correction, -max_move, max_move);
  s->correction_out = s->correction;
  s->step = c.source_rate / c.device_rate * (1.0 + s->correction);
}

int16_t to_pcm(float sample, double gain) {
  const double v = std::clamp(static_cast<double>(sample) * gain * 32768.0, -32768.0, 32767.0);
  return static_cast<int16_t>(std::nearbyint(v));  // default rounding: nearest, ties to even
}

}  // namespace

RabState* const s_drc = &s_ring_state;
bool s_drc_ready = false;

void rab_config_defaults(RabConfig* config) {
  if (config == nullptr) return;
  *config = RabConfig{2, 48000.0, 48000.0, 32, 32, 180.0, 280.0, 0.02, 0.0, 0.005, 75.0, 0.75, 1.0, 12.0, 235.0};
}

int rab_init(RabState* state, const RabConfig* config) {
  if (state == nullptr || config == nullptr) return 1;
  if (config->channels != 1 && config->channels != 2) return 2;
  if (config->taps < 4 || config->taps % 2 != 0) return 3;
  if (config->phases < 16) return 4;
  if (!(config->source_rate > 0.0) || !(config->device_rate > 0.0)) return 5;
  *state = RabState{};
  state->config = *config;
  state->half_taps = config->taps / 2;
  const size_t table_floats = static_cast<size_t>(config->phases) * static_cast<size_t>(config->taps);
  state->table = static_cast<float*>(std::calloc(table_floats, sizeof(float)));
  if (state->table == nullptr) return 6;
  build_table(state);
  const double fill = std::max(kFillHeadroomMs + config->target_fill_ms, config->max_fill_ms);
  state->capacity = static_cast<int64_t>(fill * config->source_rate / 1000.0) + config->taps + 2;
  state->ring = static_cast<float*>(
      std::calloc(static_cast<size_t>(state->capacity) * static_cast<size_t>(config->channels), sizeof(float)));
  if (state->ring == nullptr) {
    std::free(state->table);
    state->table = nullptr;
    return 7;
  }
  state->read_pos = state->half_taps - 1;
  state->step = config->source_rate / config->device_rate;
  return 0;
}

void rab_free(RabState* state) {
  if (state == nullptr) return;
  std::free(state->table);
  std::free(state->ring);
  state->table = nullptr;
  state->ring = nullptr;
}

double rab_fill_ms(const RabState* state) {
  const double buffered = std::max(0.0, static_cast<double>(state->write_count) - state->read_pos);
  return buffered * 1000.0 / state->config.source_rate;
}

int64_t rab_room(const RabState* state) {
  if (state->ring == nullptr) return 0;
  // Frame n goes in without a drop while n - read position < capacity - 1.
  const double limit = state->read_pos + static_cast<double>(state->capacity - 1);
  const double room = std::ceil(limit - static_cast<double>(state->write_count));
  return room > 0.0 ? static_cast<int64_t>(room) : 0;
}

void rab_push(RabState* state, const int16_t* frames, int count) {
  if (state == nullptr || state->ring == nullptr || frames == nullptr || count <= 0) return;
  const int ch = state->config.channels;
  const double full = static_cast<double>(state->capacity - 1);
  for (int i = 0; i < count; ++i) {
    const uint64_t n = state->write_count + static_cast<uint64_t>(i);
    if (static_cast<double>(n) - state->read_pos >= full) {
      state->read_pos += 1.0;
      ++state->overflows;
    }
    float* dst = state->ring + (n % static_cast<uint64_t>(state->capacity)) * ch;
    for (int c = 0; c < ch; ++c) dst[c] = static_cast<float>(frames[i * ch + c] * kSampleScale);
  }
  state->write_count += static_cast<uint64_t>(count);
  state->pushed += static_cast<uint64_t>(count);
}

int rab_pull(RabState* state, int16_t* out, int count) {
  if (state == nullptr || out == nullptr || count <= 0) return 0;
  if (state->ring == nullptr) {
    std::memset(out, 0, static_cast<size_t>(count) * static_cast<size_t>(state->config.channels) * sizeof(int16_t));
    return count;
  }
  control(state, count);
  const RabConfig& c = state->config;
  const int ch = c.channels;
  const int half = state->half_taps;
  const double gain_step = 1.0 / (c.device_rate * kGainRampSeconds);
  const uint64_t cap = static_cast<uint64_t>(state->capacity);
  for (int i = 0; i < count; ++i) {
    const double base_d = std::floor(state->read_pos);
    const int64_t base = static_cast<int64_t>(base_d);
    double gain_target = 0.0;
    if (state->started && static_cast<double>(state->write_count) > base_d + half) {
      const int phase = std::min(static_cast<int>((state->read_pos - base_d) * c.phases), c.phases - 1);
      const float* row = state->table + static_cast<size_t>(phase) * c.taps;
      float acc[2] = {0.0f, 0.0f};
      for (int k = 0; k < c.taps; ++k) {
        const uint64_t frame = static_cast<uint64_t>(base - half + 1 + k);
        const float* src = state->ring + (frame % cap) * ch;
        for (int j = 0; j < ch; ++j) acc[j] += src[j] * row[k];
      }
      state->last_left = acc[0];
      state->last_right = ch == 2 ? acc[1] : acc[0];
      state->read_pos += state->step;
      gain_target = 1.0;
    } else if (state->started) {
      ++state->underruns;
    }
    if (state->gain < gain_target) {
      state->gain = std::min(gain_target, state->gain + gain_step);
    } else if (state->gain > gain_target) {
      state->gain = std::max(gain_target, state->gain - gain_step);
    }
    out[i * ch] = to_pcm(state->last_left, state->gain);
    if (ch == 2) out[i * ch + 1] = to_pcm(state->last_right, state->gain);
  }
  state->pulled += static_cast<uint64_t>(count);
  return count;
}

void rab_get_stats(const RabState* state, RabStats* out) {
  if (state == nullptr || out == nullptr) return;
  *out = RabStats{state->pushed, state->pulled, state->underruns, state->overflows, state->fill_ms,
                  state->correction_out};
}

void sdl_drc_callback(void*, uint8_t* stream, int len) {
  if (stream == nullptr || len <= 0) return;
  if (!s_drc_ready) {
    std::memset(stream, 0, static_cast<size_t>(len));
    return;
  }
  const int frames = len / kBytesPerFrame;
  // SDL's stream buffer is suitably aligned for its own sample format.
  int16_t* out = reinterpret_cast<int16_t*>(stream);
  rab_pull(s_drc, out, frames);
  audio_trace_pcm(kAudioTapHost, out, frames);
}
