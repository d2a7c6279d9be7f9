// Translation speed of the recompiler stand-in on a ~1 MiB program (256
// functions of 1,000 straight-line words), the size of the largest guest
// program the build translates and then some. Goal: well under a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/recompiler/rc_recompiler.h"

namespace {

void append_word(std::string& out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
}

void BM_TranslateOneMiB(benchmark::State& state) {
  vtest::TempDir dir;
  std::string image, entries;
  for (uint32_t f = 0; f < 256; ++f) {
    char line[32];
    std::snprintf(line, sizeof line, "%08X\n", 0x80010000 + static_cast<uint32_t>(image.size()));
    entries += line;
    for (int i = 0; i < 998; ++i) append_word(image, 0x24420001);  // addiu v0, v0, 1
    append_word(image, 0x03E00008);                                 // jr ra
    append_word(image, 0);
  }
  RcOptions o;
  o.raw = dir.write_file("prog.bin", image).string();
  o.load_address = 0x80010000;
  o.load_address_set = true;
  o.entries = dir.write_file("prog.entries", entries).string();
  o.out_dir = (dir.path() / "out").string();
  o.stem = "Prog";
  for (auto _ : state) {
    std::string error;
    if (!rc_run(o, error)) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_TranslateOneMiB)->Unit(benchmark::kMillisecond);

}  // namespace
