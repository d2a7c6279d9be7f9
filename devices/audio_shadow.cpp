// Envelope-correlation verifier for the SPU's shadow mix.
//
// The shadow mix interpolates where the canonical mix takes the nearest
// sample, so their waveforms differ by design; their loudness envelopes must
// not. A driver feature the shadow mix does not model (CD audio, a sweep, a
// different mixing path) shows up as a level or shape mismatch, and the
// canonical mix is then the safe one to hear.
#include "devices/audio_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr float kFollowRate = 0.0075f;
constexpr float kSilenceLevel = 0.002f;
constexpr double kFlatVariance = 1e-10;
constexpr double kFlatWindow = 1e-12;
constexpr int kMaxLag = 28;       // lags of 0..28 history pairs, two entries each
constexpr int kWindowStart = 56;  // leaves room for the largest lag
constexpr float kCalibrateCorrelation = 0.7f;
constexpr float kPassCorrelation = 0.5f;
constexpr uint32_t kCalibrationSamples = 6;
constexpr uint32_t kMaxStrikes = 2;
constexpr uint32_t kMaxRequiredPasses = 16;

struct Correlation {
  bool flat;
  bool measured;
  double value;
};

double channel_mean(const ShadowStereo* h, float ShadowStereo::*ch) {
  double s = 0;
  for (int i = 0; i < kShadowHistory; ++i) s += h[i].*ch;
  return s / kShadowHistory;
}

double level(const ShadowStereo* h) { return (channel_mean(h, &ShadowStereo::l) + channel_mean(h, &ShadowStereo::r)) / 2; }

// Pearson correlation of canonical entries [start, end) with the shadow's
// entries `shift` earlier; false when either window is flat.
bool pearson(const ShadowStereo* c, const ShadowStereo* s, float ShadowStereo::*ch, int shift, double* out) {
  const int count = kShadowHistory - kWindowStart;
  double mc = 0, ms = 0;
  for (int i = kWindowStart; i < kShadowHistory; ++i) {
    mc += c[i].*ch;
    ms += s[i - shift].*ch;
  }
  mc /= count;
  ms /= count;
  double scc = 0, sss = 0, scs = 0;
  for (int i = kWindowStart; i < kShadowHistory; ++i) {
    const double dc = c[i].*ch - mc;
    const double ds = s[i - shift].*ch - ms;
    scc += dc * dc;
    sss += ds * ds;
    scs += dc * ds;
  }
  if (scc <= kFlatWindow || sss <= kFlatWindow) return false;
  *out = scs / std::sqrt(scc * sss);
  return true;
}

Correlation correlate(const ShadowVerifier& v) {
  const double ml = channel_mean(v.canon_hist, &ShadowStereo::l);
  const double mr = channel_mean(v.canon_hist, &ShadowStereo::r);
  double var = 0;
  for (const ShadowStereo& e : v.canon_hist) var += (e.l - ml) * (e.l - ml) + (e.r - mr) * (e.r - mr);
  if (var / kShadowHistory <= kFlatVariance) return {true, true, 1.0};
  // The shadow may lag the canonical envelope a little (its filter has a
  // different delay), so the best of a few small lags counts.
  Correlation best{false, false, 0.0};
  for (int k = 0; k <= kMaxLag; ++k) {
    double sum = 0;
    int channels = 0;
    for (float ShadowStereo::*ch : {&ShadowStereo::l, &ShadowStereo::r}) {
      double r = 0;
      if (pearson(v.canon_hist, v.shadow_hist, ch, 2 * k, &r)) {
        sum += r;
        ++channels;
      }
    }
    if (channels == 0) continue;
    const double avg = sum / channels;
    if (!best.measured || avg > best.value) best = {false, true, avg};
  }
  return best;
}

int pass(ShadowVerifier* v) {
  if (v->in_use) {
    if (v->strikes > 0) --v->strikes;
  } else if (++v->passes >= v->required_passes) {
    v->in_use = 1;
    v->strikes = 0;
  }
  v->suspect = 0;
  return kShadowPass;
}

int fail(ShadowVerifier* v, bool suspect, double l, double t) {
  if (v->in_use) {
    if (++v->strikes > kMaxStrikes) {
      std::snprintf(v->message, sizeof v->message,
                    "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", l, t);
      v->required_passes = std::min(v->required_passes * 2, kMaxRequiredPasses);
      v->in_use = 0;
      v->passes = 0;
      v->strikes = 0;
      ++v->reversions;
    }
  } else {
    v->passes = 0;
  }
  v->suspect = suspect ? 1 : 0;
  return kShadowFail;
}

// Gathers a level ratio while the shadow is uncalibrated; three consistent
// ratios set the gain so that a driver mixing at another scale still passes.
int calibrate(ShadowVerifier* v, double t) {
  if (t < 0.2 || t > 5.0) return fail(v, false, v->last_correlation, t);
  if (t >= 0.85 && t <= 1.15) return pass(v);
  if (v->calib_count >= kCalibrationSamples) {
    if (t >= 0.55 && t <= 1.6) return pass(v);
    return fail(v, false, v->last_correlation, t);
  }
  v->calib[v->calib_count % kShadowCalibrationSlots] = static_cast<float>(t);
  ++v->calib_count;
  if (v->calib_count >= kShadowCalibrationSlots) {
    const double w = (static_cast<double>(v->calib[0]) + v->calib[1] + v->calib[2]) / 3;
    bool consistent = true;
    for (float s : v->calib) consistent = consistent && std::fabs(s / w - 1) < 0.1;
    if (consistent) {
      v->gain = static_cast<float>(std::clamp(v->gain / w, 0.25, 4.0));
      v->calibrated = 1;
      v->strikes = 0;
    }
  }
  return kShadowUndecided;
}

int evaluate(ShadowVerifier* v) {
  const double lc = level(v->canon_hist);
  if (lc < kSilenceLevel) return kShadowUndecided;  // silence proves nothing
  const double t = level(v->shadow_hist) / lc;
  const Correlation c = correlate(*v);
  v->last_correlation = c.measured ? static_cast<float>(c.value) : 0.0f;
  v->last_ratio = static_cast<float>(t);
  if (!v->calibrated && (c.flat || (c.measured && c.value >= kCalibrateCorrelation))) return calibrate(v, t);
  if (t < 0.55 || t > 1.6) return fail(v, false, v->last_correlation, t);
  if (c.flat || (c.measured && c.value >= kPassCorrelation)) return pass(v);
  return fail(v, true, v->last_correlation, t);
}

}  // namespace

void shadow_verifier_init(ShadowVerifier* v) {
  std::memset(v, 0, sizeof *v);
  v->gain = 1.0f;
  v->required_passes = 1;
}

int shadow_verifier_judge(ShadowVerifier* v, float canon_l, float canon_r, float shadow_l, float shadow_r) {
  const float in[4] = {canon_l, canon_r, shadow_l, shadow_r};
  for (int i = 0; i < 4; ++i) v->env[i] += (std::fabs(in[i]) - v->env[i]) * kFollowRate;
  if (++v->frame_counter < kShadowHistoryStride) return kShadowUndecided;
  v->frame_counter = 0;
  v->canon_hist[v->hist_count] = {v->env[0], v->env[1]};
  v->shadow_hist[v->hist_count] = {v->env[2], v->env[3]};
  if (++v->hist_count < kShadowHistory) return kShadowUndecided;
  v->hist_count = 0;
  return evaluate(v);
}
