// The resampling ring on its own (filter, controller, gain ramp), then the
// whole output path with the device's callback called by the test on a
// simulated clock, once through SDL's "disk" audio driver, which plays into a
// file at the device's real pace, and the pump's hold on SPU time.
#include "app/audio_ring.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "app/run_settings.h"
#include "core/psx_cycles.h"
#include "devices/audio_trace.h"
#include "devices/spu.h"
#include "tests/support/spu_one_shot.h"
#include "tests/support/temp_dir.h"

namespace {

RabConfig config(double source, double device) {
  RabConfig c{};
  rab_config_defaults(&c);
  c.source_rate = source;
  c.device_rate = device;
  return c;
}

struct Ring {
  RabState s{};
  explicit Ring(const RabConfig& c) { EXPECT_EQ(rab_init(&s, &c), 0); }
  ~Ring() { rab_free(&s); }
};

// Interleaved stereo sine frames [first, first + n) at `rate`.
std::vector<int16_t> sine(double freq, double rate, double amp, int64_t first, int n) {
  std::vector<int16_t> v(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    const double x = amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(first + i) / rate);
    v[2 * i] = v[2 * i + 1] = static_cast<int16_t>(std::lround(x));
  }
  return v;
}

// Frequency of the strongest bin (refined by the neighbours) and RMS of one
// channel of interleaved frames.
void analyse(const std::vector<int16_t>& frames, int channel, double rate, double* freq, double* rms) {
  const size_t n = frames.size() / 2;
  double sum2 = 0.0;
  for (size_t i = 0; i < n; ++i) sum2 += static_cast<double>(frames[2 * i + channel]) * frames[2 * i + channel];
  *rms = std::sqrt(sum2 / static_cast<double>(n));
  // A coarse scan over 100 Hz..5 kHz, then 1 Hz steps around the best bin.
  const auto power = [&](double f) {
    const std::complex<double> rot = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    std::complex<double> z = 1.0;
    std::complex<double> acc = 0.0;
    for (size_t i = 0; i < n; ++i, z *= rot) acc += static_cast<double>(frames[2 * i + channel]) * z;
    return std::abs(acc);
  };
  double best = 0.0;
  double best_f = 0.0;
  for (double f = 100.0; f <= 5000.0; f += 10.0) {
    if (power(f) > best) {
      best = power(f);
      best_f = f;
    }
  }
  const double coarse = best_f;
  for (double f = coarse - 10.0; f <= coarse + 10.0; f += 1.0) {
    if (power(f) > best) {
      best = power(f);
      best_f = f;
    }
  }
  *freq = best_f;
}

TEST(RabInit, RejectsBadConfigurationsInOrder) {
  struct Case {
    int channels, taps, phases;
    double source;
    int expected;
  };
  const Case cases[] = {{3, 32, 32, 44100, 2}, {2, 31, 32, 44100, 3}, {2, 2, 32, 44100, 3},
                        {2, 32, 15, 44100, 4}, {2, 32, 32, 0, 5},     {1, 32, 32, 44100, 0}};
  for (const Case& k : cases) {
    RabConfig c = config(k.source, 48000);
    c.channels = k.channels;
    c.taps = k.taps;
    c.phases = k.phases;
    RabState s{};
    EXPECT_EQ(rab_init(&s, &c), k.expected) << k.channels << " " << k.taps << " " << k.phases;
    rab_free(&s);
  }
  RabConfig c = config(44100, 48000);
  EXPECT_EQ(rab_init(nullptr, &c), 1);
  RabState s{};
  EXPECT_EQ(rab_init(&s, nullptr), 1);
  rab_free(nullptr);
}

TEST(RabInit, SizesTheRingAndNormalisesEveryPhase) {
  Ring r(config(44100, 44100));
  EXPECT_EQ(r.s.capacity, 12382);
  for (int p = 0; p < r.s.config.phases; ++p) {
    double sum = 0.0;
    for (int k = 0; k < r.s.config.taps; ++k) sum += r.s.table[p * r.s.config.taps + k];
    EXPECT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
  }
}

TEST(RabPull, SilentUntilTheTargetThenFadesIn) {
  Ring r(config(44100, 44100));
  std::vector<int16_t> out(2 * 441);
  // 170 ms buffered: below the 180 ms target, so silence and no underruns.
  const std::vector<int16_t> dc(2 * 7497, 16384);
  r.s.config.target_fill_ms = 180.0;
  rab_push(&r.s, dc.data(), 7497);
  rab_pull(&r.s, out.data(), 441);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_EQ(r.s.underruns, 0u);
  EXPECT_EQ(r.s.started, 0);
  rab_push(&r.s, dc.data(), 1000);
  rab_pull(&r.s, out.data(), 441);
  EXPECT_EQ(r.s.started, 1);
  // 3 ms ramp: 132.3 frames from 0 to full level.
  EXPECT_EQ(out[0], 124);  // 16384 x 1/132.3, rounded
  EXPECT_LT(out[2 * 60], 8192);
  EXPECT_GT(out[2 * 60], 7000);
  EXPECT_EQ(out[2 * 200], 16384);
  EXPECT_EQ(out[2 * 200 + 1], 16384);
}

TEST(RabPull, UnderrunHoldsTheLastSampleAndFadesOut) {
  Ring r(config(44100, 44100));
  const std::vector<int16_t> dc(2 * 8000, -8000);
  rab_push(&r.s, dc.data(), 8000);
  std::vector<int16_t> out(2 * 9000);
  rab_pull(&r.s, out.data(), 9000);
  // The ring ran dry: the held level fades to 0 over 3 ms and each frame
  // without input counts.
  EXPECT_GT(r.s.underruns, 900u);
  EXPECT_EQ(out[2 * 8999], 0);
  size_t first_under = 0;
  while (out[2 * first_under] == -8000 || first_under < 200) ++first_under;
  EXPECT_GT(out[2 * first_under], -8000);
  EXPECT_EQ(out[2 * (first_under + 140)], 0);
}

TEST(RabPush, OverflowDropsTheOldestFrames) {
  Ring r(config(44100, 44100));
  const int64_t cap = r.s.capacity;
  std::vector<int16_t> in(static_cast<size_t>(cap + 100) * 2);
  for (int64_t i = 0; i < cap + 100; ++i) in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(i % 30000);
  EXPECT_EQ(rab_room(&r.s), cap - 1 - 1 + 16);  // read position starts at half taps - 1
  rab_push(&r.s, in.data(), static_cast<int>(cap + 100));
  EXPECT_EQ(r.s.overflows, static_cast<uint64_t>(cap + 100 - (cap - 1 - 1 + 16)));
  EXPECT_EQ(rab_room(&r.s), 0);
  // The newest frame is still there.
  const int64_t last = cap + 99;
  EXPECT_FLOAT_EQ(r.s.ring[(last % cap) * 2] * 32768.0f, static_cast<float>(last % 30000));
}

// A 1 kHz tone from the SPU's rate to a 48 kHz device, pushed one emulated
// frame at a time and pulled in device-sized blocks: frequency and level
// survive the resampler.
TEST(RabPull, SineKeepsItsFrequencyAndLevel) {
  struct Case {
    double source, device, freq;
  };
  for (const Case k : {Case{44100, 48000, 1000}, Case{44100, 44100, 3000}, Case{44100, 22050, 2000}}) {
    Ring r(config(k.source, k.device));
    int64_t pushed = 0;
    std::vector<int16_t> got;
    std::vector<int16_t> block(2 * 1024);
    const int push_n = static_cast<int>(k.source / 60);
    double pull_due = 0.0;
    for (int frame = 0; frame < 120; ++frame) {
      const std::vector<int16_t> in = sine(k.freq, k.source, 12000.0, pushed, push_n);
      rab_push(&r.s, in.data(), push_n);
      pushed += push_n;
      pull_due += k.device / 60;
      while (pull_due >= 1024) {
        rab_pull(&r.s, block.data(), 1024);
        pull_due -= 1024;
        if (r.s.started && r.s.pulled > 1024 * 4) got.insert(got.end(), block.begin(), block.end());
      }
    }
    ASSERT_GT(got.size(), 2u * 16384);
    got.resize(2 * 16384);
    double f = 0.0;
    double rms = 0.0;
    analyse(got, 1, k.device, &f, &rms);
    // The controller may move the step by 0.5 % at most.
    EXPECT_NEAR(f, k.freq, k.freq * 0.006) << k.device;
    // 0.1 dB of the input's RMS.
    EXPECT_NEAR(rms, 12000.0 / std::sqrt(2.0), 12000.0 / std::sqrt(2.0) * 0.012) << k.device;
    EXPECT_EQ(r.s.underruns, 0u);
  }
}

// Pull blocks of `block` frames and push `ratio` times as many source frames
// as the nominal rate asks for, for `seconds`.
void run_drift(RabState* s, double ratio, double seconds, std::vector<double>* fills) {
  double due = s->config.source_rate * 0.2;  // start above the target
  const double per_block = 1024 * s->config.source_rate / s->config.device_rate * ratio;
  // The first push is the largest: the start above the target and one block.
  std::vector<int16_t> in(2 * (static_cast<size_t>(due + per_block) + 1), 1000);
  std::vector<int16_t> out(2 * 1024);
  const int blocks = static_cast<int>(seconds * s->config.device_rate / 1024);
  for (int b = 0; b < blocks; ++b) {
    due += per_block;
    const int n = static_cast<int>(due);
    rab_push(s, in.data(), n);
    due -= n;
    rab_pull(s, out.data(), 1024);
    if (fills != nullptr) fills->push_back(s->fill_ms);
  }
}

TEST(RabControl, FillConvergesWhenTheSourceRunsFast) {
  Ring r(config(44100, 48000));
  std::vector<double> fills;
  run_drift(&r.s, 1.003, 60.0, &fills);
  // Steady state: a correction of +0.3 % needs a filtered error of 0.15,
  // 207 ms of fill; the ring never overflows or runs dry.
  EXPECT_NEAR(r.s.correction, 0.003, 0.0003);
  EXPECT_NEAR(fills.back(), 207.0, 6.0);
  EXPECT_EQ(r.s.overflows, 0u);
  EXPECT_EQ(r.s.underruns, 0u);
  for (size_t i = fills.size() / 2; i < fills.size(); ++i) ASSERT_NEAR(fills[i], 207.0, 12.0);
}

TEST(RabControl, DeadBandHoldsAndSaturationIsSlewLimited) {
  Ring r(config(44100, 44100));
  std::vector<int16_t> in(2 * 16000, 0);
  std::vector<int16_t> out(2 * 1024);
  // 180.5 ms: inside the dead band, nothing moves.
  rab_push(&r.s, in.data(), 7960 + 15);
  rab_pull(&r.s, out.data(), 1);
  EXPECT_EQ(r.s.correction, 0.0);
  // Hold 360 ms buffered: the correction climbs at 0.0075 per second and
  // stops at +0.005.
  Ring h(config(44100, 44100));
  rab_push(&h.s, in.data(), 15876 + 15);
  const double dt_s = 1024.0 / 44100.0;
  int steps = 0;
  while (h.s.correction < 0.005 && steps < 1000) {
    const uint64_t before = h.s.write_count;
    rab_pull(&h.s, out.data(), 1024);
    // Refill exactly what was read so the fill stays at 360 ms.
    const int n = static_cast<int>(std::floor(h.s.read_pos) + 15876 + 15 - static_cast<double>(before));
    rab_push(&h.s, in.data(), n);
    ++steps;
  }
  EXPECT_DOUBLE_EQ(h.s.correction, 0.005);
  EXPECT_NEAR(steps * dt_s, 0.005 / 0.0075, 0.1);
}

// ---- The output path with the device's callback driven by the test

constexpr uint64_t kFrameCycles = 564480;  // one emulated frame at 60 Hz: 735 SPU frames
constexpr uint32_t kRegControl = 0x1F801DAA;
constexpr uint32_t kRegEndxLo = 0x1F801D9C;

// Opens the device in callback mode, paused, with its ring built for
// `device_rate`, as start-up does. Paused, SDL's thread never calls the
// callback: the test calls it at the rate it simulates.
bool open_device(SDL_AudioSpec* have, double device_rate) {
  SDL_AudioSpec want{};
  want.freq = 44100;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  want.callback = sdl_drc_callback;
  sdl_audio_device = SDL_OpenAudioDevice(nullptr, 0, &want, have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (sdl_audio_device == 0) {
    ADD_FAILURE() << SDL_GetError();
    return false;
  }
  RabConfig c = config(44100, device_rate);
  s_drc_ready = rab_init(s_drc, &c) == 0;
  return s_drc_ready;
}

void close_device() {
  if (sdl_audio_device != 0) SDL_CloseAudioDevice(sdl_audio_device);
  sdl_audio_device = 0;
  s_drc_ready = false;
  rab_free(s_drc);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// The SPU on with CD audio in at full CD volume and half main volume, the
// pump and the taps from the start.
void reset_output() {
  spu_init();
  audio_trace_init();
  sdl_audio_reset();
  psx_cycle_count = 0;
  spu_write(kRegControl, 0xC001);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801DB0, 0x7FFF);
  spu_write(0x1F801DB2, 0x7FFF);
}

void spu_cd_tone(double freq, int64_t first, int n) {
  const std::vector<int16_t> v = sine(freq, 44100.0, 10000.0, first, n);
  spu_cd_audio_push(v.data(), n);
}

// The level a 10,000 sine reaches through the main volume (0x3FFF) and the
// CD volume (0x7FFF).
const double kToneRms = 10000.0 / std::sqrt(2.0) * 0x3FFF / 0x4000 * 0x7FFF / 0x8000;

RabStats ring_stats() {
  RabStats st{};
  SDL_LockAudioDevice(sdl_audio_device);
  rab_get_stats(s_drc, &st);
  SDL_UnlockAudioDevice(sdl_audio_device);
  return st;
}

// The console's frames paced at 59.94 Hz against a device pulling 1024-frame
// blocks at its own rate, both on a simulated clock: the ring fills to its
// target, plays the tone without a gap and settles near the target; a mute
// fades to silence while the SPU keeps rendering.
TEST(AudioDevice, SimulatedDeviceRatePlaysTheRingWithoutUnderruns) {
  vtest::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  for (const double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_FALSE(audio_legacy_mode());
    reset_output();
    SDL_AudioSpec have{};
    ASSERT_TRUE(open_device(&have, rate));

    const double frame_period = 1.0 / 59.94;
    const double pull_period = 1024.0 / rate;
    std::vector<int16_t> played;
    std::vector<double> late_fills;
    int64_t tone_pos = 0;
    int frame = 0;
    int pulls = 0;
    uint64_t underruns_at_start = 0;
    bool started = false;
    // Six seconds playing, then half a second muted.
    const int kFrames = 360;
    const int kMutedFrames = 30;
    while (frame < kFrames + kMutedFrames) {
      if (frame * frame_period <= pulls * pull_period) {
        spu_cd_tone(1000.0, tone_pos, 735);
        tone_pos += 735;
        psx_cycle_count += kFrameCycles;
        sdl_audio_update(frame >= kFrames ? 1 : 0);
        ++frame;
        continue;
      }
      const size_t at = played.size();
      played.resize(at + 2 * 1024);
      sdl_drc_callback(nullptr, reinterpret_cast<uint8_t*>(played.data() + at), 1024 * 4);
      ++pulls;
      const RabStats st = ring_stats();
      if (frame >= kFrames) continue;
      const bool now_started = s_drc->started != 0;
      if (now_started && !started) underruns_at_start = st.underruns;
      started = now_started;
      if (frame >= kFrames / 2) late_fills.push_back(st.fill_ms);
    }
    const RabStats st = ring_stats();
    EXPECT_TRUE(started);
    EXPECT_EQ(st.overflows, 0u);
    EXPECT_EQ(st.underruns, underruns_at_start) << "underruns once filled";
    std::sort(late_fills.begin(), late_fills.end());
    EXPECT_NEAR(late_fills[late_fills.size() / 2], 180.0, 20.0);
    // Muted or not, the SPU rendered every emulated frame after the first
    // pump, which starts the pump's clock.
    EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), uint64_t{735} * (frame - 1));
    close_device();

    // Silence until 180 ms were buffered, the tone at its pitch and level,
    // and after the mute a fade to exact silence rather than a cut.
    const size_t frames = played.size() / 2;
    size_t first = 0;
    while (first < frames && played[2 * first] == 0) ++first;
    EXPECT_NEAR(static_cast<double>(first) / rate, 0.180, 0.030);
    std::vector<int16_t> mid(played.begin() + 2 * static_cast<std::ptrdiff_t>(first + 44100),
                             played.begin() + 2 * static_cast<std::ptrdiff_t>(first + 44100 + 8192));
    double f = 0.0;
    double rms = 0.0;
    analyse(mid, 0, rate, &f, &rms);
    EXPECT_NEAR(f, 1000.0, 2.0);
    EXPECT_NEAR(rms, kToneRms, 100.0);
    size_t last = frames;
    while (last > first && played[2 * (last - 1)] == 0 && played[2 * (last - 1) + 1] == 0) --last;
    ASSERT_GT(last, first + 220);
    EXPECT_GT(frames - last, static_cast<size_t>(rate * 0.1)) << "the device played silence while muted";
    int peak_end = 0;
    for (size_t i = last - 220; i < last; ++i) peak_end = std::max(peak_end, std::abs(static_cast<int>(played[2 * i])));
    EXPECT_LT(peak_end, 1500);
  }
}

// SDL's "disk" driver on its own thread, paced by the wall clock: only what
// a busy host cannot change is checked, the tone's pitch and level somewhere
// in the file, and silence at its end once the mute has been played.
TEST(AudioDevice, DiskDriverPlaysTheToneAndSilenceWhileMuted) {
  vtest::TempDir dir;
  const std::string out_path = (dir.path() / "out.raw").string();
  vtest::ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  vtest::ScopedEnv file("SDL_DISKAUDIOFILE", out_path.c_str());
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  reset_output();
  SDL_AudioSpec have{};
  ASSERT_TRUE(open_device(&have, 44100));
  ASSERT_EQ(have.freq, 44100);
  g_audio_host_rate = have.freq;
  SDL_PauseAudioDevice(sdl_audio_device, 0);

  const auto t0 = std::chrono::steady_clock::now();
  const double period = 1.0 / 60.0;
  int64_t tone_pos = 0;
  int f = 0;
  for (; f < 120; ++f) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(period * f));
    spu_cd_tone(1000.0, tone_pos, 735);
    tone_pos += 735;
    psx_cycle_count += kFrameCycles;
    sdl_audio_update(0);
  }
  // Muted until the device has read 400 ms past the last frame pushed before
  // the mute, or ten seconds have gone by.
  const auto muted_at = static_cast<double>(ring_stats().pushed);
  const auto read_pos = [] {
    SDL_LockAudioDevice(sdl_audio_device);
    const double pos = s_drc->read_pos;
    SDL_UnlockAudioDevice(sdl_audio_device);
    return pos;
  };
  const double wanted = muted_at + 44100 * 0.4;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_pos() < wanted && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(period * f));
    ++f;
    psx_cycle_count += kFrameCycles;
    sdl_audio_update(1);
  }
  ASSERT_GE(read_pos(), wanted) << "the disk driver played too little in ten seconds";
  close_device();

  const std::string raw = vtest::read_file(out_path);
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  const size_t frames = pcm.size() / 2;
  ASSERT_GT(frames, 44100u);
  // The best-matching 8,192-frame window (a late wake-up of either thread
  // may have left a gap elsewhere).
  double best_err = 1e9;
  double best_f = 0.0;
  double best_rms = 0.0;
  for (size_t at = 0; at + 8192 <= frames; at += 4096) {
    std::vector<int16_t> w(pcm.begin() + 2 * static_cast<std::ptrdiff_t>(at),
                           pcm.begin() + 2 * static_cast<std::ptrdiff_t>(at + 8192));
    double wf = 0.0;
    double wrms = 0.0;
    analyse(w, 0, 44100.0, &wf, &wrms);
    const double err = std::abs(wf - 1000.0) + std::abs(wrms - kToneRms) / 100.0;
    if (err < best_err) {
      best_err = err;
      best_f = wf;
      best_rms = wrms;
    }
  }
  EXPECT_NEAR(best_f, 1000.0, 2.0);
  EXPECT_NEAR(best_rms, kToneRms, 150.0);
  // The last 200 ms were played while muted: silence.
  size_t loud = 0;
  for (size_t i = frames - 44100 / 5; i < frames; ++i) loud += pcm[2 * i] != 0 || pcm[2 * i + 1] != 0;
  EXPECT_EQ(loud, 0u);
}

// A save-state load moves the cycle clock backwards, and a long jump asks for
// a whole buffer at once: the SPU renders it, but the ring takes no more than
// its room and drops nothing it holds.
TEST(AudioDevice, PumpAfterAClockJumpStaysWithinTheRing) {
  vtest::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  reset_output();
  SDL_AudioSpec have{};
  ASSERT_TRUE(open_device(&have, 44100));
  // Paused: nothing drains the ring while the pump fills it.
  sdl_audio_update(0);
  for (int f = 0; f < 15; ++f) {
    psx_cycle_count += kFrameCycles;
    sdl_audio_update(0);
  }
  SDL_LockAudioDevice(sdl_audio_device);
  const uint64_t before = s_drc->pushed;
  const int64_t room = rab_room(s_drc);
  SDL_UnlockAudioDevice(sdl_audio_device);
  ASSERT_EQ(before, 15u * 735);
  ASSERT_LT(room, 2048);
  const uint64_t rendered = audio_trace_tap_total(kAudioTapSpuOut);
  psx_cycle_count -= 10 * kFrameCycles;
  sdl_audio_update(0);
  for (int f = 0; f < 3; ++f) {
    psx_cycle_count += 1000 * kFrameCycles;
    sdl_audio_update(0);
  }
  // A jump renders one buffer and the next frame is normal again.
  EXPECT_GE(audio_trace_tap_total(kAudioTapSpuOut), rendered + 3 * 2048);
  const uint64_t after_jumps = audio_trace_tap_total(kAudioTapSpuOut);
  psx_cycle_count += kFrameCycles;
  sdl_audio_update(0);
  EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), after_jumps + 735);
  const RabStats st = ring_stats();
  EXPECT_EQ(st.overflows, 735u) << "only the normal frame pushed out old frames";
  EXPECT_EQ(st.pushed, before + static_cast<uint64_t>(room) + 735);
  close_device();
}

// ---- SPU time follows the emulated clock

enum class Host { kNoDevice, kDevice, kFastForward, kStalledDevice, kMuted };

struct HostCase {
  const char* name;
  Host host;
};

// However the host takes the sound (a device keeping pace, one ten times
// slower than the machine, a stalled one, none, muted output), the SPU renders every emulated frame, so the voice's end is seen
// after the same number of emulated frames. A frame of 564,800 cycles leaves
// a remainder in the pump's carry.
TEST(AudioPump, SpuTimeFollowsTheEmulatedClockWhateverTheHost) {
  constexpr uint64_t kCycles = 564800;
  constexpr int kFrames = 40;
  const HostCase cases[] = {
      {"device at the machine's pace", Host::kDevice}, {"no device", Host::kNoDevice},
      {"fast-forward, ten times", Host::kFastForward}, {"stalled device", Host::kStalledDevice},
      {"muted", Host::kMuted},
  };
  int endx_frame_at_pace = -1;
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    const bool device = c.host != Host::kNoDevice;
    if (device) {
      ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    }
    reset_output();
    spu_write(kRegControl, 0xC000);
    if (device) {
      SDL_AudioSpec have{};
      ASSERT_TRUE(open_device(&have, 44100));
    }
    sdl_audio_update(0);
    vtest::key_on_one_shot();
    int endx_frame = -1;
    std::vector<int16_t> pulled(2 * 1024);
    double owed = 0.0;  // frames the simulated device is due to pull
    for (int f = 1; f <= kFrames; ++f) {
      psx_cycle_count += kCycles;
      sdl_audio_update(c.host == Host::kMuted ? 1 : 0);
      if (endx_frame < 0 && (spu_read(kRegEndxLo) & 1) != 0) endx_frame = f;
      if (c.host == Host::kDevice || c.host == Host::kMuted || c.host == Host::kFastForward) {
        owed += static_cast<double>(kCycles) / 768.0 / (c.host == Host::kFastForward ? 10.0 : 1.0);
        for (; owed >= 1024.0; owed -= 1024.0) sdl_drc_callback(nullptr, reinterpret_cast<uint8_t*>(pulled.data()), 1024 * 4);
      }
    }
    EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), kCycles * kFrames / 768) << "frames rendered";
    ASSERT_GT(endx_frame, 0) << "the voice never reached its end";
    if (c.host == Host::kDevice) endx_frame_at_pace = endx_frame;
    EXPECT_EQ(endx_frame, endx_frame_at_pace);
    // 99 blocks of 28 frames, then the end block is decoded.
    EXPECT_EQ(endx_frame, static_cast<int>(99 * 28 * 768 / kCycles) + 1);
    if (c.host == Host::kFastForward || c.host == Host::kStalledDevice) {
      EXPECT_GT(ring_stats().overflows, 0u) << "the ring dropped its oldest frames for the newest";
    }
    if (device) close_device();
  }
}

}  // namespace
