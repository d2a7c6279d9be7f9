// The verifier that decides whether the SPU's float shadow mix may replace
// the canonical integer mix: it follows the loudness envelopes of both and
// compares them over windows of 65,536 frames (about 1.5 seconds).
#pragma once

#include <cstdint>

constexpr int kShadowHistory = 1024;  // follower entries per evaluation window
constexpr int kShadowHistoryStride = 64;  // frames per history entry
constexpr int kShadowCalibrationSlots = 3;
constexpr int kShadowMessageBytes = 160;

struct ShadowStereo {
  float l;
  float r;
};

// Saved nowhere; the layout is kept stable for diagnostics that dump it.
struct ShadowVerifier {
  float env[4];  // followers: canonical left, right, shadow left, right
  ShadowStereo canon_hist[kShadowHistory];
  ShadowStereo shadow_hist[kShadowHistory];
  uint32_t hist_count;
  uint32_t frame_counter;  // frames since the last history entry
  uint32_t strikes;        // failed evaluations while the shadow mix is in use
  float gain;              // factor applied to the shadow mix
  uint8_t calibrated;
  float calib[kShadowCalibrationSlots];  // level ratios gathered for the calibration
  uint32_t calib_count;
  uint8_t in_use;
  uint32_t required_passes;  // consecutive passes needed before use; doubles per reversion
  uint32_t passes;
  uint64_t reversions;
  char message[kShadowMessageBytes];  // last reversion, emptied once reported
  float last_correlation;
  float last_ratio;
  uint8_t suspect;  // the last failure was a low or unmeasurable correlation
};
static_assert(sizeof(ShadowVerifier) == 16632);

enum : int { kShadowUndecided = 0, kShadowPass = 1, kShadowFail = 2 };

void shadow_verifier_init(ShadowVerifier* v);
// One frame of verification: canonical and shadow samples on the -1..1 scale.
// Returns kShadowUndecided, or kShadowPass / kShadowFail when the frame
// closed a window that was judged.
int shadow_verifier_judge(ShadowVerifier* v, float canon_l, float canon_r, float shadow_l, float shadow_r);
