// vantrel_adpcm_encode IN.raw OUT.adpcm [--loop-block N]
// Mono 16-bit little-endian samples to SPU ADPCM blocks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/audio/audio_encode.h"
#include "tools/audio/audio_io.h"

// Turns a raw sample file into SPU ADPCM blocks, optionally with a loop start. Arguments are
// checked first, then the input is read whole, since the loop block can be checked only once the
// sample count is known. Nothing is written until encoding is done. Bad arguments return 2, and
// read or write failures return 1.
int main(int argc, char** argv) {
  std::string in_path;
  std::string out_path;
  int loop_block = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loop-block" && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 1 << 20) {
        std::fprintf(stderr, "vantrel_adpcm_encode: bad --loop-block value\n");
        return 2;
      }
      loop_block = static_cast<int>(v);
    } else if (in_path.empty()) {
      in_path = a;
    } else if (out_path.empty()) {
      out_path = a;
    } else {
      // A third path empties the first, which sends control to the usage message below.
      in_path.clear();
      break;
    }
  }
  if (in_path.empty() || out_path.empty()) {
    std::fprintf(stderr, "usage: vantrel_adpcm_encode IN.raw OUT.adpcm [--loop-block N]\n");
    return 2;
  }
  std::string error;
  const std::vector<int16_t> samples = audio_encode::read_raw_s16le(in_path, error);
  if (!error.empty()) {
    std::fprintf(stderr, "vantrel_adpcm_encode: %s\n", error.c_str());
    return 1;
  }
  const size_t blocks = (samples.size() + audio_encode::kBlockSamples - 1) / audio_encode::kBlockSamples;
  // Blocks count from 0: 57 samples make 3 blocks, so 2 is the highest loop block. Empty input
  // still encodes to one block, hence the minimum of 1.
  if (loop_block >= 0 && static_cast<size_t>(loop_block) >= std::max<size_t>(blocks, 1)) {
    std::fprintf(stderr, "vantrel_adpcm_encode: loop block %d is past the last block\n", loop_block);
    return 2;
  }
  const std::vector<uint8_t> out = audio_encode::spu_adpcm_encode(samples.data(), samples.size(), loop_block);
  if (!audio_encode::write_file_replacing(out_path, out, error)) {
    std::fprintf(stderr, "vantrel_adpcm_encode: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
