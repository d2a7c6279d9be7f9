// vantrel_sound_gen tone|noise|loop|xa_tone|xa_other OUT.raw
// The demo's build-time sounds as 16-bit little-endian samples, made the
// same way on every build (no randomness from the host). Mono, for sound RAM:
//   tone   700 samples of a sine with a period of 100 samples (7 periods, 25
//          whole ADPCM blocks, so it loops from its first block seamlessly)
//   noise  1120 samples of pseudo-random noise fading out linearly
//   loop   112 samples of a rising sweep, then 224 samples of a triangle with
//          a period of 56 samples: encoded to loop from block 4
// Stereo (left, right interleaved) at 37,800 Hz, 3 seconds, for XA audio:
//   xa_tone   a sine with a period of 36 samples (1,050 Hz), the right side
//             at half the left's amplitude
//   xa_other  a sine with a period of 84 samples (450 Hz) on both sides
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "tools/audio/audio_io.h"

namespace {

std::vector<int16_t> tone() {
  constexpr int kPeriod = 100;
  std::vector<int16_t> s(700);
  for (size_t i = 0; i < s.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i % kPeriod) / kPeriod;
    s[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(phase)));
  }
  return s;
}

std::vector<int16_t> noise() {
  std::vector<int16_t> s(1120);
  uint32_t x = 0x2545F491u;
  for (size_t i = 0; i < s.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    const int32_t r = static_cast<int32_t>(x >> 16) - 32768;
    const int64_t fade = static_cast<int64_t>(s.size() - i);
    s[i] = static_cast<int16_t>(r * fade / static_cast<int64_t>(s.size()) / 3);
  }
  return s;
}

std::vector<int16_t> loop() {
  std::vector<int16_t> s;
  for (int i = 0; i < 112; ++i) {
    const double t = i / 112.0;
    s.push_back(static_cast<int16_t>(std::lround(8000.0 * t * std::sin(2.0 * std::numbers::pi * 8.0 * t * t))));
  }
  constexpr int kPeriod = 56;
  for (int i = 0; i < 224; ++i) {
    const int p = i % kPeriod;
    const int tri = p < kPeriod / 2 ? p : kPeriod - p;  // 0..28..0
    s.push_back(static_cast<int16_t>((tri - kPeriod / 4) * 600));
  }
  return s;
}

std::vector<int16_t> xa_sine(int period, double left, double right) {
  constexpr size_t kFrames = 3 * 37800;
  std::vector<int16_t> s(2 * kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    const double v = std::sin(2.0 * std::numbers::pi * static_cast<double>(i % static_cast<size_t>(period)) / period);
    s[2 * i] = static_cast<int16_t>(std::lround(left * v));
    s[2 * i + 1] = static_cast<int16_t>(std::lround(right * v));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantrel_sound_gen tone|noise|loop|xa_tone|xa_other OUT.raw\n");
    return 2;
  }
  const std::string kind = argv[1];
  std::vector<int16_t> s;
  if (kind == "tone") {
    s = tone();
  } else if (kind == "noise") {
    s = noise();
  } else if (kind == "loop") {
    s = loop();
  } else if (kind == "xa_tone") {
    s = xa_sine(36, 12000.0, 6000.0);
  } else if (kind == "xa_other") {
    s = xa_sine(84, 12000.0, 12000.0);
  } else {
    std::fprintf(stderr, "vantrel_sound_gen: unknown sound '%s'\n", argv[1]);
    return 2;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(s.size() * 2);
  for (const int16_t v : s) {
    const auto u = static_cast<uint16_t>(v);
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  std::string error;
  if (!audio_encode::write_file_replacing(argv[2], bytes, error)) {
    std::fprintf(stderr, "vantrel_sound_gen: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
