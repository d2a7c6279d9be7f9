// vantrel_xa_write (--stereo | --mono) [--file N] [--channels N] OUT.xa IN0.raw [IN1.raw ...]
// 16-bit little-endian samples (interleaved left/right with --stereo) to
// XA-ADPCM form-2 sectors: stereo at 37,800 Hz or mono at 18,900 Hz, one
// channel per input, the channels' sectors interleaved in turn. --channels
// widens the interleave: the inputs fill the first channels and the others
// carry silence as long as the longest input, so that one channel in N plays
// in real time at the drive's speed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/audio/audio_encode.h"
#include "tools/audio/audio_io.h"

namespace {

// A whole decimal number from lo to hi.
bool number_in(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  int stereo = -1;
  long file = 1;
  long channels = 0;
  std::string out_path;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stereo") {
      stereo = 1;
    } else if (a == "--mono") {
      stereo = 0;
    } else if (a == "--file" && i + 1 < argc) {
      if (!number_in(argv[++i], 0, 255, file)) {
        std::fprintf(stderr, "vantrel_xa_write: bad --file value (0-255)\n");
        return 2;
      }
    } else if (a == "--channels" && i + 1 < argc) {
      if (!number_in(argv[++i], 1, 32, channels)) {
        std::fprintf(stderr, "vantrel_xa_write: bad --channels value (1-32)\n");
        return 2;
      }
    } else if (out_path.empty()) {
      out_path = a;
    } else {
      inputs.push_back(a);
    }
  }
  if (stereo < 0 || out_path.empty() || inputs.empty() || inputs.size() > 32 ||
      (channels != 0 && static_cast<size_t>(channels) < inputs.size())) {
    std::fprintf(stderr,
                 "usage: vantrel_xa_write (--stereo | --mono) [--file N] [--channels N] OUT.xa IN0.raw [IN1.raw ...] "
                 "(1-32 inputs, at most N)\n");
    return 2;
  }
  const auto format = stereo ? audio_encode::XaFormat::kStereo37800 : audio_encode::XaFormat::kMono18900;
  std::vector<std::vector<uint8_t>> streams;
  std::string error;
  size_t longest = 0;
  for (size_t c = 0; c < inputs.size(); ++c) {
    const std::vector<int16_t> samples = audio_encode::read_raw_s16le(inputs[c], error);
    if (!error.empty()) {
      std::fprintf(stderr, "vantrel_xa_write: %s\n", error.c_str());
      return 1;
    }
    if (stereo && samples.size() % 2 != 0) {
      std::fprintf(stderr, "vantrel_xa_write: %s: odd sample count for stereo\n", inputs[c].c_str());
      return 1;
    }
    const size_t frames = stereo ? samples.size() / 2 : samples.size();
    longest = std::max(longest, frames);
    streams.push_back(audio_encode::xa_encode(samples.data(), frames, format, static_cast<uint8_t>(file),
                                              static_cast<uint8_t>(c), 0));
  }
  const std::vector<int16_t> silence(longest * (stereo ? 2 : 1), 0);
  for (size_t c = streams.size(); c < static_cast<size_t>(channels); ++c) {
    streams.push_back(audio_encode::xa_encode(silence.data(), longest, format, static_cast<uint8_t>(file),
                                              static_cast<uint8_t>(c), 0));
  }
  if (!audio_encode::write_file_replacing(out_path, audio_encode::xa_interleave(streams, 0), error)) {
    std::fprintf(stderr, "vantrel_xa_write: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
