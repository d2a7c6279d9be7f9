// The frame loop driven by the GPU's vertical-blank tick, with fakes for the
// units around it: the order of its steps, the idle pads of a headless run,
// the frame-rate line, turbo loads, movie skipping, fast-forward, widescreen
// engagement, hot keys and window close; and the pacer on an injected clock.
#include "app/frame_loop.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/frame_pacing.h"
#include "app/host_input.h"
#include "app/run_settings.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"

namespace {

// ---- Fakes

struct World {
  std::string log;
  int game_started = 0;
  int loading = 0;
  int boot_turbo = 0;
  int decodes = 0;
  int xa = 0;
  uint32_t movie_byte = 0;
  std::vector<std::pair<uint32_t, uint32_t>> half_writes;
  uint16_t pad0 = 0, pad1 = 0;
  int presents = 0;
  int aspect_num = 0, aspect_den = 0, ws_mode = -1;
};
World* w = nullptr;

void note(const char* s) {
  if (!w->log.empty()) w->log += ' ';
  w->log += s;
}

const FrameLoopServices kFakes = {
    [] { note("capture"); },
    [] { note("provider"); },
    [](int slot, uint16_t word) {
      char t[32];
      std::snprintf(t, sizeof t, "pad%d=%04X", slot, word);
      note(t);
      (slot == 0 ? w->pad0 : w->pad1) = word;
    },
    [] { note("sample"); },
    [] { note("begin"); },
    [] { return w->game_started; },
    [] { return w->loading; },
    [] { return w->boot_turbo; },
    [] { return w->decodes; },
    [] { return w->xa; },
    [](uint32_t) { return w->movie_byte; },
    [](uint32_t a, uint32_t v) { w->half_writes.emplace_back(a, v); },
    [](int skip) { note(skip ? "audio(skip)" : "audio"); },
    [] { note("pace"); },
    [](int mark) { note(mark == 1 ? "mark1" : "mark?"); },
    [] { note("refresh"); },
    [] { note("restamp"); },
    [](int32_t num, int32_t den) {
      note("aspect");
      w->aspect_num = num;
      w->aspect_den = den;
    },
    [](int, int, uint32_t, bool, int mode) {
      note("ws");
      w->ws_mode = mode;
    },
    [] {
      note("present");
      ++w->presents;
    },
};

// ---- A fake clock: 1000 ticks per second, moved by the test or by sleeps.

uint64_t s_now = 0;
std::vector<uint32_t> s_delays;
int s_spin_reads = 0;
const FramePacingClock kFakeClock = {
    [] {
      ++s_spin_reads;
      return s_now;
    },
    []() -> uint64_t { return 1000; },
    [](uint32_t ms) {
      s_delays.push_back(ms);
      s_now += ms;
    },
};
// A clock that advances one tick per read (the spin after the last sleep).
const FramePacingClock kTickingClock = {
    [] { return s_now++; },
    []() -> uint64_t { return 1000; },
    [](uint32_t ms) {
      s_delays.push_back(ms);
      s_now += ms;
    },
};

class FrameLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    run_settings_reset();
    gpu_reset_for_tests();
    frame_loop_reset();
    host_input_set_keyboard_state(keys_);
    world_ = World{};
    w = &world_;
    frame_loop_set_services(&kFakes);
    gpu_set_vblank_callback(sdl_vblank_present);
    s_now = 1;
    s_delays.clear();
    frame_pacing_set_clock(&kFakeClock);
    s_frame_count = 0;
  }
  void TearDown() override {
    frame_loop_set_services(nullptr);
    frame_pacing_set_clock(nullptr);
    host_input_set_keyboard_state(nullptr);
    gpu_reset_for_tests();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    w = nullptr;
  }
  // One emulated vertical blank, as the GPU raises it.
  void blank() { gpu_vblank_tick(); }
  std::string take_log() {
    std::string s = w->log;
    w->log.clear();
    return s;
  }

  uint8_t keys_[SDL_NUM_SCANCODES] = {};
  World world_;
};

TEST_F(FrameLoop, StepsRunInOrder) {
  g_headless = 1;
  blank();
  EXPECT_EQ(take_log(), "capture provider pad0=FFFF pad1=FFFF begin audio");
  EXPECT_EQ(s_frame_count, 1u);

  g_headless = 0;
  g_ws_engaged = false;
  w->game_started = 1;
  blank();
  EXPECT_EQ(take_log(), "capture provider sample begin audio pace mark1 refresh sample restamp aspect ws present");
  g_low_latency_input = 0;
  blank();
  EXPECT_EQ(take_log(), "capture provider sample begin audio pace mark1 present");
  EXPECT_EQ(s_frame_count, 3u);
}

TEST_F(FrameLoop, HeadlessPadsIdleNothingPacedOrPresented) {
  g_headless = 1;
  keys_[SDL_SCANCODE_TAB] = 1;  // ignored: no events, no fast-forward headless
  for (int i = 0; i < 40; ++i) blank();
  EXPECT_EQ(w->pad0, 0xFFFF);
  EXPECT_EQ(w->pad1, 0xFFFF);
  EXPECT_EQ(w->presents, 0);
  EXPECT_EQ(w->log.find("pace"), std::string::npos);
  EXPECT_EQ(w->log.find("sample"), std::string::npos);
}

TEST_F(FrameLoop, FpsLineEverySecondAlsoHeadless) {
  g_headless = 1;
  s_now = 1000;
  testing::internal::CaptureStderr();
  blank();  // starts the count
  for (int i = 0; i < 9; ++i) {
    s_now += 100;
    blank();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  s_now += 100;  // one second after the start, ten frames later
  blank();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FPS] game: 10.0 fps (0.17x) | frames: 11\n");
  testing::internal::CaptureStderr();
  s_now += 500;
  blank();
  s_now += 500;
  blank();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FPS] game: 2.0 fps (0.03x) | frames: 13\n");
}

TEST_F(FrameLoop, TurboLoadsAfterNineteenLoadingFramesShowOneInThirty) {
  g_turbo_loads_enabled = 1;
  w->game_started = 1;
  w->loading = 1;
  for (int i = 0; i < 19; ++i) blank();
  EXPECT_EQ(w->presents, 19);
  EXPECT_EQ(g_turbo_loads_frames, 0u);
  for (int i = 0; i < 60; ++i) blank();
  EXPECT_EQ(g_turbo_loads_frames, 60u);
  EXPECT_EQ(w->presents, 19 + 2);  // the 30th and 60th turbo frames

  // The load ends: the run restarts and frames are shown again at once.
  w->loading = 0;
  blank();
  EXPECT_EQ(w->presents, 22);
  // Before game start a load is no turbo load; boot turbo is, on its own.
  w->game_started = 0;
  w->loading = 1;
  for (int i = 0; i < 40; ++i) blank();
  EXPECT_EQ(w->presents, 62);
  w->boot_turbo = 1;
  for (int i = 0; i < 30; ++i) blank();
  EXPECT_EQ(g_turbo_loads_frames, 90u);
  EXPECT_EQ(w->presents, 63);
}

TEST_F(FrameLoop, TabFastForwardsOneInThirtyAndReleaseShowsAtOnce) {
  keys_[SDL_SCANCODE_TAB] = 1;
  for (int i = 0; i < 29; ++i) blank();
  EXPECT_EQ(w->presents, 0);
  blank();
  EXPECT_EQ(w->presents, 1);
  for (int i = 0; i < 5; ++i) blank();
  EXPECT_EQ(w->presents, 1);
  keys_[SDL_SCANCODE_TAB] = 0;
  blank();
  EXPECT_EQ(w->presents, 2);
  // Skipped frames still feed audio and sample the pads, but are not paced.
  const std::string log = take_log();
  size_t paces = 0;
  for (size_t p = log.find("pace"); p != std::string::npos; p = log.find("pace", p + 1)) ++paces;
  EXPECT_EQ(paces, 2u);
}

TEST_F(FrameLoop, MovieWithXaSkipsWhileDecodingAndThreeFramesAfter) {
  g_auto_skip_fmv = 1;
  w->xa = 1;
  blank();
  EXPECT_EQ(w->presents, 1);
  EXPECT_EQ(take_log().find("audio(skip)"), std::string::npos);
  // Skip action without a table: pad 1 reads Start held, on skip frames only.
  struct Case {
    bool new_decode;
    bool skip;
  };
  const Case cases[] = {{true, true}, {false, true}, {false, true}, {false, true}, {false, false}};
  for (const Case& c : cases) {
    if (c.new_decode) ++w->decodes;
    w->pad0 = 0;
    blank();
    const std::string log = take_log();
    EXPECT_EQ(log.find("audio(skip)") != std::string::npos, c.skip) << log;
    EXPECT_EQ(log.find("pad0=FFF7") != std::string::npos, c.skip) << log;
  }
  EXPECT_EQ(w->presents, 2);  // the normal frame after the hold
  EXPECT_TRUE(w->half_writes.empty());

  // A long movie shows one frame in 30.
  w->presents = 0;
  for (int i = 0; i < 60; ++i) {
    ++w->decodes;
    blank();
  }
  EXPECT_EQ(w->presents, 2);
}

TEST_F(FrameLoop, MovieSkipWritesTheFrameTotalAndHonoursNoXaHold) {
  g_auto_skip_fmv = 1;
  g_fmv_skip_total_table = static_cast<int>(0x80100000u);
  g_fmv_skip_movie_id = 0x80100400;
  g_fmv_skip_end_total = 3;
  w->movie_byte = 5;
  ++w->decodes;
  blank();
  EXPECT_TRUE(w->half_writes.empty());  // no XA, no no-XA switch: not a movie
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_no_xa_hold = 2;
  ++w->decodes;
  blank();  // hold 2: skip
  blank();  // hold 1: skip
  blank();  // hold 0: normal
  ASSERT_EQ(w->half_writes.size(), 2u);
  EXPECT_EQ(w->half_writes[0].first, 0x80100000u + 10);
  EXPECT_EQ(w->half_writes[0].second, 3u);
  EXPECT_EQ(w->pad0, 0);  // the table path leaves the pads alone
}

TEST_F(FrameLoop, WidescreenEngagesOnceAtGameStart) {
  g_video_aspect_num = 16;
  g_video_aspect_den = 9;
  g_ws_engaged = false;
  blank();
  EXPECT_EQ(w->ws_mode, -1);
  w->game_started = 1;
  blank();
  EXPECT_TRUE(g_ws_engaged);
  EXPECT_EQ(w->ws_mode, 2);
  EXPECT_EQ(w->aspect_num, 4);
  EXPECT_EQ(w->aspect_den, 3);
  w->ws_mode = -1;
  blank();
  EXPECT_EQ(w->ws_mode, -1);
  // Switching to stretch re-applies at once with the display aspect.
  psx_ws_set_native_wide(0);
  EXPECT_EQ(w->ws_mode, 1);
  EXPECT_EQ(w->aspect_num, 16);
  EXPECT_EQ(w->aspect_den, 9);
  EXPECT_EQ(psx_ws_get_native_wide(), 0);
}

TEST_F(FrameLoop, SaveStateKeysQueueRequests) {
  SDL_Event ev{};
  ev.type = SDL_KEYDOWN;
  ev.key.keysym.sym = SDLK_F3;
  ev.key.keysym.mod = KMOD_LSHIFT;
  SDL_PushEvent(&ev);
  ev.key.keysym.sym = SDLK_F12;
  ev.key.keysym.mod = KMOD_NONE;
  SDL_PushEvent(&ev);
  testing::internal::CaptureStderr();
  blank();
  // Save states are not configured in this run: both requests say so.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "savestate: not configured\nsavestate: not configured\n");
}

TEST_F(FrameLoop, WindowCloseShutsDownAndExitsWithZero) {
  EXPECT_EXIT(
      {
        SDL_Event ev{};
        ev.type = SDL_QUIT;
        SDL_PushEvent(&ev);
        keys_[SDL_SCANCODE_TAB] = 1;  // a skipped frame closes the same way
        blank();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FrameLoop, StackProfileKeepsEvery128thFrame) {
  g_headless = 1;
  for (int i = 0; i < 300; ++i) blank();
  char buf[512];
  const int n = stack_profile_json(buf, sizeof buf);
  const std::string json(buf);
  EXPECT_EQ(n, static_cast<int>(json.size()));
  EXPECT_NE(json.find("\"now\":{\"f\":300,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"stride\":128,\"count\":2,\"samples\":[{\"f\":128,\"kb\":"), std::string::npos) << json;
  EXPECT_NE(json.find("},{\"f\":256,\"kb\":"), std::string::npos) << json;
  EXPECT_EQ(json.substr(json.size() - 2), "]}");
}

// ---- The pacer

TEST(FramePacing, SleepRule) {
  struct Case {
    uint64_t now, deadline, freq, cap;
    uint32_t ms;
  };
  const Case cases[] = {
      {100, 100, 1000, 100, 0},  // on time
      {200, 100, 1000, 100, 0},  // late
      {0, 100, 0, 100, 0},       // no frequency
      {0, 16, 1000, 100, 15},    // a millisecond early
      {0, 1, 1000, 100, 0},      // below two: spin
      {0, 2, 1000, 100, 1},
      {0, 500, 1000, 16, 15},    // capped at the period
  };
  for (const Case& c : cases) EXPECT_EQ(frame_pacing_sleep_ms(c.now, c.deadline, c.freq, c.cap), c.ms) << c.now;
}

TEST(FramePacing, WaitsLateKeepsCadenceFarBehindResyncs) {
  s_delays.clear();
  frame_pacing_set_clock(&kFakeClock);
  FramePacer p{0};
  s_now = 1000;
  frame_pacer_wait(&p, 16.0);  // start: no wait
  EXPECT_EQ(p.next_deadline, 1016u);
  EXPECT_TRUE(s_delays.empty());

  s_now = 1000 + 16 * 5;  // five periods late: no wait, cadence kept
  frame_pacer_wait(&p, 16.0);
  EXPECT_EQ(p.next_deadline, 1032u);
  EXPECT_TRUE(s_delays.empty());

  s_now = 1032 + 16 * 11;  // eleven periods late still keeps it
  frame_pacer_wait(&p, 16.0);
  EXPECT_EQ(p.next_deadline, 1048u);

  s_now = 1048 + 16 * 12;  // twelve or more: restart from now, no burst
  frame_pacer_wait(&p, 16.0);
  EXPECT_EQ(p.next_deadline, s_now + 16);
  const uint64_t d = p.next_deadline;

  s_now = d - 10;  // early: sleep to a millisecond before, then spin
  frame_pacing_set_clock(&kTickingClock);
  frame_pacer_wait(&p, 16.0);
  frame_pacing_set_clock(nullptr);
  ASSERT_FALSE(s_delays.empty());
  EXPECT_GE(s_now, d);
  EXPECT_LE(s_now, d + 2);
  EXPECT_EQ(p.next_deadline, d + 16);
}

}  // namespace
