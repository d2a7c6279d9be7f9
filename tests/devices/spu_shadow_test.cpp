// The SPU's shadow mix and its verifier: the switch, the float mix against
// the integer mix, calibration, strikes and reversion on made-up envelopes,
// and the whole path through spu_render.
#include "devices/spu_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/audio_shadow.h"
#include "devices/audio_trace.h"
#include "devices/spu.h"
#include "devices/spu_internal.h"

namespace {

constexpr int kWindow = kShadowHistory * kShadowHistoryStride;  // frames per evaluation

// ---- The switch

struct SwitchCase {
  int cfg;
  const char* env;  // null: unset
  int expected;
};

TEST(SpuShadowSwitch, EnvironmentOverridesTheConfiguration) {
  const SwitchCase cases[] = {
      {0, "yes", 1}, {0, "On", 1}, {0, "t", 1}, {0, "1", 1}, {1, "2", 0},
      {1, "", 0},    {1, "no", 0}, {1, nullptr, 1}, {0, nullptr, 0},
  };
  for (const SwitchCase& c : cases) {
    if (c.env != nullptr) {
      setenv("PSX_AUDIO_SHADOW", c.env, 1);
    } else {
      unsetenv("PSX_AUDIO_SHADOW");
    }
    spu_shadow_set_enabled(c.cfg);
    EXPECT_EQ(spu_shadow_enabled(), c.expected) << "cfg " << c.cfg << " env " << (c.env ? c.env : "(unset)");
    // Decided once: a later change of the environment is not seen.
    setenv("PSX_AUDIO_SHADOW", c.expected ? "0" : "1", 1);
    EXPECT_EQ(spu_shadow_enabled(), c.expected);
  }
  unsetenv("PSX_AUDIO_SHADOW");
  spu_shadow_set_enabled(0);
}

// ---- The verifier on made-up envelopes

enum class Shape { kFlat, kSwell, kAntiSwell, kSilent };

// The envelope a window's frames follow: flat, one slow swell across the
// window, or the swell upside down.
float amplitude(Shape shape, int frame) {
  const float phase = 6.2831853f * static_cast<float>(frame) / kWindow;
  switch (shape) {
    case Shape::kFlat: return 0.3f;
    case Shape::kSwell: return 0.3f + 0.2f * std::sin(phase);
    case Shape::kAntiSwell: return 0.3f - 0.2f * std::sin(phase);
    case Shape::kSilent: return 0.001f;
  }
  return 0.0f;
}

struct Window {
  Shape canon;
  Shape shadow;
  float ratio;  // shadow level / canonical level
};

// Feeds one evaluation window (alternating signs, so the followers see the
// amplitude) and returns the verdict of its last frame.
int run_window(ShadowVerifier* v, const Window& w) {
  int result = kShadowUndecided;
  for (int f = 0; f < kWindow; ++f) {
    const float sign = (f & 1) ? -1.0f : 1.0f;
    const float c = sign * amplitude(w.canon, f);
    const float s = sign * amplitude(w.shadow, f) * w.ratio;
    result = shadow_verifier_judge(v, c, c, s, s);
    if (f + 1 < kWindow) {
      EXPECT_EQ(result, kShadowUndecided) << "verdict before the window closed";
    }
  }
  return result;
}

struct VerifierCase {
  const char* name;
  std::vector<Window> windows;
  std::vector<int> verdicts;
  float gain;
  int calibrated;
  int in_use;
  int suspect;
};

TEST(ShadowVerifier, CalibrationPassesAndFailuresOnMadeUpEnvelopes) {
  const Window same{Shape::kSwell, Shape::kSwell, 1.0f};
  const Window swell_13{Shape::kSwell, Shape::kSwell, 1.3f};
  const Window swell_20{Shape::kSwell, Shape::kSwell, 2.0f};
  const VerifierCase cases[] = {
      // From cold the followers' ramp is the only movement and it lies before
      // the compared entries: unmeasurable. Once settled the level decides.
      {"flat tone passes on the level alone once the followers settled",
       {{Shape::kFlat, Shape::kFlat, 1.1f}, {Shape::kFlat, Shape::kFlat, 1.1f}},
       {kShadowFail, kShadowPass},
       1.0f, 0, 1, 0},
      {"matching swell passes", {same}, {kShadowPass}, 1.0f, 0, 1, 0},
      {"silence decides nothing", {{Shape::kSilent, Shape::kSilent, 3.0f}}, {kShadowUndecided}, 1.0f, 0, 0, 0},
      {"twice as loud calibrates to half after three",
       {swell_20, swell_20, swell_20},
       {kShadowUndecided, kShadowUndecided, kShadowUndecided},
       0.5f, 1, 0, 0},
      {"calibrated, a ratio inside the band passes",
       {swell_20, swell_20, swell_20, swell_13},
       {kShadowUndecided, kShadowUndecided, kShadowUndecided, kShadowPass},
       0.5f, 1, 1, 0},
      // Samples land in slot count mod 3; no three held ones agree, so after
      // six the band 0.55..1.6 decides.
      {"inconsistent ratios give up calibrating after six",
       {swell_13, swell_20, swell_13, swell_20, swell_13, swell_20, swell_13, swell_20},
       {kShadowUndecided, kShadowUndecided, kShadowUndecided, kShadowUndecided, kShadowUndecided, kShadowUndecided,
        kShadowPass, kShadowFail},
       1.0f, 0, 1, 0},
      {"ten times as loud fails", {{Shape::kSwell, Shape::kSwell, 10.0f}}, {kShadowFail}, 1.0f, 0, 0, 0},
      {"silent shadow fails on the level", {{Shape::kSwell, Shape::kSilent, 0.0f}}, {kShadowFail}, 1.0f, 0, 0, 0},
      {"opposite envelope is a suspect failure", {{Shape::kSwell, Shape::kAntiSwell, 1.0f}}, {kShadowFail}, 1.0f, 0, 0,
       1},
  };
  for (const VerifierCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_unique<ShadowVerifier>();
    shadow_verifier_init(v.get());
    std::vector<int> verdicts;
    for (const Window& w : c.windows) verdicts.push_back(run_window(v.get(), w));
    EXPECT_EQ(verdicts, c.verdicts);
    EXPECT_NEAR(v->gain, c.gain, 0.01f);
    EXPECT_EQ(v->calibrated, c.calibrated);
    EXPECT_EQ(v->in_use, c.in_use);
    EXPECT_EQ(v->suspect, c.suspect);
    EXPECT_EQ(v->reversions, 0u);
  }
}

TEST(ShadowVerifier, StrikesRevertAndDoubleThePassesNeeded) {
  const Window good{Shape::kSwell, Shape::kSwell, 1.0f};
  const Window bad{Shape::kSwell, Shape::kAntiSwell, 1.0f};
  auto v = std::make_unique<ShadowVerifier>();
  shadow_verifier_init(v.get());
  EXPECT_EQ(run_window(v.get(), good), kShadowPass);
  ASSERT_EQ(v->in_use, 1);
  EXPECT_GT(v->last_correlation, 0.99f);

  // A pass while in use forgives one strike.
  EXPECT_EQ(run_window(v.get(), bad), kShadowFail);
  EXPECT_EQ(v->strikes, 1u);
  EXPECT_EQ(run_window(v.get(), good), kShadowPass);
  EXPECT_EQ(v->strikes, 0u);

  EXPECT_EQ(run_window(v.get(), bad), kShadowFail);
  EXPECT_EQ(run_window(v.get(), bad), kShadowFail);
  EXPECT_EQ(v->in_use, 1) << "two strikes are tolerated";
  EXPECT_EQ(run_window(v.get(), bad), kShadowFail);
  EXPECT_EQ(v->in_use, 0);
  EXPECT_EQ(v->reversions, 1u);
  EXPECT_EQ(v->required_passes, 2u);
  EXPECT_EQ(v->strikes, 0u);
  EXPECT_EQ(v->suspect, 1);
  EXPECT_THAT(std::string(v->message), testing::StartsWith("shadow/canon correlation "));
  EXPECT_THAT(std::string(v->message), testing::HasSubstr(", level ratio 1.00 (driver variant or unsupported feature)"));

  // Re-engaging takes two passes in a row; a failure between starts over.
  EXPECT_EQ(run_window(v.get(), good), kShadowPass);
  EXPECT_EQ(run_window(v.get(), bad), kShadowFail);
  EXPECT_EQ(v->passes, 0u);
  EXPECT_EQ(run_window(v.get(), good), kShadowPass);
  EXPECT_EQ(v->in_use, 0);
  EXPECT_EQ(run_window(v.get(), good), kShadowPass);
  EXPECT_EQ(v->in_use, 1);
}

TEST(ShadowVerifier, RequiredPassesStopDoublingAtSixteen) {
  auto v = std::make_unique<ShadowVerifier>();
  shadow_verifier_init(v.get());
  const Window good{Shape::kSwell, Shape::kSwell, 1.0f};
  const Window bad{Shape::kSwell, Shape::kAntiSwell, 1.0f};
  for (uint32_t expected : {2u, 4u, 8u, 16u, 16u}) {
    while (v->in_use == 0) ASSERT_EQ(run_window(v.get(), good), kShadowPass);
    for (int i = 0; i < 3; ++i) run_window(v.get(), bad);
    EXPECT_EQ(v->required_passes, expected);
  }
  EXPECT_EQ(v->reversions, 5u);
}

// ---- Through spu_render

constexpr uint32_t kVoice0 = 0x1F801C00;

uint32_t voice_reg(int v, int offset) { return kVoice0 + static_cast<uint32_t>(v) * 16 + static_cast<uint32_t>(offset); }

// One ADPCM block that loops on itself (loop start, end and repeat flags).
void upload_loop_block(uint32_t address, uint8_t shift_filter, const std::vector<int>& nibbles) {
  uint8_t b[16] = {shift_filter, 0x07};
  for (size_t i = 0; i < 28; ++i) b[2 + i / 2] |= static_cast<uint8_t>((nibbles[i % nibbles.size()] & 15) << ((i & 1) ? 4 : 0));
  spu_write(kRegTransferAddr, address / 8);
  for (int i = 0; i < 16; i += 2) spu_write(kRegData, b[i] | b[i + 1] << 8);
}

class SpuShadowRender : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("PSX_AUDIO_SHADOW"); }
  void TearDown() override {
    spu_shadow_set_enabled(0);
    spu_init();
  }

  // Three looping voices at pitch 0x1000 (the fractional position stays 0,
  // where the cubic equals the nearest sample), different volumes (one
  // negative) and filters, and an envelope that attacks, decays and holds.
  void start(int shadow) {
    spu_shadow_set_enabled(shadow);
    spu_init();
    audio_trace_init();
    spu_write(kRegControl, kControlEnable);
    spu_write(kRegMainVolL, 0x3FFF);
    spu_write(kRegMainVolR, 0x3000);
    upload_loop_block(0x1000, 0x02, {0, 2, 4, 6, 7, 5, 3, 1, -1, -3, -5, -7, -8, -6, -4, -2});
    upload_loop_block(0x1010, 0x01, {7, -8, 3, -3, 5, 0, -1, 6, -6, 2});
    upload_loop_block(0x1020, 0x14, {1, 1, 0, -1, -1, 0, 2, -2});
    const uint16_t vols[3][2] = {{0x3FFF, 0x2000}, {0x1000, 0x3000}, {0x7000, 0x0800}};
    for (int v = 0; v < 3; ++v) {
      spu_write(voice_reg(v, kVoiceVolL), vols[v][0]);
      spu_write(voice_reg(v, kVoiceVolR), vols[v][1]);
      spu_write(voice_reg(v, kVoicePitch), 0x1000);
      spu_write(voice_reg(v, kVoiceStart), (0x1000 + 16 * v) / 8);
      spu_write(voice_reg(v, kVoiceAdsrLo), 0x000F);
      spu_write(voice_reg(v, kVoiceAdsrHi), 0x1FC0);
    }
    spu_write(kRegKonLo, 0x7);
  }

  std::vector<int16_t> render(int n) {
    std::vector<int16_t> out(static_cast<size_t>(n) * 2);
    spu_render(out.data(), n);
    return out;
  }

  // One evaluation window in render calls of 1024 frames.
  void render_window() {
    for (int i = 0; i < kWindow / 1024; ++i) render(1024);
  }

  SpuShadowInfo info() {
    SpuShadowInfo i;
    spu_shadow_get_info(&i);
    return i;
  }
};

TEST_F(SpuShadowRender, ShadowMixStaysWithinTruncationOfTheIntegerMix) {
  // The same run twice: canonical only, then with the shadow, which takes
  // over after the first window passes.
  start(0);
  render_window();
  const std::vector<int16_t> canon = render(3000);

  start(1);
  EXPECT_EQ(info().enabled, 1);
  render_window();
  ASSERT_EQ(info().in_use, 1);
  EXPECT_NEAR(info().last_ratio, 1.0f, 0.01f);
  const std::vector<int16_t> shadow = render(3000);

  // The integer mix truncates at three shifts per voice; the float mix does
  // not: at most two steps per voice, two for the main volume and output.
  constexpr int kBound = 2 * 3 + 2;
  int max_diff = 0;
  for (size_t i = 0; i < 2 * static_cast<size_t>(kSpuShadowTapFrames); ++i) {
    max_diff = std::max(max_diff, std::abs(canon[i] - shadow[i]));
  }
  EXPECT_LE(max_diff, kBound);
  EXPECT_GT(max_diff, 0) << "the output was not replaced";
  // Past the tap's 2048 frames of one call the canonical output stands.
  for (size_t i = 2 * static_cast<size_t>(kSpuShadowTapFrames); i < canon.size(); ++i) {
    ASSERT_EQ(canon[i], shadow[i]) << "sample " << i;
  }
}

TEST_F(SpuShadowRender, CdAudioTheShadowLacksRevertsToTheCanonicalMix) {
  start(1);
  render_window();
  ASSERT_EQ(info().in_use, 1);

  // Voices silenced, steady CD audio on: the canonical mix carries sound the
  // shadow never has, for three windows. A steady level counts as correlated.
  for (int v = 0; v < 3; ++v) {
    spu_write(voice_reg(v, kVoiceVolL), 0);
    spu_write(voice_reg(v, kVoiceVolR), 0);
  }
  std::vector<int16_t> cd(2 * static_cast<size_t>(3 * kWindow), 6000);
  spu_cd_audio_push(cd.data(), 3 * kWindow);
  spu_write(kRegCdVolL, 0x7FFF);
  spu_write(kRegCdVolR, 0x7FFF);
  spu_write(kRegControl, kControlEnable | kControlCdAudio);
  testing::internal::CaptureStderr();
  render_window();
  render_window();
  EXPECT_EQ(info().in_use, 1) << "two strikes are tolerated";
  render_window();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 shadow/canon correlation 1.00, level ratio "
            "0.00 (driver variant or unsupported feature)\n");
  const SpuShadowInfo after = info();
  EXPECT_EQ(after.in_use, 0);
  EXPECT_EQ(after.reversions, 1u);
  EXPECT_STREQ(after.message, err.substr(err.find("shadow/canon"), err.size() - err.find("shadow/canon") - 1).c_str());

  // Back to the voices: the next engagement needs two passes.
  for (int v = 0; v < 3; ++v) spu_write(voice_reg(v, kVoiceVolL), 0x2000);
  for (int v = 0; v < 3; ++v) spu_write(voice_reg(v, kVoiceVolR), 0x2000);
  spu_write(kRegControl, kControlEnable);
  render_window();
  EXPECT_EQ(info().in_use, 0);
  render_window();
  EXPECT_EQ(info().in_use, 1);
}

TEST_F(SpuShadowRender, OffLeavesTheCanonicalOutputAndInfoUntouched) {
  start(0);
  render(1024);
  EXPECT_EQ(spu_shadow_tap_count(), 0);
  const SpuShadowInfo i = info();
  EXPECT_EQ(i.enabled, 0);
  EXPECT_EQ(i.in_use, 0);
  EXPECT_FLOAT_EQ(i.gain, 1.0f);
}

}  // namespace
