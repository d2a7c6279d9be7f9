// The demo's sound on the real machine: the demo booted headless from its
// raw disc image, the mix rendered each vertical blank as the frame loop
// would (and so recorded on the "spu_out" tap). The sound phase's tone has
// its pitch and the looped sample is still going round its loop; the
// scene's XA stream reached the CD-audio ring as its source tone and the
// mix with its pitch, and only the channel the filter chose was heard.
//
// With VANTREL_SOUND_HOST set the frame loop's own audio step renders
// instead: "headless" with no audio device, "device" into a device that
// SDL's thread drains, "muted" into the same device with every frame muted.
// The words the demo read of the SPU are the same in every case.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "app/audio_ring.h"
#include "app/frame_loop.h"
#include "app/platform_paths.h"
#include "app/run_settings.h"
#include "core/cpu_state.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "devices/audio_trace.h"
#include "devices/cdrom.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "guest/demo/demo_result.h"
#include "tests/support/demo_machine.h"
#include "tests/support/guest_files.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFramesPerBlank = kRate / 60;

CPUState s_cpu;
// Left channel of the blanks during which the tone voice alone sounded (its
// first blank, the attack, left out).
std::vector<double> s_tone;
int s_tone_blanks = 0;
uint64_t s_rendered = 0;

// The blanks whose every frame mixed CD audio (the ring, filled a sector at a
// time, did not run dry in them): left and right of each run of them.
struct XaRun {
  std::vector<double> left, right;
};
std::vector<XaRun> s_xa;
bool s_xa_in_run = false;
// The drive empties the ring and its counters when it stops: the most
// frames the ring ever dropped is kept here.
uint64_t s_cd_overflow = 0;

void note_xa(const int16_t* out, uint64_t underflow_before) {
  SpuDebugInfo info;
  spu_debug_info(&info);
  s_cd_overflow = std::max(s_cd_overflow, info.cd_overflow_frames);
  if (info.cd_push_frames == 0 || info.cd_frame_count == 0 || info.cd_underflow_frames != underflow_before) {
    s_xa_in_run = false;
    return;
  }
  if (!s_xa_in_run) s_xa.emplace_back();
  s_xa_in_run = true;
  for (int i = 0; i < kFramesPerBlank; ++i) {
    s_xa.back().left.push_back(out[2 * i]);
    s_xa.back().right.push_back(out[2 * i + 1]);
  }
}

void render_blank() {
  int16_t out[kFramesPerBlank * 2];
  SpuVoiceState tone;
  spu_get_voice_state(DEMO_TONE_VOICE, &tone);
  SpuGlobalState global;
  spu_get_global_state(&global);
  SpuDebugInfo before;
  spu_debug_info(&before);
  const bool tone_alone = tone.active != 0 && tone.env_phase != 3 && global.active_mask == 1u << DEMO_TONE_VOICE;
  spu_render(out, kFramesPerBlank);
  s_rendered += kFramesPerBlank;
  note_xa(out, before.cd_underflow_frames);
  if (!tone_alone) return;
  if (s_tone_blanks++ == 0) return;
  for (int i = 0; i < kFramesPerBlank; ++i) s_tone.push_back(out[2 * i]);
}

uint32_t result(int index) {
  uint32_t w;
  std::memcpy(&w, memory_get_ram_ptr() + (DEMO_RESULT_ADDR & 0x1FFFFF) + 4 * index, 4);
  return w;
}

// Magnitude of the signal's discrete-time Fourier transform at `hz`.
double magnitude_at(const std::vector<double>& x, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / kRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (const double v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

// Sum over the runs of each run's power at `hz` (the runs are not joined:
// the tone's phase jumps across the blanks left out).
double power_at(const std::vector<XaRun>& runs, bool right, double hz) {
  double p = 0;
  for (const XaRun& r : runs) {
    const double m = magnitude_at(right ? r.right : r.left, hz);
    p += m * m;
  }
  return p;
}

// The frequency between 50 and 5000 Hz where `power` peaks, to 0.5 Hz.
template <typename F>
double dominant_hz(F power) {
  double best_hz = 0, best = -1;
  for (double hz = 50; hz < 5000; hz += 0.5) {
    const double m = power(hz);
    if (m > best) {
      best = m;
      best_hz = hz;
    }
  }
  return best_hz;
}

// What entered the CD-audio ring, as the cd_in tap holds it: its WAV dump
// (into a temporary diagnostics folder) without the 44-byte header.
std::vector<int16_t> cd_in_frames() {
  vtest::TempDir dir;
  PSXRuntime::reset_platform_paths_for_tests();
  PSXRuntime::initialize_platform_paths(dir.path(), nullptr);
  const int64_t n = audio_trace_dump_wav(kAudioTapCdIn, "cd_in.wav", -1, 0);
  PSXRuntime::reset_platform_paths_for_tests();
  if (n <= 0) return {};
  const std::vector<uint8_t> wav = vtest::read_bytes((dir.path() / "cd_in.wav").c_str());
  if (wav.size() != 44 + static_cast<size_t>(n) * 4) return {};
  std::vector<int16_t> frames(static_cast<size_t>(n) * 2);
  std::memcpy(frames.data(), wav.data() + 44, frames.size() * 2);
  return frames;
}

// What the demo reads of the SPU: the tone's envelope two blanks after its
// key-on (one step of the fastest decay from the top), and ENDX once the
// noise burst has ended (the tone's and the burst's one-shot samples).
constexpr uint32_t kSoundEnv = 0x3FFF;
constexpr uint32_t kSoundEndx = (1u << DEMO_TONE_VOICE) | (1u << DEMO_NOISE_VOICE);

std::string sound_host() {
  const char* v = std::getenv("VANTREL_SOUND_HOST");
  return v != nullptr ? v : "";
}

// The CPU clock at the frame loop's first and last audio steps.
uint64_t s_first_pump = 0, s_last_pump = 0;
bool s_pumped = false;
bool s_muted = false;

void loop_audio(int skip) {
  if (!s_pumped) s_first_pump = psx_cycle_count;
  s_pumped = true;
  s_last_pump = psx_cycle_count;
  sdl_audio_update(s_muted ? 1 : skip);
}

// The device as start-up opens it, its callback run by SDL's thread.
bool open_audio_device() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_AudioSpec want{};
  want.freq = kRate;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  want.callback = sdl_drc_callback;
  SDL_AudioSpec have{};
  sdl_audio_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (sdl_audio_device == 0) return false;
  RabConfig c{};
  rab_config_defaults(&c);
  c.source_rate = kRate;
  c.device_rate = have.freq;
  s_drc_ready = rab_init(s_drc, &c) == 0;
  SDL_PauseAudioDevice(sdl_audio_device, 0);
  return s_drc_ready;
}

class DemoSound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    spu_init();
    audio_trace_init();
    const std::string host = sound_host();
    if (host.empty()) {
      gpu_set_vblank_callback(render_blank);
      s_ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_CUE);
      return;
    }
    run_settings_reset();
    sdl_audio_reset();
    g_headless = 1;
    s_muted = host == "muted";
    if (host != "headless" && !open_audio_device()) {
      ADD_FAILURE() << "no audio device: " << SDL_GetError();
      return;
    }
    static FrameLoopServices services = frame_loop_real_services();
    services.audio_update = loop_audio;
    frame_loop_set_services(&services);
    gpu_set_vblank_callback(sdl_vblank_present);
    s_ran = vtest::run_demo_machine(&s_cpu, VANTREL_BIOS_IMAGE, VANTREL_DEMO_EXE, false, VANTREL_DEMO_CUE);
    gpu_set_vblank_callback(nullptr);
    frame_loop_set_services(nullptr);
    if (sdl_audio_device != 0) {
      SDL_CloseAudioDevice(sdl_audio_device);
      sdl_audio_device = 0;
      s_drc_ready = false;
      rab_free(s_drc);
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(s_ran);
    ASSERT_EQ(result(DEMO_R_DONE), DEMO_DONE);
  }
  static bool s_ran;
};
bool DemoSound::s_ran = false;

// Whoever renders, the SPU keeps the emulated clock's time, so the demo reads
// the same envelope and ENDX.
TEST_F(DemoSound, SoundWordsFollowTheEmulatedClock) {
  EXPECT_EQ(result(DEMO_R_SOUND_UPLOAD), 1u) << "sound RAM read back by DMA differs from the upload";
  EXPECT_EQ(result(DEMO_R_SOUND_ENV), kSoundEnv) << "the tone's envelope at its sustain";
  EXPECT_EQ(result(DEMO_R_SOUND_ENDX), kSoundEndx) << "ENDX once the noise burst has ended";
  if (sound_host().empty()) {
    EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), s_rendered) << "the tap missed rendered frames";
  } else {
    ASSERT_TRUE(s_pumped);
    EXPECT_EQ(audio_trace_tap_total(kAudioTapSpuOut), (s_last_pump - s_first_pump) / 768)
        << "the frame loop rendered fewer frames than the emulated time";
  }
}

TEST_F(DemoSound, ToneHasItsPitchAndTheLoopKeepsGoing) {

  // The tone: a sine of DEMO_TONE_PERIOD source samples stepped at
  // DEMO_TONE_PITCH / 0x1000 source samples per output frame.
  ASSERT_GE(s_tone_blanks, DEMO_TONE_VBLANKS - 4);
  ASSERT_GE(s_tone.size(), size_t{8192});
  const double expected = static_cast<double>(kRate) / DEMO_TONE_PERIOD * DEMO_TONE_PITCH / 0x1000;
  const double best_hz = dominant_hz([](double hz) { return magnitude_at(s_tone, hz); });
  EXPECT_NEAR(best_hz, expected, expected * 0.01) << "dominant frequency of the tone voice";

  // The looped sample: still sounding at the end of the scene, its end block
  // reached (ENDX) and passed round many times, playing inside its loop.
  SpuVoiceState loop;
  spu_get_voice_state(DEMO_LOOP_VOICE, &loop);
  EXPECT_NE(loop.active, 0);
  SpuGlobalState global;
  spu_get_global_state(&global);
  EXPECT_NE(global.endx & (1u << DEMO_LOOP_VOICE), 0u);
  const int32_t loop_start = DEMO_SPU_LOOP_ADDR + DEMO_LOOP_BLOCK * 16;
  EXPECT_EQ(loop.repeat_addr, loop_start) << "the loop-start flag did not set the repeat address";
  EXPECT_GE(loop.current_addr, loop_start);
  EXPECT_LT(loop.current_addr, loop_start + 8 * 16);
  std::vector<SpuEvent> events(4096);
  events.resize(static_cast<size_t>(spu_event_get(events.data(), static_cast<int>(events.size()))));
  int loop_ends = 0;
  for (const SpuEvent& e : events) loop_ends += e.kind == kSpuEventEndLoop && e.voice == DEMO_LOOP_VOICE;
  EXPECT_GT(loop_ends, 100) << "the looped sample did not repeat across the scene's frames";
}

// The scene's XA stream: the drive read SOUND.XA at double speed, played
// the filter's channel (one sector in DEMO_XA_CHANNELS) into the CD-audio
// ring and passed over the others; none came as data. The mix carries the
// tone at its pitch, its right side at half the left's level, and nothing of
// the other channel's sound.
TEST_F(DemoSound, XaStreamPlaysTheFilteredChannelIntoTheMix) {
  ASSERT_NE(result(DEMO_R_XA_LBA), 0u) << "SOUND.XA not found or its stream not started";
  EXPECT_EQ(result(DEMO_R_XA_DATA), 0u) << "XA audio sectors came as data";
  const uint32_t sub = result(DEMO_R_XA_SUBHEADER);
  EXPECT_EQ(sub & 0xFF, uint32_t{DEMO_XA_FILE}) << std::hex << sub;
  EXPECT_LT(sub >> 8 & 0xFF, uint32_t{DEMO_XA_CHANNELS}) << std::hex << sub;
  EXPECT_EQ(sub >> 16 & 0x64, 0x64u) << "form 2, real time, audio: " << std::hex << sub;
  EXPECT_EQ(sub >> 24, 0x01u) << "stereo, 37,800 Hz, 4-bit: " << std::hex << sub;
  // Some 1.5 seconds of scene at 150 sectors a second, within the file.
  const uint32_t sectors = result(DEMO_R_XA_SECTORS);
  EXPECT_GT(sectors, 150u);
  EXPECT_LT(sectors, uint32_t{DEMO_XA_SECONDS} * 150u);
  EXPECT_EQ(cdrom_xa_stream_active(), 0) << "the stream was stopped";

  // Every played sector gave the ring 2352 frames at 44,100 Hz (the cd_in
  // tap saw them); the filter's channel is one sector in eight of those
  // read, give or take the one in flight.
  const uint64_t pushed = audio_trace_tap_total(kAudioTapCdIn);
  const uint64_t played = pushed / 2352;
  EXPECT_EQ(pushed % 2352, 0u);
  EXPECT_GE(played + 1, sectors / DEMO_XA_CHANNELS);
  EXPECT_LE(played, sectors / DEMO_XA_CHANNELS + 1);
  EXPECT_EQ(s_cd_overflow, 0u);

  // Those frames are the tone as vantrel_sound_gen made it, stretched from
  // 37,800 to 44,100 Hz the drive's way (each sector's 2016 frames to 2352,
  // holding its last one), within the 4-bit codec's error: some 54 dB here,
  // above 40 dB required.
  const std::vector<int16_t> cd = cd_in_frames();
  ASSERT_EQ(cd.size(), 2 * pushed);
  const auto source = [](int64_t i, double amplitude) {
    return amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(i % DEMO_XA_TONE_PERIOD) /
                                DEMO_XA_TONE_PERIOD);
  };
  double signal = 0, noise = 0;
  for (size_t k = 0; k < pushed; ++k) {
    const int64_t sector = static_cast<int64_t>(k / 2352), m = static_cast<int64_t>(k % 2352);
    const int64_t j = m * DEMO_XA_RATE / kRate, phase = m * DEMO_XA_RATE % kRate;
    const int64_t at = 2016 * sector + j, next = j + 1 < 2016 ? at + 1 : at;
    for (int c = 0; c < 2; ++c) {
      const double amplitude = c == 0 ? 12000.0 : 6000.0;
      const double a = source(at, amplitude), b = source(next, amplitude);
      const double want = a + (b - a) * static_cast<double>(phase) / kRate;
      const double d = cd[2 * k + static_cast<size_t>(c)] - want;
      signal += want * want;
      noise += d * d;
    }
  }
  EXPECT_GT(10.0 * std::log10(signal / noise), 40.0) << "the CD-audio input against the source tone";

  size_t frames = 0;
  for (const XaRun& r : s_xa) frames += r.left.size();
  ASSERT_GE(frames, size_t{kRate}) << "less than a second of mix with CD audio in it";
  const double tone_hz = static_cast<double>(DEMO_XA_RATE) / DEMO_XA_TONE_PERIOD;
  const double other_hz = static_cast<double>(DEMO_XA_RATE) / DEMO_XA_OTHER_PERIOD;
  const double best_hz = dominant_hz([](double hz) { return power_at(s_xa, false, hz); });
  EXPECT_NEAR(best_hz, tone_hz, tone_hz * 0.01) << "dominant frequency of the XA stream";
  const double left = std::sqrt(power_at(s_xa, false, tone_hz));
  const double right = std::sqrt(power_at(s_xa, true, tone_hz));
  EXPECT_NEAR(right / left, 0.5, 0.05) << "the right side at half the left's level";
  const double other = std::sqrt(power_at(s_xa, false, other_hz));
  EXPECT_LT(other, left * 0.1) << "the other channel (" << other_hz << " Hz) was heard";
}

}  // namespace
